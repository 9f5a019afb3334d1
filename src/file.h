// File and prerequisite records, the files table, graph completion and
// timestamps.
#pragma once

#include <cstdint>
#include <ctime>

#include "misc.h"

struct variable_set_list;
struct hash_table;

// Modification times: 0 unknown, 1 missing, 2 very old, then
// 3 + seconds * 2^30 + nanoseconds, and all ones newer than anything.
typedef uint64_t FILE_TIMESTAMP;
#define FILE_TIMESTAMP_HI_RES 1
#define FILE_TIMESTAMP_LO_BITS 30
// The time has not been looked up.
#define UNKNOWN_MTIME ((FILE_TIMESTAMP)0)
// The file does not exist.
#define NONEXISTENT_MTIME ((FILE_TIMESTAMP)1)
// Older than any ordinary time (-o files, libraries found as very old).
#define OLD_MTIME ((FILE_TIMESTAMP)2)
// The lowest ordinary time: second 0, nanosecond 0.
#define ORDINARY_MTIME_MIN ((FILE_TIMESTAMP)3)
// The highest ordinary time.
#define ORDINARY_MTIME_MAX ((FILE_TIMESTAMP)0xFFFFFFFFFB9ACA02ULL)
// Newer than any file (-W files).
#define NEW_MTIME ((FILE_TIMESTAMP)0xFFFFFFFFFFFFFFFFULL)

#define FILE_TIMESTAMP_S(ts) (((ts) - ORDINARY_MTIME_MIN) >> FILE_TIMESTAMP_LO_BITS)
#define FILE_TIMESTAMP_NS(ts) ((int)(((ts) - ORDINARY_MTIME_MIN) & ((1 << FILE_TIMESTAMP_LO_BITS) - 1)))
// Room for the printed form of a timestamp.
#define FILE_TIMESTAMP_PRINT_LEN_BOUND 40

enum cmd_state : unsigned char { cs_not_started = 0, cs_deps_running, cs_running, cs_finished };

// Recipe line flag bits.
#define COMMANDS_RECURSE 1
#define COMMANDS_SILENT 2
#define COMMANDS_NOERROR 4
// The line refers to $(TUND) or ${TUND}: it runs this program (and is also
// COMMANDS_RECURSE).
#define COMMANDS_TUND 8

// One recipe, shared by every target of the rule that defined it.
struct commands {
  floc location;          // where defined; filenm null for built-ins
  char *text;             // lines separated by newlines, prefixes removed
  unsigned int line_count;  // after chop_commands; 0 until split
  char **lines;           // split lines, null until split
  unsigned char *line_flags;  // COMMANDS_* per line
  int any_recursive;      // some line has COMMANDS_RECURSE
  struct track_form *track;  // recipe tracking's parsed form, or null
};

// A zeroed recipe record. Recipes are shared by the targets of a rule and
// by the files a pattern rule is found for, so no one owner releases them:
// every record is kept in one list until the process ends.
commands *alloc_commands(void);
// The number of recipe records made so far, a mark for free_commands_since.
size_t commands_made(void);
// Releases the records made since mark, when nothing refers to them any
// more (a driver that starts over with the state it had at the mark).
void free_commands_since(size_t mark);

struct file;

// One prerequisite link; also goal lists, also_built and rule-file lists.
// Begins with next and name like nameseq, so parse_file_seq fills both.
struct dep {
  dep *next;
  const char *name;       // as written, or null once file is set
  const char *stem;       // static pattern stem (cached) or null
  struct file *file;
  unsigned char outcome;  // update result seen by the dependent; reading
                          // flags in the rule-file list; "dir missing" in
                          // pattern rules
  unsigned int order_only : 1;
  unsigned int static_pattern : 1;
  unsigned int needs_second_expansion : 1;
  unsigned int optional : 1;
};

// One element of a parsed name list.
struct nameseq {
  nameseq *next;
  const char *name;
};

// One node of the dependency graph. Pointers and times first, then the
// 32-bit counters, then the byte-sized fields: a null build of a large tree
// holds one of these per file, so the order leaves no padding.
struct file {
  const char *name;       // used in recipes and messages (cached)
  const char *hname;      // hashed name in files (cached)
  dep *deps;              // all prerequisites in order
  dep *deps_tail;         // while reading: the last of deps, or null if unknown
  commands *cmds;         // recipe or null
  const char *stem;       // stem of the implicit/static rule (cached) or null
  dep *also_built;        // other targets the same recipe makes
  FILE_TIMESTAMP mtime;   // as last known; UNKNOWN_MTIME until checked
  FILE_TIMESTAMP initial_mtime;  // before any update in this run
  file *dc_next;          // next entry of a double-colon chain
  file *dc_last;          // first entry only: the last entry of the chain
  file *merged_into;      // record this one was merged into, or null
  variable_set_list *variables;          // own variables, null until needed
  variable_set_list *pattern_variables;  // matched pattern-specific ones
  file *parent;           // dependent that led here
  file *double_colon;     // first entry of the chain, null if single-colon

  // A file whose prerequisites are still being made is parked until the one
  // it waits for finishes, and is walked again only then (see retund.cc).
  file *waiters;          // parked files waiting for this one
  file *wait_next;        // next in a waiters list or in the wake queue
  unsigned int park_gen;  // parked while this equals the engine's generation
  unsigned int walk_order;  // when a walk first reached it: woken files are
                            // walked again in this order, as a walk from the
                            // goals would reach them
  unsigned int considered;       // number of the last walk that looked at it
  unsigned int variables_gen;    // file_variables_gen when its scope chain was linked

  unsigned int precious : 1;
  unsigned int low_resolution_time : 1;
  unsigned int implicit_searched : 1;
  unsigned int updating : 1;
  unsigned int updated : 1;
  unsigned int is_target : 1;
  unsigned int command_line_target : 1;
  unsigned int phony : 1;
  unsigned int intermediate : 1;
  unsigned int secondary : 1;
  unsigned int optional : 1;
  unsigned int vpath_discarded : 1;
  unsigned int pattern_vars_searched : 1;
  unsigned int undiagnosed : 1;
  unsigned int no_park : 1;      // a goal: its walk is never skipped
  unsigned int intermediate_noted : 1;  // in note_attempted_intermediate's list
  unsigned int track_recipe : 1;  // a prerequisite of .TRACK_RECIPES
  unsigned int progress_counted : 1;    // decided by the --progress counting pass
  signed char update_status;  // -1 not tried, 0 ok, 1 out of date (-q), 2 failed
  cmd_state command_state;
  unsigned char extra_line_flags;  // COMMANDS_SILENT / COMMANDS_NOERROR for every line
};

// The dep name rule: a dep's own name, else its file's name.
#define dep_name(d) ((d)->name == 0 ? (d)->file->name : (d)->name)

// The calls the data model, the expansion and the search paths make into the
// modules above them: the name lists of the reader (read.h), the recipe
// functions of commands.h and the directory cache's dir_file_exists_p
// (dir.h). connect_modules points them there at start.
struct model_upcalls {
  void *(*parse_file_seq)(char **stringp, unsigned int size, int stopchar, const char *prefix,
                          int flags);
  char *(*find_percent)(char *pattern);
  const char *(*find_percent_cached)(const char **string);
  void (*print_commands)(const commands *cmds);
  void (*set_file_variables)(file *f);
  int (*dir_file_exists_p)(const char *dirname, const char *filename);
};
extern model_upcalls model_hooks;

// parse_file_seq flags.
#define PARSE_NO_STRIP 1
#define PARSE_NO_ARCHIVE 2
#define PARSE_NO_GLOB 4
#define PARSE_EXISTING_ONLY 8
#define PARSE_NO_CACHE 16
// A name list of records of type _t (nameseq or dep), through the reader.
#define PARSE_FILE_SEQ(_s, _t, _c, _p, _f) \
  (_t *)model_hooks.parse_file_seq((_s), sizeof(_t), (_c), (_p), (_f))

extern hash_table files;
extern file *suffix_file;
extern int snapped_deps;
// Bumped whenever the files table gains, loses or moves a record: the
// answer of a lookup stands while this is unchanged.
extern unsigned long files_changes;
// Whether any record was marked precious (.PRECIOUS has prerequisites).
extern int any_precious;
extern int second_expansion;
extern int all_secondary;
extern int posix_pedantic;
// .NOTPARALLEL is a target: one job at a time.
extern int not_parallel;
// .ONESHELL is a target: a recipe is one shell command.
extern int one_shell;
// The record of .DEFAULT, whose recipe serves files no rule makes; made at
// start.
extern file *default_file;

// Creates files (requested size 1000).
void init_hash_files(void);
// First entry under the normalised name, or null. name must be non-empty.
file *lookup_file(const char *name);
// Existing single-colon record or a new one; name must be cached, non-empty.
file *enter_file(const char *name);
void rehash_file(file *f, const char *to_hname);
void rename_file(file *f, const char *to_hname);
file *follow_merged(file *f);
void set_command_state(file *f, cmd_state state);
dep *copy_dep_chain(const dep *d);
void free_dep_chain(dep *d);
void free_ns_chain(nameseq *n);
// A zeroed dep from the heap.
dep *alloc_dep(void);
void free_dep(dep *d);
void print_prereqs(const dep *deps);
void print_file(const void *item);
void print_file_data_base(void);

// Graph completion.
void snap_deps(void);
dep *split_prereqs(char *p);
dep *enter_prereqs(dep *d, const char *stem);
void expand_deps(file *f);
// Removes the intermediate files whose update was tried. sig 0: the normal
// form at the end of the run ("rm" line). sig nonzero: the form of the
// fatal-signal handler, with only async-signal-safe calls, over the files
// note_attempted_intermediate listed (a message for each).
void remove_intermediates(int sig);
// Lists f and the files of its also_built list that are intermediate, for
// remove_intermediates(1), which cannot walk the files table (an insertion
// may be growing it). Called when an update of f starts or ends.
void note_attempted_intermediate(file *f);
void verify_file_data_base(void);
void set_intermediate(const void *item);
void reset_updating(const void *item);

// Timestamps.
FILE_TIMESTAMP file_timestamp_cons(const char *fname, time_t s, int ns);
FILE_TIMESTAMP file_timestamp_now(int *resolution);
void file_timestamp_sprintf(char *p, FILE_TIMESTAMP ts);
