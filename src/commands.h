// Recipe preparation, automatic variable values, fatal signals and target
// deletion.
#pragma once

#include <csignal>
#include <cstddef>

#include "file.h"

struct child;

// 0, or the number of the fatal signal being handled (set once, never
// cleared).
extern volatile sig_atomic_t handling_fatal_signal;
// The fatal signals tund handles, blocked while a child is made and linked;
// set at start.
extern sigset_t fatal_signal_set;
// Called by the fatal-signal handler after the intermediate files are gone:
// the driver removes its copy of a rule file read from standard input. Set
// at start; must be async-signal-safe; null for nothing.
extern void (*commands_fatal_signal_hook)(void);
// When set (by the driver's inspection tools), called in place of starting
// a recipe: 1 when it took the recipe (nothing runs), 0 to let it start.
extern int (*commands_take_job_hook)(file *f);

// Fills fatal_texts; main calls it once, before installing the handler.
void prepare_fatal_signal_texts(void);
// 1 while handling a fatal signal whose jobs' targets are deleted (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT); reap_children then deletes them as it reaps.
int fatal_signal_deletes_targets(void);

// Splits a recipe into lines with their flags, once; null does nothing.
void chop_commands(commands *cmds);
// Releases the split lines: the next chop_commands splits the text again.
void unchop_commands(commands *cmds);
// Defines $@ $% $* $< $^ $+ $? $| for f.
void set_file_variables(file *f);
// Starts the recipe of f (which must be rebuilt).
void execute_file_commands(file *f);
void print_commands(const commands *cmds);
unsigned long dep_hash_1(const void *key);
unsigned long dep_hash_2(const void *key);
int dep_hash_cmp(const void *x, const void *y);

// Handler of the fatal signals: waits for the children, deletes interrupted
// targets and intermediate files, then ends the process by the signal (by
// exit status 1 for SIGQUIT). Uses only async-signal-safe calls.
void fatal_error_signal(int sig);
// Deletes c's file and its also_built files that changed on disk since the
// job's first process started (record_target_times); once per job. While a
// fatal signal is handled it uses only async-signal-safe calls.
void delete_child_targets(child *c);
// Deletes f unless precious, phony, not a regular file or unchanged since
// its recorded mtime (a reserved, unread time deletes nothing); archive
// members are only reported. on_behalf_of: the job's target, or null.
void delete_target(file *f, const char *on_behalf_of);
// The time f has on disk now: NONEXISTENT_MTIME when missing; the member's
// date for an archive member. Meant for equality tests only.
FILE_TIMESTAMP target_disk_mtime(const file *f);
// Reads the disk times of c's targets once, before its first process runs,
// so that deletion removes only files the recipe changed.
void record_target_times(child *c);
