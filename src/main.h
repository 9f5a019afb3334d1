// Driver: start-up, switches, flag propagation, the orderly exit and dump.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct file;
struct dep;
struct variable;

// Process-wide state of the driver.
extern dep *goals, *lastgoal;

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
// Points the hooks of the lower modules (misc, file, ...) at the functions of
// the higher ones they call back; the first step of a run, and of every test
// or fuzz driver before it uses the modules.
void connect_modules(void);

// Switches (see the option table in main.cc).
void init_switches(void);
// The short-option string built by init_switches (for tests and checks).
const char *switches_short_options(void);
void decode_switches(int argc, const char **argv, int env);
void decode_env_switches(const char *envar, size_t len);
// Puts every switch back to its value before decoding and releases the
// decoded lists, the buffers of decoded TUNDFLAGS values, the command-line
// assignments list (not the variables) and the goals, for a driver that
// decodes many values in one process. A copy made for an omitted optional
// argument is left alone: it cannot be told from a word of the command line.
void reset_switches(void);
void handle_non_switch_argument(const char *arg, int env);
void decode_debug_flags(void);
// Computes output_sync from the -O words (the last one counts); an unknown
// type is fatal.
void decode_output_sync(void);
// Composes and defines TFLAGS and TUNDFLAGS; returns TUNDFLAGS' value.
const char *define_tundflags(int all, int rebuilding);
char *quote_for_env(char *out, const char *in);
// The values of -*-command-variables-*- (the command-line assignments) and
// -*-eval-flags-*- (the --eval strings, which must exist), both on the heap.
char *command_variables_text(void);
char *eval_flags_text(void);
void print_usage(int bad);
void print_version(void);
// Before a re-execution: replaces the name of every -f switch in argv, in
// order, by the names in the -f list (the files actually read).
void rewrite_tundfile_args(int argc, char **argv);
// The -p dump.
void print_data_base(void);

// Entry point of the whole program (main() calls it).
int tund_main(int argc, char **argv, char **envp);
