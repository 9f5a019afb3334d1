// Recipe preparation, automatic variable values, fatal signals and target
// deletion.
#pragma once

#include <csignal>

#include "file.h"

struct child;

extern volatile sig_atomic_t handling_fatal_signal;

// Splits a recipe into lines with their flags, once; null does nothing.
void chop_commands(commands *cmds);
// Defines $@ $% $* $< $^ $+ $? $| for f.
void set_file_variables(file *f);
// Starts the recipe of f (which must be rebuilt).
void execute_file_commands(file *f);
void print_commands(const commands *cmds);
unsigned long dep_hash_1(const void *key);
unsigned long dep_hash_2(const void *key);
int dep_hash_cmp(const void *x, const void *y);

// Handler of the fatal signals: deletes interrupted targets, re-raises.
void fatal_error_signal(int sig);
void delete_child_targets(child *c);
// Deletes f when its recipe ran and changed it (unless precious/phony/dir);
// on_behalf_of names the archive target for members.
void delete_target(file *f, const char *on_behalf_of);
