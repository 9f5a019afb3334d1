// Driver: start-up, switches, flag propagation, the orderly exit and dump.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct file;
struct dep;
struct variable;

// A growable list of strings, always null-terminated.
struct string_list {
  const char **items;
  unsigned int count;
  unsigned int capacity;
};

// Switch flags (globals set by decode_switches).
extern int always_tund_set;       // -B given
extern int always_tund_flag;      // -B in force (not after a restart)
extern int debug_flag;            // -d
extern int env_overrides;         // -e
extern int print_usage_flag;      // -h
extern int ignore_errors_flag;    // -i
extern int keep_going_flag;       // -k
extern int check_symlink_flag;    // -L
extern int just_print_flag;       // -n
extern int print_data_base_flag;  // -p
extern int question_flag;         // -q
extern int no_builtin_rules_flag; // -r
extern int no_builtin_variables_flag;  // -R
extern int silent_flag;           // -s
extern int touch_flag;            // -t
extern int print_version_flag;    // -v
extern int print_directory_flag;  // -w
extern int inhibit_print_directory_flag;  // --no-print-directory
extern int warn_undefined_variables_flag;
extern unsigned int job_slots;    // -j: 1 default, 0 = no limit
extern double max_load_average;   // -l: negative = no limit
extern double default_load_average;

extern string_list *db_flags;            // --debug words
extern string_list *directories;         // -C
extern string_list *tundfiles;           // -f
extern string_list *include_directories;  // -I
extern string_list *jobserver_fds;       // --jobserver-fds
extern string_list *old_files;           // -o
extern string_list *new_files;           // -W
extern string_list *verbosity_flags;     // --verbosity
extern string_list *eval_strings;        // --eval

// Debug levels (bits of db_level).
#define DB_NONE 0x000
#define DB_BASIC 0x001
#define DB_VERBOSE 0x002
#define DB_JOBS 0x004
#define DB_IMPLICIT 0x008
#define DB_TUNDFILES 0x100
#define DB_ALL 0xfff
extern int db_level;
#define ISDB(l) ((l) & db_level)
// DB (level, (fmt, args...)): debug trace on stdout, flushed at once.
#define DB(l, x)                \
  do {                          \
    if (ISDB(l)) {              \
      printf x;                 \
      fflush(stdout);           \
    }                           \
  } while (0)

// Process-wide state of the driver.
extern const char *program;
extern char *directory_before_chdir;
extern char *starting_directory;
extern unsigned int tundlevel;
extern file *default_file;
extern variable *default_goal_var;
extern dep *goals, *lastgoal;
extern dep *read_tundfiles;
extern int rebuilding_tundfiles;
extern struct rlimit_pair { uint64_t rlim_cur, rlim_max; } stack_limit;
extern sigset_t fatal_signal_set;
extern variable shell_var;
extern int clock_skew_detected;

// Command-line assignments, most recent first, each variable once.
struct command_variable {
  command_variable *next;
  struct variable *variable;
};
extern command_variable *command_variables;

// Orderly exit: waits for children, removes intermediates, dumps under -p,
// returns jobserver tokens, prints the leaving line. Never returns.
[[noreturn]] void die(int status);
// Prints the directory line when directory printing is on and the state changes.
void log_working_directory(int entering);
// Normalises a command-line file name; returns a cached string.
const char *expand_command_line_file(const char *name);
// Creates a unique file from template (ends in XXXXXX), *name = heap copy.
FILE *open_tmpfile(char **name, const char *template_);
void debug_signal_handler(int sig);
// Removes the copy of a rule file read from standard input; safe to call
// from a signal handler (the name is stored before the file is written).
void remove_stdin_tundfile_for_signal(void);
void initialize_global_hash_tables(void);

// Switches (see the option table in main.cc).
void init_switches(void);
// The short-option string built by init_switches (for tests and checks).
const char *switches_short_options(void);
void decode_switches(int argc, const char **argv, int env);
void decode_env_switches(const char *envar, size_t len);
void handle_non_switch_argument(const char *arg, int env);
void decode_debug_flags(void);
// Composes and defines TFLAGS and TUNDFLAGS; returns TUNDFLAGS' value.
const char *define_tundflags(int all, int rebuilding);
char *quote_for_env(char *out, const char *in);
void print_usage(int bad);
void print_version(void);
// Before a re-execution: replaces the name of every -f switch in argv, in
// order, by the names in the -f list (the files actually read).
void rewrite_tundfile_args(int argc, char **argv);
// The -p dump.
void print_data_base(void);

// Entry point of the whole program (main() calls it).
int tund_main(int argc, char **argv, char **envp);
