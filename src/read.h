// The rule-file reader: loading files, reading lines, evaluating statements,
// conditionals, definitions, rules, target variables and name lists.
#pragma once

#include <cstdio>

#include "misc.h"
#include "variable.h"

struct dep;
struct file;
struct nameseq;
struct timespec;
struct variable;



// Reading flags.
#define READ_NO_DEFAULT_GOAL 1
#define READ_SEARCH_DIRS 2
#define READ_DONT_CARE 4
#define READ_NO_TILDE 8

// The state of one text being read.
// A rule file is read whole into memory and its lines are cut out of that
// text in place, like those of evaluated text; file text also drops what
// follows a NUL byte on its line, reads CR LF as LF and counts lines.
// When set (by the driver's --targets), called with each rule file's text
// before it is evaluated, and with each explicit target once its rule is
// recorded.
struct line_source;
extern void (*read_rule_text_hook)(const line_source *ebuf);
extern void (*read_target_hook)(const file *f, const floc *flocp);

struct line_source {
  char *line;        // current logical line
  char *next;        // start of the next line
  char *start;       // the text, NUL-terminated
  size_t size;       // text length
  int from_file;     // text of a rule file, not evaluated text
  floc location;     // file name and line of the current logical line
};

// The conditional nesting of one text.
struct conditionals {
  unsigned int depth;
  unsigned int capacity;
  char *skip_state;   // per level: 0 taken, 1 skipped, 2 already taken
  char *else_seen;
};

extern conditionals *current_conditionals;
// The rule files read (newest first), as read_all_tundfiles returned them.
extern dep *read_tundfiles;

// Reads TUNDFILES, then the -f files or a default file; returns the list of
// rule files read (newest first). file_names entries are replaced by the
// cached names actually read.
dep *read_all_tundfiles(const char **file_names);
// Marks the time rule files are read, when prerequisite lists change only
// through rule lines (read_all_tundfiles marks it itself); for a driver that
// evaluates rule text on its own.
void set_reading_rule_files(bool on);
// Reads one rule file; 0 when it cannot be opened (errno left set).
int eval_tundfile(const char *filename, int flags);
// Evaluates writable NUL-terminated text as rule-file lines, in place.
void eval_buffer(char *buffer);
// Cuts the next logical line out of the text into ebuf->line: the physical
// lines it took (0 for evaluated text), or -1 at the end.
long readline(line_source *ebuf);
// The modification time a rule file had when it was read, while nothing run
// since can have changed it: 1 and the time in mtime, else 0.
int read_mtime_of(const file *f, struct timespec *mtime);
// Drops those times: a shell command may change any file.
void forget_read_mtimes(void);
// Starts an empty nesting in new_conditionals; returns the previous record.
conditionals *install_conditionals(conditionals *new_conditionals);
// Releases the current record's arrays and puts saved back.
void restore_conditionals(conditionals *saved);
// Joins backslash-newline continuations in place.
void collapse_continuations(char *line);
// Cuts line at its first unescaped #.
void remove_comments(char *line);
// Builds the include search list and .INCLUDE_DIRS from the -I list (or
// null) and the default directories; missing directories are left out.
void construct_include_path(const char **arg_dirs);
// New heap string, or null when the ~ cannot be expanded.
char *tilde_expand(const char *name);

// Statement evaluation helpers.
// Evaluates every line of ebuf; set_default lets rules set .DEFAULT_GOAL.
// Syntax errors are fatal at the line's location.
void eval(line_source *ebuf, int set_default);
// Reads modifier words; returns the assignment (or define/undefine rest)
// with vmod->is_assign set, else the start of the text.
char *parse_var_assignment(const char *line, var_modifiers *vmod);

// Conditionals and definitions.
// line starts with a word of len bytes: -2 no conditional, -1 invalid
// syntax (no level is left open), 0 read the lines that follow, 1 skip them.
int conditional_line(char *line, size_t len, const floc *flocp);
// Reads the body up to the matching endef and defines the variable
// globally; an empty name or a missing endef is fatal.
variable *do_define(char *name, variable_origin origin, line_source *ebuf);
// Removes the global variable named by the expansion of name.
void do_undefine(char *name, variable_origin origin, line_source *ebuf);

// Rule recording.
// Records one rule: consumes filenames and depstr (heap); fatal for the
// mixed-rule and ::/: conflicts and once the graph is complete.
void record_files(nameseq *filenames, const char *pattern,
                  const char *pattern_percent, char *depstr,
                  unsigned long cmds_started, char *commands,
                  size_t commands_idx, int two_colon,
                  const floc *flocp);
// Defines defn for each target (or pattern) of filenames (consumed).
void record_target_var(nameseq *filenames, char *defn, variable_origin origin,
                       var_modifiers *vmod, const floc *flocp);
// First unescaped stop character (blank: also spaces and tabs; ignorevars:
// skip variable references), halving escaping backslashes in place; or null.
char *find_char_unquote(char *string, int stop1, int stop2, int blank,
                        int ignorevars);
// find_char_unquote for %.
char *find_percent(char *pattern);
// The same for a cached string; *string is replaced by a new cached string
// when escaping backslashes had to be removed.
const char *find_percent_cached(const char **string);

// Name lists: records of size bytes (nameseq or dep) from the text at
// *stringp up to stopchar; *stringp is left at the stop character or NUL.
void *parse_file_seq(char **stringp, unsigned int size, int stopchar,
                     const char *prefix, int flags);
