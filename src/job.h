// Job control, command construction and execution, and the jobserver.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "file.h"

// One job.
struct child {
  child *next;
  struct file *file;
  char **environment;     // owned, computed on the first start
  char **command_lines;   // owned expanded recipe lines
  unsigned int line_index;  // index of the next line
  char *command_ptr;      // next command within the current line, or null
  pid_t pid;
  char *batch_file;       // always null
  unsigned int remote : 1;
  unsigned int ignore_failure : 1;
  unsigned int has_stdin : 1;
  unsigned int targets_deleted : 1;
  unsigned int optional : 1;
  unsigned int times_recorded : 1;  // start_mtime and also_built_mtimes valid
  unsigned int collecting : 1;      // output_fds hold the output being collected (-O)
  unsigned int progress_shown : 1;  // the target's [N/M] count has been printed
  unsigned int output_direct : 1;   // its running process writes to our stdout/stderr
  int output_fds[2];                // -O: unlinked files for stdout and stderr
  FILE_TIMESTAMP start_mtime;       // disk time of file before the first process
  FILE_TIMESTAMP *also_built_mtimes;  // owned; one per also_built entry, or null
};

extern child *children;
extern unsigned int job_slots_used;

// Jobserver.
// The stack limit tund started with (rlim_cur 0: none to put back), given
// back to every child; set at start.
extern struct rlimit_pair { uint64_t rlim_cur, rlim_max; } stack_limit;
extern int job_fds[2];
extern int job_rfd;
extern unsigned int jobserver_tokens;
// Set-up after the rule files are read: client check or master creation.
void jobserver_setup(void);
void set_child_handler_action_flags(int set_handler, int set_alarm);
// Returns tokens to the pipe and checks the count (die, re-execution).
void clean_jobserver(int status);
// A pipe keeps its bytes in pages; a token written back that does not fit in
// the room left on the last page takes a new one, while the first page keeps
// its place until all of it has been read. The n - 1 tokens of n slots never
// meet a full pipe when the pages after the first hold n - 2 tokens: this
// many pages of page bytes.
unsigned long jobserver_pipe_pages(unsigned int n, unsigned long page);
// The most slots a pipe of that many pages serves (the inverse).
unsigned int jobserver_pipe_max_slots(unsigned long pages, unsigned long page);

// Line i of f's chopped recipe expanded for f, as its job runs it (heap).
char *expand_command_line(file *f, unsigned int i);
// When set (by the driver's --compile-commands), called with each command
// of a recipe line (its text after the prefix characters, *argvp as
// construct_command_argv made it) before it is echoed and run; it may free
// *argvp and set it to null, and the command is then skipped.
extern void (*job_recipe_command_hook)(child *c, const char *text, int flags, char ***argvp);
// Creates and starts (or queues) the job for f.
void new_job(file *f);
void reap_children(int block, int err);
// The reaping of the fatal-signal handler, with only async-signal-safe
// calls: waits for the process of each job in children, reports how it
// ended, deletes its targets as the signal asks and gives its token back.
// The records stay in the chain. err: print "*** Waiting for unfinished
// jobs...." first (once per run).
void reap_children_for_fatal_signal(int err);
void start_waiting_jobs(void);
int start_waiting_job(child *c);
void start_job_command(child *c);
// -O: whether recipe output is being grouped now (a switch was given and
// jobs may run in parallel).
int output_sync_p(void);
// --progress: at the end of the run the status line on a terminal stays
// (ended by a newline).
void progress_finish(void);
// -O: prints the output c collected so far (stdout block, then stderr
// block) and empties the files; nothing when c collects nothing.
void output_dump(child *c);
int job_next_command(child *c);
void free_child(child *c);
int load_too_high(void);
void child_error(const char *target_name, int exit_code, int exit_sig,
                 int coredump, int ignored);
void block_sigs(void);
void unblock_sigs(void);
void child_handler(int sig);
// For the handlers of signals a spawned child may get before its exec,
// when it still runs this program on its parent's memory: in such a child,
// gives sig its default action, raises it again and returns 1; else 0.
int signal_reached_spawned_child(int sig);
const char *pid2str(pid_t pid);

// Command construction.
char **construct_command_argv(char *line, char **restp, file *f,
                              int cmd_flags, char **batch_file);
char **construct_command_argv_internal(char *line, char **restp,
                                       const char *shell, const char *shellflags,
                                       const char *ifs, int flags,
                                       char **batch_file);
int is_bourne_compatible_shell(const char *path);
// In the new process: stdin/stdout redirection, then exec_command.
[[noreturn]] void child_execute_job(int stdin_fd, int stdout_fd, int stderr_fd,
                                    char **argv, char **envp);
[[noreturn]] void exec_command(char **argv, char **envp);

// The process seam: tests may replace these to run jobs without fork.
struct job_ops {
  // Starts argv with envp (the descriptors as for child_execute_job);
  // returns the pid, or -1 with errno set.
  pid_t (*spawn)(int stdin_fd, int stdout_fd, int stderr_fd, char **argv, char **envp);
  // waitpid(-1, status, options) with EINTR retried by the caller.
  pid_t (*wait)(int *status, int options);
  // waitpid(pid, status, 0) with EINTR retried by the caller; called from
  // the fatal-signal handler, so async-signal-safe.
  pid_t (*wait_for)(pid_t pid, int *status);
};
extern job_ops job_os;
