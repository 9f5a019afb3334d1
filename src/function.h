// Built-in functions: dispatch, text, control, meta and system functions,
// and the pattern operations shared with rules and search paths.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct file;

struct function_table_entry {
  const char *name;
  unsigned char len;
  unsigned char minimum_args;
  unsigned char maximum_args;  // 0 = no limit
  char expand_args;            // expand arguments before calling
  char *(*func_ptr)(char *output, char **argv, const char *fname);
};

// The working directory after the -C switches, set at start (null or empty
// when it could not be read): abspath resolves relative names against it.
extern char *starting_directory;

// The calls of $(eval) and $(shell) into the reader and the jobs (read.h,
// job.h); connect_modules points them there at start.
struct function_upcalls {
  void (*eval_buffer)(char *buffer);
  void (*forget_read_mtimes)(void);
  char **(*construct_command_argv)(char *line, char **restp, file *f, int cmd_flags,
                                   char **batch_filename);
  // job_os.spawn as it is when called (tests replace it).
  pid_t (*spawn)(int stdin_fd, int stdout_fd, char **argv, char **envp);
  void (*reap_children)(int block, int err);
};
extern function_upcalls function_hooks;
extern int shell_function_pid;
extern int shell_function_completed;

void hash_init_function_table(void);
const function_table_entry *lookup_function(const char *s);
// Expands the call at *stringp (its opening delimiter) into *op; 1 when it
// was a function call (both positions advanced), else 0.
int handle_function(char **op, const char **stringp);
char *expand_builtin_function(char *o, size_t argc, char **argv,
                              const function_table_entry *entry_p);
char *find_next_argument(char startparen, char endparen, const char *ptr,
                         const char *end);
// Forgets the calls of user functions in progress, which an expansion
// abandoned half-way (by a driver that goes on after fatal) leaves counted.
void abandon_function_calls(void);

// Pattern operations.
int pattern_matches(const char *pattern, const char *percent, const char *str);
char *subst_expand(char *o, const char *text, const char *subst,
                   const char *replace, size_t slen, size_t rlen,
                   int by_word);
char *patsubst_expand_pat(char *o, const char *text, const char *pattern,
                          const char *replace, const char *pattern_percent,
                          const char *replace_percent);
char *patsubst_expand(char *o, const char *text, char *pattern, char *replace);
void strip_whitespace(const char **begpp, const char **endpp);
void check_numeric(const char *s, const char *msg);

// Support for wildcard, abspath and shell.
char *string_glob(char *line);
char *abspath(const char *name, char *apath);
void fold_newlines(char *buffer, size_t *length);
