// Inspection tools: the compilation database (--compile-commands), the
// dependency graph (--graph) and the target list (--targets). Each is an
// output of one invocation that builds nothing: no recipe runs (but the
// `+' lines of --compile-commands, as under -n), no file changes but the
// one written.
#pragma once

struct child;
struct file;
struct floc;
struct line_source;
struct string_list;

// The switches' values are in opts (misc.h).

// The inspection this invocation does.
enum tools_kind {
  tools_none = 0,
  tools_compile_commands,  // -B -n walk; compile commands collected
  tools_graph,             // -n walk; graph of the files reached
  tools_targets,           // no walk; the explicit targets
  tools_all_targets,       // -n walk; the explicit targets, then the implicit ones
};
extern tools_kind tools_mode;
// Set while the reader must note targets and comments (--targets).
extern int tools_recording_targets;

// After the switches are decoded: picks the mode and puts in force the
// switches it implies (-n -s -k --no-print-directory, -B for the database;
// -q and -t off). More than one inspection switch, or a --targets argument
// other than `all', ends the run (status 2).
void tools_setup(void);
// After the rule files are read: under plain --targets prints the list and
// ends the run through die(0); otherwise does nothing.
void tools_after_reading(void);
// After the goals were walked: writes what the mode collected; returns
// status, or 2 when the output could not be written.
int tools_finish(int status);

// Points the hooks of the reader (read_rule_text_hook, read_target_hook),
// of commands (commands_take_job_hook) and of job (job_recipe_command_hook)
// at the functions below. tools_setup does it when a mode needs them.
void tools_install_hooks(void);

// Reader hooks (no-ops unless tools_recording_targets).
// Indexes the comments of a rule file's text, before it is evaluated.
void tools_record_rule_text(const line_source *ebuf);
// Notes f, an explicit target of the rule at flocp, once its rule is recorded.
void tools_record_target(const file *f, const floc *flocp);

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
// The comment noted above line lineno of the rule file filenm (a cached
// name), or null.
const char *tools_comment_above(const char *filenm, unsigned long lineno);
// The text that --targets prints (heap string): the explicit targets noted,
// then with all the implicit ones reached from goals.
char *tools_targets_text(int all, const struct dep *goals);
// The graph of the files reached from goals, in dot (heap string).
char *tools_graph_text(const struct dep *goals);
// Writes len bytes of text to name atomically (a temporary file in the same
// directory, then a rename), or to standard output for "-"; 0, or -1 after
// an error message.
int tools_write_output(const char *name, const char *text, unsigned long len);
// Forgets every noted target, comment and compile command (for the tests).
void tools_reset(void);
