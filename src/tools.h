// Inspection tools: the compilation database (--compile-commands) and the
// dependency graph (--graph). Each is an output of one invocation that
// builds nothing: no recipe runs (but the `+' lines of --compile-commands,
// as under -n), no file changes but the one written.
#pragma once

struct child;
struct file;
struct string_list;

// The switches' values are in opts (misc.h).

// The inspection this invocation does.
enum tools_kind {
  tools_none = 0,
  tools_compile_commands,  // -B -n walk; compile commands collected
  tools_graph,             // -n walk; graph of the files reached
};
extern tools_kind tools_mode;

// After the switches are decoded: picks the mode and puts in force the
// switches it implies (-n -s -k --no-print-directory, -B for the database;
// -q and -t off). More than one inspection switch ends the run (status 2).
void tools_setup(void);
// After the goals were walked: writes what the mode collected; returns
// status, or 2 when the output could not be written.
int tools_finish(int status);

// Recipe hooks (no-ops while tools_mode is tools_none).
// In place of starting f's recipe: 1 when the mode takes it (nothing runs;
// f counts as remade, as under -n), 0 to let it start.
int tools_take_job(file *f);
// For one command of c's current line (text after its prefix characters,
// *argvp as construct_command_argv made it): under --compile-commands notes
// a compiler invocation and, unless the line is `+'-marked, frees *argvp
// and sets it to null, so that the command is neither echoed nor run.
void tools_recipe_command(child *c, const char *text, int flags, char ***argvp);

// Pieces, for the tests.
// The words of the first simple command of text as the shell splits them:
// up to the first unquoted ; & | ( ) or newline, quotes and backslashes
// removed, redirections left out, substitutions kept as written. A heap
// vector ending in null (words in the same block); free() it.
char **tools_shell_words(const char *text);
// The JSON object of a compile command (words of the command, run in the
// absolute directory), or null when the words invoke no C, C++ or
// assembler compiler on a source file. f (or null for the global scope)
// gives CC, CXX and AS. Heap string.
char *tools_compile_entry(const char *directory, const char *const *words, file *f);
// s as a JSON string, quotes included. Heap string.
char *tools_json_string(const char *s);
// s as a quoted dot identifier. Heap string.
char *tools_dot_id(const char *s);
// The graph of the files reached from goals, in dot (heap string).
char *tools_graph_text(const struct dep *goals);
// Writes len bytes of text to name atomically (a temporary file in the same
// directory, then a rename), or to standard output for "-"; 0, or -1 after
// an error message.
int tools_write_output(const char *name, const char *text, unsigned long len);
// Forgets every compile command and remade file noted (for the tests).
void tools_reset(void);
