// Job control, command construction and execution, and the jobserver.
#include "job.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "expand.h"
#include "function.h"
#include "misc.h"
#include "remote-stub.h"
#include "retund.h"
#include "variable.h"

extern char **environ;

child *children = nullptr;
static child *waiting_jobs = nullptr;
unsigned int job_slots_used = 0;
static volatile sig_atomic_t dead_children = 0;
static unsigned int job_counter = 0;
static int good_stdin_used = 0;

rlimit_pair stack_limit = {0, 0};
int job_fds[2] = {-1, -1};
int job_rfd = -1;
static int master_job_slots = 0;
unsigned int jobserver_tokens = 0;

// The read end of a pipe whose write end is closed: standard input for every
// process but the one holding the real one.
static int null_input_fd = -1;
// Whether .DELETE_ON_ERROR is a target: -1 not looked up yet.
static int delete_on_error = -1;
// The next spawned process is a recursive command: it keeps the jobserver.
static int spawn_keeps_jobserver = 0;
// A recursive command has been started: the pipe is no longer ours alone,
// even once it has ended (it may not have given back all it took).
static int recursive_started = 0;
// Tokens taken from the pipe that no job holds now. Until this invocation,
// which made the pipe, starts a recursive command, nothing else can reach
// the pipe: a token freed by a finished job is then kept for the next job
// instead of being written back and read again. They go back into the pipe
// when the first recursive command starts and when the jobserver is cleaned
// up.
static unsigned int held_tokens = 0;

// SIGCHLD is caught from the first time a read of the pipe may block, where
// the handler must interrupt it; until then children end without a signal
// interrupting this process (which costs a signal frame per job, and makes
// the kernel restart a vfork it interrupts), and wait finds them all the
// same.
static int child_handler_installed = 0;

static void install_child_handler(void) {
  if (child_handler_installed)
    return;
  set_child_handler_action_flags(0, 0);
  child_handler_installed = 1;
}

static int pipe_is_ours_alone(void) {
  return master_job_slots != 0 && !recursive_started && !handling_fatal_signal;
}

#define JOB_TOKEN '+'

// Lists of --jobserver-fds values this invocation stopped using; they stay
// referenced here (records are never freed).
static string_list *retired_jobserver_fds[2];

static void retire_jobserver_fds(void) {
  if (opts.jobserver_fds != nullptr)
    retired_jobserver_fds[retired_jobserver_fds[0] != nullptr] = opts.jobserver_fds;
  opts.jobserver_fds = nullptr;
}

// ---------------------------------------------------------------------------
// Process creation. Everything between vfork and exec is in spawn_process,
// child_execute_job and exec_command, and uses only async-signal-safe calls:
// the new process shares the parent's memory until it executes.

// Texts the new process may print, looked up in the parent beforehand
// because the catalogue lookup may allocate.
static const char *msg_not_found;
static const char *msg_shell_not_found;

static void job_prepare_messages(void) {
  if (msg_not_found == nullptr) {
    msg_not_found = _("%s: Command not found");
    msg_shell_not_found = _("%s: Shell program not found");
  }
}

// A message of the new process: "prog[level]: " text "\n" in one write.
// fmt holds only %s conversions, with up to two arguments.
static void child_message(const char *fmt, const char *a1, const char *a2) {
  signal_safe_error(fmt, a1 != nullptr ? a1 : "", a2 != nullptr ? a2 : "");
}

// "str name: error" as perror_with_name prints it.
static void child_perror(const char *str, const char *name, int err) {
  const char *desc = strerrordesc_np(err);
  char buf[1024];
  size_t n = 0;
  for (const char *s = str; *s != '\0' && n < sizeof buf - 1; ++s)
    buf[n++] = *s;
  for (const char *s = name; *s != '\0' && n < sizeof buf - 1; ++s)
    buf[n++] = *s;
  buf[n] = '\0';
  child_message("%s: %s", buf, desc != nullptr ? desc : "Unknown error");
}

// The value of name (with its "=") in envp, or null.
static const char *env_lookup(char **envp, const char *name, size_t len) {
  for (char **e = envp; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, name, len) == 0)
      return *e + len;
  return nullptr;
}

// Tries to execute file (a name without slash is looked up in the PATH of
// envp, as execvp would after installing envp). On ENOEXEC, *noexec is set
// and found holds the path that was tried. Returns the errno of the failure.
static int exec_search(const char *file, char **argv, char **envp, char *found,
                       size_t found_size, int *noexec) {
  *noexec = 0;
  if (strchr(file, '/') != nullptr) {
    execve(file, argv, envp);
    int err = errno;
    if (err == ENOEXEC) {
      *noexec = 1;
      size_t n = strlen(file);
      if (n >= found_size)
        n = found_size - 1;
      memcpy(found, file, n);
      found[n] = '\0';
    }
    return err;
  }

  const char *path = env_lookup(envp, "PATH=", 5);
  if (path == nullptr)
    path = "/bin:/usr/bin";
  size_t flen = strlen(file);
  int got_eacces = 0;
  for (const char *p = path;; ++p) {
    const char *end = strchr(p, ':');
    if (end == nullptr)
      end = p + strlen(p);
    size_t dlen = end - p;
    if (dlen + flen + 2 <= found_size) {
      if (dlen == 0) {
        memcpy(found, file, flen + 1);  // an empty entry is the current directory
      } else {
        memcpy(found, p, dlen);
        found[dlen] = '/';
        memcpy(found + dlen + 1, file, flen + 1);
      }
      execve(found, argv, envp);
      switch (errno) {
      case ENOEXEC:
        *noexec = 1;
        return ENOEXEC;
      case EACCES:
        got_eacces = 1;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
      }
    }
    if (*end == '\0')
      break;
    p = end;
  }
  return got_eacces ? EACCES : ENOENT;
}

void exec_command(char **argv, char **envp) {
#ifdef TUND_FUZZ
  abort();  // nothing is ever executed in a fuzz build
#endif
  char found[4096];
  int noexec;

  job_prepare_messages();
  child_access();
  if (envp == nullptr)
    envp = environ;

  int err = exec_search(argv[0], argv, envp, found, sizeof found, &noexec);
  if (err == ENOENT) {
    child_message(msg_not_found, argv[0], nullptr);
  } else if (noexec) {
    // Not an executable format: run it as a script of the shell.
    const char *shell = env_lookup(envp, "SHELL=", 6);
    if (shell == nullptr)
      shell = default_shell;
    int argc = 0;
    while (argv[argc] != nullptr)
      ++argc;
    char **new_argv = (char **)__builtin_alloca((argc + 2) * sizeof(char *));
    new_argv[0] = (char *)shell;
    new_argv[1] = found;
    for (int i = 1; i <= argc; ++i)
      new_argv[i + 1] = argv[i];
    char shell_found[4096];
    int noexec2;
    err = exec_search(shell, new_argv, envp, shell_found, sizeof shell_found, &noexec2);
    if (err == ENOENT)
      child_message(msg_shell_not_found, shell, nullptr);
    else
      child_perror("execvp: ", shell, err);
  } else {
    child_perror("execvp: ", argv[0], err);
  }
  _exit(127);
}

void child_execute_job(int stdin_fd, int stdout_fd, int stderr_fd, char **argv, char **envp) {
  if (stdin_fd != 0)
    dup2(stdin_fd, 0);
  if (stdout_fd != 1)
    dup2(stdout_fd, 1);
  if (stderr_fd != 2)
    dup2(stderr_fd, 2);
  // The descriptors given are close-on-exec or standard ones; dup2 cleared
  // the flag on the copies.
  if (stdin_fd > 2)
    close(stdin_fd);
  if (stdout_fd > 2 && stdout_fd != stdin_fd)
    close(stdout_fd);
  if (stderr_fd > 2 && stderr_fd != stdin_fd && stderr_fd != stdout_fd)
    close(stderr_fd);
  exec_command(argv, envp);
}

// The process that spawns children; 0 until it first does.
static pid_t spawning_pid = 0;

int signal_reached_spawned_child(int sig) {
  if (spawning_pid == 0 || getpid() == spawning_pid)
    return 0;
  signal(sig, SIG_DFL);
  raise(sig);
  return 1;
}

// The default spawner: vfork, then in the new process unblock signals,
// keep the jobserver only for recursive commands, restore the stack limit
// and execute. Runs with the fatal signals blocked by the caller.
static pid_t spawn_process(int stdin_fd, int stdout_fd, int stderr_fd, char **argv,
                           char **envp) {
#ifdef TUND_FUZZ
  // Nothing a fuzz input says is ever run: reaching here is a fault of the
  // fuzz target, reported as a crash.
  abort();
#endif
  job_prepare_messages();
  if (spawning_pid == 0)
    spawning_pid = getpid();
  int keep_jobserver = spawn_keeps_jobserver && job_fds[0] >= 0;
  int fds[2] = {job_fds[0], job_fds[1]};

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's bookkeeping is not safe in a process sharing memory.
  pid_t pid = fork();
#else
  pid_t pid = vfork();
#endif
  if (pid != 0)
    return pid;

  // A signal arriving between here and the exec finds this program's
  // handlers, which hand it to its default action when they run in a child
  // (signal_reached_spawned_child); SIGCHLD and SIGALRM cannot reach a
  // process that has no children and no alarm.
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The jobserver descriptors are close-on-exec; a recursive command gets
  // them back.
  if (keep_jobserver) {
    fcntl(fds[0], F_SETFD, 0);
    fcntl(fds[1], F_SETFD, 0);
  }
  if (stack_limit.rlim_cur != 0) {
    struct rlimit rl;
    rl.rlim_cur = stack_limit.rlim_cur;
    rl.rlim_max = stack_limit.rlim_max;
    setrlimit(RLIMIT_STACK, &rl);
  }
  child_execute_job(stdin_fd, stdout_fd, stderr_fd, argv, envp);
}

static pid_t wait_process(int *status, int options) {
  return waitpid(-1, status, options);
}

static pid_t wait_for_process(pid_t pid, int *status) {
  return waitpid(pid, status, 0);
}

job_ops job_os = {spawn_process, wait_process, wait_for_process};

// ---------------------------------------------------------------------------
// Signals.

void block_sigs(void) {
  sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr);
}

void unblock_sigs(void) {
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void child_handler(int sig) {
  dead_children = dead_children + 1;
  if (job_rfd >= 0) {
    close(job_rfd);
    job_rfd = -1;
  }
}

static void job_noop(int sig) {}

void set_child_handler_action_flags(int set_handler, int set_alarm) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = child_handler;
  sa.sa_flags = set_handler ? 0 : SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  if (set_alarm) {
    if (set_handler) {
      sa.sa_handler = job_noop;
      sa.sa_flags = 0;
      sigaction(SIGALRM, &sa, nullptr);
      alarm(1);
    } else {
      alarm(0);
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigaction(SIGALRM, &sa, nullptr);
    }
  }
}

const char *pid2str(pid_t pid) {
  static char buf[32];
  snprintf(buf, sizeof buf, "%lu", (unsigned long)pid);
  return buf;
}

// ---------------------------------------------------------------------------
// Job records.

void child_error(const char *target_name, int exit_code, int exit_sig,
                 int coredump, int ignored) {
  if (ignored && opts.silent_flag)
    return;
  if (exit_sig != 0) {
    const char *desc = strsignal(exit_sig);
    error(NILF, "*** [%s] %s%s", target_name, desc != nullptr ? desc : "",
          coredump ? _(" (core dumped)") : "");
  } else if (ignored) {
    error(NILF, _("[%s] Error %d (ignored)"), target_name, exit_code);
  } else {
    error(NILF, _("*** [%s] Error %d"), target_name, exit_code);
  }
}

// Writes one token back; retries EINTR. The write end never blocks (see
// jobserver_setup): it may be written with the fatal signals blocked. A pipe
// sized by jobserver_fit_pipe is never full when a token comes back; one that
// is full anyway (somebody wrote more than they took) already holds every
// token there can be, and this one is dropped. Other failures are fatal.
static void write_token(const char *what) {
  char token = JOB_TOKEN;
  ssize_t r;
  do
    r = write(job_fds[1], &token, 1);
  while (r < 0 && errno == EINTR);
  if (r != 1 && !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
    pfatal_with_name(what);
}

static void return_held_tokens(void) {
  for (; held_tokens > 0; --held_tokens)
    write_token(_("write jobserver"));
}

void free_child(child *c) {
  if (jobserver_tokens == 0)
    fatal(NILF, "INTERNAL: Freeing child %p (%s) but no tokens left!", (void *)c,
          c->file->name);

  // The last job of this invocation holds its free slot; every other job
  // holds a token of the pipe.
  if (job_fds[1] >= 0 && jobserver_tokens > 1) {
    if (pipe_is_ours_alone())
      ++held_tokens;
    else
      write_token(_("write jobserver"));
    DB(DB_JOBS, (_("Released token for child %p (%s).\n"), (void *)c, c->file->name));
  }
  --jobserver_tokens;

  if (handling_fatal_signal)
    return;

  if (c->collecting) {
    close(c->output_fds[0]);
    close(c->output_fds[1]);
  }
  if (c->command_lines != nullptr) {
    unsigned int n = c->file->cmds != nullptr ? c->file->cmds->line_count : 0;
    for (unsigned int i = 0; i < n; ++i)
      free(c->command_lines[i]);
    free(c->command_lines);
  }
  free(c->environment);
  free(c->also_built_mtimes);
  free(c);
}

int load_too_high(void) {
  static double last_sec;
  static time_t last_now;
  static int lossage = -1;

  if (opts.max_load_average < 0)
    return 0;

  double load;
  tund_access();
  errno = 0;
  int r = getloadavg(&load, 1);
  int err = errno;
  user_access();
  if (r != 1) {
    if (lossage == -1 || err != lossage) {
      if (err == 0) {
        error(NILF, _("cannot enforce load limits on this operating system"));
      } else {
        errno = err;
        perror_with_name(_("cannot enforce load limit: "), "getloadavg");
      }
    }
    lossage = err;
    load = 0;
  }

  time_t now = time(nullptr);
  if (now > last_now) {
    last_sec = (last_now == now - 1) ? job_counter * 0.25 : 0.0;
    job_counter = 0;
    last_now = now;
  }

  double guess = load + 0.25 * (job_counter + last_sec);
  DB(DB_JOBS, ("Estimated system load = %f (actual = %f) (max requested = %f)\n", guess,
               load, opts.max_load_average));
  return guess >= opts.max_load_average;
}

int job_next_command(child *c) {
  if (c->command_ptr != nullptr && *c->command_ptr != '\0')
    return 1;
  unsigned int n = c->file->cmds->line_count;
  while (c->line_index < n) {
    char *line = c->command_lines[c->line_index++];
    if (*line != '\0') {
      c->command_ptr = line;
      return 1;
    }
  }
  c->command_ptr = nullptr;
  return 0;
}

static int delete_on_error_p(void);

static void free_argv(char **argv) {
  if (argv != nullptr) {
    free(argv[0]);
    free(argv);
  }
}

// ---------------------------------------------------------------------------
// Output grouping (-O).

int output_sync_p(void) {
  return opts.output_sync != OUTPUT_SYNC_NONE && opts.job_slots != 1 && !not_parallel;
}

// An unlinked temporary file for reading and appending, close-on-exec, or
// -1 with errno set. Unlinked at once, it leaves nothing behind however the
// run ends.
static int output_tmpfile(void) {
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0')
    tmpdir = "/tmp";
#ifdef O_TMPFILE
  int tfd = open(tmpdir, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (tfd >= 0)
    return tfd;
#endif
  size_t l = strlen(tmpdir);
  char *name = (char *)xmalloc(l + sizeof("/ItoXXXXXX"));
  memcpy(name, tmpdir, l);
  memcpy(name + l, "/ItoXXXXXX", sizeof("/ItoXXXXXX"));
  // A fatal signal between creating and unlinking would leave it behind.
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &fatal_signal_set, &old_mask);
  int fd = mkostemp(name, O_APPEND | O_CLOEXEC);
  int err = errno;
  if (fd >= 0)
    unlink(name);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  free(name);
  errno = err;
  return fd;
}

// Starts collecting c's output. When no file can be made the output goes
// through as it comes, after one message.
static void output_start(child *c) {
  static int warned = 0;
  if (c->collecting)
    return;
  int out = output_tmpfile();
  int err = out >= 0 ? output_tmpfile() : -1;
  if (err < 0) {
    int e = errno;
    if (out >= 0)
      close(out);
    if (!warned) {
      errno = e;
      perror_with_name(_("cannot group output: "), "temporary file");
      warned = 1;
    }
    return;
  }
  c->output_fds[0] = out;
  c->output_fds[1] = err;
  c->collecting = 1;
}

// read with EINTR retried (async-signal-safe).
static ssize_t output_read(int fd, char *buf, size_t size) {
  ssize_t n;
  do
    n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Copies what fd holds to the stream and empties fd.
static void output_copy(int fd, FILE *to) {
  if (lseek(fd, 0, SEEK_END) <= 0)
    return;
  lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = output_read(fd, buf, sizeof buf)) > 0)
    fwrite(buf, 1, (size_t)n, to);
  fflush(to);
  int r;
  do
    r = ftruncate(fd, 0);
  while (r < 0 && errno == EINTR);
}

static void progress_hide(void);

void output_dump(child *c) {
  if (!c->collecting)
    return;
  progress_hide();
  fflush(stdout);
  fflush(stderr);
  output_copy(c->output_fds[0], stdout);
  output_copy(c->output_fds[1], stderr);
}

// output_dump for the fatal-signal handler: only read, write and lseek.
static void output_dump_for_signal(child *c) {
  if (!c->collecting)
    return;
  for (int i = 0; i < 2; ++i) {
    int fd = c->output_fds[i];
    if (lseek(fd, 0, SEEK_SET) < 0)
      continue;
    char buf[4096];
    ssize_t n;
    while ((n = output_read(fd, buf, sizeof buf)) > 0) {
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = write(i + 1, buf + off, (size_t)(n - off));
        if (w < 0 && errno == EINTR)
          continue;
        if (w <= 0)
          break;
        off += w;
      }
      if (off < n)
        break;
    }
  }
}

// child_error for c: under -O target a message that does not end the
// recipe goes into its collected output, after what the line printed.
static void child_error_for(child *c, int exit_code, int exit_sig, int coredump, int ignored) {
  if (c->collecting && opts.output_sync == OUTPUT_SYNC_TARGET) {
    int fd = dup(c->output_fds[1]);
    FILE *to = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (to != nullptr) {
      divert_errors(to);
      child_error(c->file->name, exit_code, exit_sig, coredump, ignored);
      divert_errors(nullptr);
      fclose(to);
      return;
    }
    if (fd >= 0)
      close(fd);
  }
  child_error(c->file->name, exit_code, exit_sig, coredump, ignored);
}

// Writes all of text and a newline to fd (collected output).
static void write_line(int fd, const char *text) {
  size_t len = strlen(text);
  struct iovec iov[2] = {{(void *)text, len}, {(void *)"\n", 1}};
  size_t left = len + 1;
  int i = 0;
  while (left > 0) {
    ssize_t w = writev(fd, iov + i, 2 - i);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    left -= (size_t)w;
    while (i < 2 && (size_t)w >= iov[i].iov_len) {
      w -= (ssize_t)iov[i].iov_len;
      ++i;
    }
    if (i < 2) {
      iov[i].iov_base = (char *)iov[i].iov_base + w;
      iov[i].iov_len -= (size_t)w;
    }
  }
}

// Echoes a recipe line of c after prefix: on stdout, or into its
// collected output.
static void echo_command(child *c, const char *prefix, const char *text, int collect) {
  if (collect) {
    message(0, nullptr);  // the directory line first
    if (*prefix != '\0') {
      size_t l = strlen(prefix);
      ssize_t w;
      do
        w = write(c->output_fds[0], prefix, l);
      while (w < 0 && errno == EINTR);
    }
    write_line(c->output_fds[0], text);
  } else {
    message(0, "%s%s", prefix, text);
  }
}

// ---------------------------------------------------------------------------
// Progress (--progress). On a terminal the count is a status line kept
// below the output: it is cleared before anything else is written and
// drawn again once nothing running writes to the terminal directly.

// stdout is a terminal: -1 not looked at yet.
static int progress_tty = -1;
static int progress_status_shown = 0;
// The target the status line names: the last one started.
static const char *progress_name = nullptr;

static int progress_active_p(void) {
  return opts.progress_flag && !progress_counting && !opts.question_flag && !opts.touch_flag;
}

static int progress_tty_p(void) {
  if (progress_tty < 0)
    progress_tty = isatty(1);
  return progress_tty;
}

static void progress_hide(void) {
  if (!progress_status_shown)
    return;
  progress_status_shown = 0;
  fputs("\r\033[K", stdout);
  fflush(stdout);
}

static void progress_show(void) {
  if (progress_status_shown || progress_name == nullptr)
    return;
  for (child *c = children; c != nullptr; c = c->next)
    if (c->output_direct)
      return;
  printf("[%u/%u] %s", progress_started, progress_total, progress_name);
  fflush(stdout);
  progress_status_shown = 1;
}

void progress_finish(void) {
  if (progress_name == nullptr)
    return;
  progress_show();
  if (progress_status_shown) {
    putchar('\n');
    fflush(stdout);
    progress_status_shown = 0;
  }
  progress_name = nullptr;
}

// c starts: counts it. Returns the prefix for its first echoed line (in
// buf); when the line is not echoed, prints "[N/M] target" instead.
static const char *progress_start(child *c, int echoed, int collect, char *buf, size_t size) {
  buf[0] = '\0';
  if (!progress_active_p() || c->progress_shown)
    return buf;
  c->progress_shown = 1;
  ++progress_started;
  if (progress_started > progress_total)
    progress_total = progress_started;
  if (progress_tty_p()) {
    progress_name = c->file->name;
    misc_status_line_hook = progress_hide;
    return buf;
  }
  snprintf(buf, size, "[%u/%u] ", progress_started, progress_total);
  if (!echoed) {
    echo_command(c, buf, c->file->name, collect);
    buf[0] = '\0';
  }
  return buf;
}

void start_job_command(child *c) {
  file *f = c->file;

  while (c->command_ptr != nullptr) {
    unsigned int idx = c->line_index > 0 ? c->line_index - 1 : 0;
    int flags = f->extra_line_flags | f->cmds->line_flags[idx];
    c->ignore_failure = (flags & COMMANDS_NOERROR) != 0;

    char *p = c->command_ptr;
    for (;; ++p) {
      if (*p == '@')
        flags |= COMMANDS_SILENT;
      else if (*p == '+')
        flags |= COMMANDS_RECURSE;
      else if (*p == '-')
        c->ignore_failure = 1;
      else if (!ISBLANK(*p))
        break;
    }
    if (flags & COMMANDS_RECURSE)
      f->cmds->line_flags[idx] |= COMMANDS_RECURSE;

    char *end = nullptr;
    char **argv = construct_command_argv(p, &end, f, flags, &c->batch_file);
    if (end == nullptr) {
      c->command_ptr = nullptr;
    } else {
      *end = '\0';
      c->command_ptr = end + 1;
    }
    if (job_recipe_command_hook != nullptr) job_recipe_command_hook(c, p, flags, &argv);

    int recursive = (flags & COMMANDS_RECURSE) != 0;
    if (opts.question_flag && !recursive) {
      free_argv(argv);
      f->update_status = 1;
      notice_finished_file(f);
      return;
    }
    if (opts.touch_flag && !recursive) {
      free_argv(argv);
      argv = nullptr;
    }

    int collect = 0;
    if (argv != nullptr && output_sync_p()) {
      if (recursive) {
        // What the lines before printed goes first; the recursive line's
        // own output goes straight through.
        output_dump(c);
      } else {
        output_start(c);
        collect = c->collecting;
      }
    }

    if (argv != nullptr) {
      int echoed = opts.just_print_flag || (!(flags & COMMANDS_SILENT) && !opts.silent_flag);
      char count[64];
      const char *prefix = progress_start(c, echoed, collect, count, sizeof count);
      if (echoed) {
        echo_command(c, prefix, p, collect);
      } else {
        // Still writes the directory line.
        void (*flush_only)(int, const char *, ...) = message;
        flush_only(0, nullptr);
      }
      ++commands_started;

      // "sh -c :" does nothing; neither does a command under -n.
      int trivial = argv[1] != nullptr && argv[2] != nullptr && argv[3] == nullptr &&
                    (streq(argv[1], "-c") || streq(argv[1], "-ec")) &&
                    streq(argv[2], ":") && is_bourne_compatible_shell(argv[0]);
      if (!trivial && !(opts.just_print_flag && !recursive)) {
        fflush(stdout);
        fflush(stderr);
        if (null_input_fd < 0) {
          int pfd[2];
          if (pipe2(pfd, O_CLOEXEC) == 0) {
            close(pfd[1]);
            null_input_fd = pfd[0];
          }
        }
        c->has_stdin = !good_stdin_used;
        if (c->has_stdin)
          good_stdin_used = 1;
        c->targets_deleted = 0;
        if (c->environment == nullptr)
          c->environment = target_environment(f);
        record_target_times(c);
        // Looked up now: the fatal-signal handler cannot search the files.
        delete_on_error_p();

        if (recursive) {
          return_held_tokens();
          recursive_started = 1;
        }
        // No worker thread runs while a process is made, and nothing read
        // ahead outlives a recipe.
        workers_quiesce();
        // Output straight to the terminal starts on a line of its own.
        if (!collect)
          progress_hide();
        c->output_direct = !collect;
        block_sigs();
        spawn_keeps_jobserver = recursive;
        int in_fd = c->has_stdin || null_input_fd < 0 ? 0 : null_input_fd;
        pid_t pid = job_os.spawn(in_fd, collect ? c->output_fds[0] : 1,
                                 collect ? c->output_fds[1] : 2, argv, c->environment);
        int spawn_errno = errno;
        spawn_keeps_jobserver = 0;
        if (pid < 0) {
          unblock_sigs();
          if (c->has_stdin) {
            good_stdin_used = 0;
            c->has_stdin = 0;
          }
          output_dump(c);
          errno = spawn_errno;
          perror_with_name("vfork", "");
          free_argv(argv);
          f->update_status = 2;
          notice_finished_file(f);
          return;
        }
        c->pid = pid;
        ++job_counter;
        set_command_state(f, cs_running);
        free_argv(argv);
        if (collect)
          progress_show();
        // The fatal signals stay blocked until the caller has linked c in.
        return;
      }
      free_argv(argv);
      if (opts.output_sync == OUTPUT_SYNC_LINE)
        output_dump(c);
    }

    if (!job_next_command(c))
      break;
  }

  // Every command is done without a running process.
  output_dump(c);
  c->output_direct = 0;
  progress_show();
  set_command_state(f, cs_running);
  f->update_status = 0;
  notice_finished_file(f);
}

int start_waiting_job(child *c) {
  file *f = c->file;

  if (job_slots_used > 0 && load_too_high()) {
    set_command_state(f, cs_running);
    c->next = waiting_jobs;
    waiting_jobs = c;
    return 0;
  }

  start_job_command(c);

  switch (f->command_state) {
  case cs_running:
    c->next = children;
    DB(DB_JOBS, (_("Putting child %p (%s) PID %s%s on the chain.\n"), (void *)c, f->name,
                 pid2str(c->pid), c->remote ? _(" (remote)") : ""));
    children = c;
    ++job_slots_used;
    unblock_sigs();
    break;
  case cs_not_started:
    f->update_status = 0;
    notice_finished_file(f);
    free_child(c);
    break;
  case cs_finished:
    // start_job_command has already noticed the end of the recipe; a
    // second notice would touch the target twice under -t.
    free_child(c);
    break;
  default:
    assert(!"impossible command state after start_job_command");
    break;
  }
  return 1;
}

void start_waiting_jobs(void) {
  while (waiting_jobs != nullptr) {
    reap_children(0, 0);
    if (waiting_jobs == nullptr)
      break;
    child *c = waiting_jobs;
    waiting_jobs = c->next;
    if (!start_waiting_job(c))
      break;
  }
}

// Inside "$(" and "${" references, a backslash-newline (with the blanks
// around it) becomes one space, so that continued function calls expand as
// written. Rewrites line in place.
static void collapse_reference_continuations(char *line) {
  char *in = strchr(line, '$');
  if (in == nullptr)
    return;
  char *out = in;
  while (*in != '\0') {
    if (in[0] == '$' && in[1] == '$') {
      *out++ = *in++;
      *out++ = *in++;
      continue;
    }
    if (in[0] != '$' || (in[1] != '(' && in[1] != '{')) {
      *out++ = *in++;
      continue;
    }
    char open = in[1];
    char close = open == '(' ? ')' : '}';
    *out++ = *in++;
    *out++ = *in++;
    char *ref_start = out;
    long depth = 0;
    while (*in != '\0') {
      if (*in == open) {
        ++depth;
      } else if (*in == close) {
        if (--depth < 0)
          break;
      } else if (in[0] == '\\' && in[1] == '\n') {
        size_t bs = 0;
        for (char *q = out; q > ref_start && q[-1] == '\\'; --q)
          ++bs;
        if (bs % 2 == 0) {
          while (out > ref_start && ISBLANK(out[-1]))
            --out;
          in += 2;
          while (ISBLANK(*in))
            ++in;
          *out++ = ' ';
          continue;
        }
      }
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Waits for a jobserver token for c (or takes this invocation's free slot).
static void jobserver_acquire(child *c) {
  for (;;) {
    DB(DB_JOBS, ("Need a job token; we %shave children\n", children != nullptr ? "" : "don't "));
    if (jobserver_tokens == 0)
      return;
    if (held_tokens > 0) {
      --held_tokens;
      DB(DB_JOBS, (_("Obtained token for child %p (%s).\n"), (void *)c, c->file->name));
      return;
    }

    if (job_rfd < 0) {
      DB(DB_JOBS, ("Duplicate the job FD\n"));
      job_rfd = fcntl(job_fds[0], F_DUPFD_CLOEXEC, 3);
    }

    reap_children(0, 0);
    start_waiting_jobs();
    if (jobserver_tokens == 0)
      return;
    if (held_tokens > 0)
      continue;

    if (children == nullptr)
      fatal(NILF, "INTERNAL: no children as we go to sleep on read");

    // With the pipe ours alone its tokens are exactly those our jobs do not
    // hold: either one is there and the read cannot block, or all are with
    // our jobs and only one of them ending frees one; then wait for that,
    // unless jobs held back by the load need the read's alarm to be tried
    // again every second.
    int ours_alone = pipe_is_ours_alone();
    int all_ours = jobserver_tokens == (unsigned int)master_job_slots;
    if (ours_alone && all_ours && waiting_jobs == nullptr) {
      reap_children(1, 0);
      continue;
    }
    int may_block = !ours_alone || all_ours;
    if (may_block && !child_handler_installed) {
      // Reap again under the handler: a child ending after that reap
      // closes job_rfd, so the read cannot sleep through it.
      install_child_handler();
      continue;
    }

    char token;
    int waiting = waiting_jobs != nullptr;
    if (may_block)
      set_child_handler_action_flags(1, waiting);
    ssize_t got = read(job_rfd, &token, 1);
    int saved_errno = errno;
    if (may_block)
      set_child_handler_action_flags(0, waiting);

    if (got == 1) {
      DB(DB_JOBS, (_("Obtained token for child %p (%s).\n"), (void *)c, c->file->name));
      return;
    }
    errno = saved_errno;
    if (got < 0 && errno == EBADF) {
      DB(DB_JOBS, ("Read returned EBADF.\n"));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got == 0) {
      // Every writer is gone: no token can come back; run in our own slot
      // when our children are done.
      reap_children(1, 0);
      continue;
    }
    pfatal_with_name(_("read jobs pipe"));
  }
}

void (*job_recipe_command_hook)(child *c, const char *text, int flags, char ***argvp) = nullptr;

char *expand_command_line(file *f, unsigned int i) {
  collapse_reference_continuations(f->cmds->lines[i]);
  return allocated_variable_expand_for_file(f->cmds->lines[i], f);
}

void new_job(file *f) {
  start_waiting_jobs();
  reap_children(0, 0);

  commands *cmds = f->cmds;
  chop_commands(cmds);

  char **lines = (char **)xmalloc((cmds->line_count ? cmds->line_count : 1) * sizeof(char *));
  for (unsigned int i = 0; i < cmds->line_count; ++i)
    lines[i] = expand_command_line(f, i);

  // The files this job makes may have to go when a fatal signal ends the
  // run; the handler cannot look for them.
  note_attempted_intermediate(f);

  child *c = (child *)xcalloc(sizeof(child));
  c->file = f;
  c->command_lines = lines;
  c->optional = f->optional;
  job_next_command(c);

  if (opts.job_slots != 0) {
    while (job_slots_used >= opts.job_slots)
      reap_children(1, 0);
  } else if (job_fds[0] >= 0) {
    jobserver_acquire(c);
  }
  ++jobserver_tokens;

  if (ISDB(DB_BASIC)) {
    if (cmds->location.filenm != nullptr)
      printf(_("Invoking recipe from %s:%lu to update target `%s'.\n"), cmds->location.filenm,
             cmds->location.lineno, f->name);
    else
      printf(_("Invoking builtin recipe to update target `%s'.\n"), f->name);
    fflush(stdout);
  }

  start_waiting_job(c);

  if (opts.job_slots == 1 || not_parallel)
    while (f->command_state == cs_running)
      reap_children(1, 0);
}

static int delete_on_error_p(void) {
  if (delete_on_error == -1) {
    file *d = lookup_file(".DELETE_ON_ERROR");
    delete_on_error = d != nullptr && d->is_target;
  }
  return delete_on_error;
}

// Under -q a recursive invocation of this program answers like this one:
// its status 1 says "out of date". Only a line that names $(TUND) is known
// to run this program.
static int question_answer_p(const child *c, int exit_code, int exit_sig) {
  if (!opts.question_flag || exit_sig != 0 || exit_code != 1 || handling_fatal_signal)
    return 0;
  unsigned int idx = c->line_index > 0 ? c->line_index - 1 : 0;
  return (c->file->cmds->line_flags[idx] & COMMANDS_TUND) != 0;
}

// "*** Waiting for unfinished jobs...." is printed once per run.
static int waiting_message_printed = 0;

void reap_children(int block, int err) {
  int reap_more = 1;

  while ((children != nullptr || shell_function_pid != 0) && (block || reap_more)) {
    if (err && block) {
      fflush(stdout);
      if (!waiting_message_printed) {
        error(NILF, _("*** Waiting for unfinished jobs...."));
        waiting_message_printed = 1;
      }
    }
    if (dead_children > 0)
      dead_children = dead_children - 1;

    int any_local = shell_function_pid != 0;
    for (child *c = children; c != nullptr; c = c->next) {
      any_local |= !c->remote;
      DB(DB_JOBS, (_("Live child %p (%s) PID %s %s\n"), (void *)c, c->file->name,
                   pid2str(c->pid), c->remote ? _(" (remote)") : ""));
    }
    if (!any_local)
      return;

    int status = 0;
    pid_t pid;
    do
      pid = job_os.wait(&status, block ? 0 : WNOHANG);
    while (pid < 0 && errno == EINTR);
    if (pid < 0) {
      // A fatal signal may arrive after the kernel reaped a child for the
      // interrupted wait: that child is gone without a status.
      if (errno == ECHILD && handling_fatal_signal)
        return;
      pfatal_with_name("wait");
    }
    if (pid == 0)
      return;

    int exit_code = (status >> 8) & 0xff;
    int exit_sig = (status & 0xff) != 0 && exit_code == 0 ? status & 0x7f : 0;
    int coredump = (status & 0x80) != 0;
    if (job_counter > 0)
      --job_counter;

    if (pid == shell_function_pid) {
      shell_function_completed = (exit_sig == 0 && exit_code == 127) ? -1 : 1;
      return;
    }

    int child_failed = exit_sig != 0 || exit_code != 0;
    child *lastc = nullptr, *c;
    for (c = children; c != nullptr; lastc = c, c = c->next)
      if (c->pid == pid && !c->remote)
        break;
    if (c == nullptr)
      continue;  // a process inherited from whoever started us

    DB(DB_JOBS, (child_failed ? _("Reaping losing child %p PID %s %s\n")
                              : _("Reaping winning child %p PID %s %s\n"),
                 (void *)c, pid2str(c->pid), c->remote ? _(" (remote)") : ""));
    if (c->has_stdin) {
      good_stdin_used = 0;
      c->has_stdin = 0;
    }

    int noticed = 0;  // start_job_command ended the job and noticed it
    // Under -O a line's or a recipe's output comes before the messages
    // about how it ended.
    if (opts.output_sync == OUTPUT_SYNC_LINE)
      output_dump(c);
    if (question_answer_p(c, exit_code, exit_sig)) {
      // Not a failure: the recursive invocation's answer, out of date.
      output_dump(c);
      c->file->update_status = 1;
      child_failed = 0;
    } else if (!child_failed || c->ignore_failure || opts.ignore_errors_flag) {
      if (child_failed) {
        child_error_for(c, exit_code, exit_sig, coredump, 1);
        child_failed = 0;
      }
      if (job_next_command(c)) {
        if (handling_fatal_signal) {
          output_dump(c);
          c->file->update_status = 2;
        } else {
          start_job_command(c);
          unblock_sigs();
          if (c->file->command_state == cs_running)
            continue;  // the next command runs under the same record
          noticed = 1;
        }
        if (c->file->update_status != 0)
          delete_child_targets(c);
      } else {
        output_dump(c);
        c->file->update_status = 0;
      }
    } else {
      output_dump(c);
      if (!c->optional)
        child_error(c->file->name, exit_code, exit_sig, coredump, 0);
      c->file->update_status = 2;
      if (exit_sig != 0 || delete_on_error_p())
        delete_child_targets(c);
    }

    if (handling_fatal_signal) {
      if (fatal_signal_deletes_targets())
        delete_child_targets(c);
    } else if (!noticed) {
      notice_finished_file(c->file);
    }

    DB(DB_JOBS, (_("Removing child %p PID %s%s from chain.\n"), (void *)c, pid2str(c->pid),
                 c->remote ? _(" (remote)") : ""));
    int optional = c->optional;
    block_sigs();
    --job_slots_used;
    // Look the predecessor up again: starting a command may have changed
    // the chain.
    lastc = nullptr;
    for (child *e = children; e != nullptr && e != c; e = e->next)
      lastc = e;
    if (lastc == nullptr)
      children = c->next;
    else
      lastc->next = c->next;
    free_child(c);
    unblock_sigs();
    progress_show();

    if (!err && child_failed && !optional && !opts.keep_going_flag && !handling_fatal_signal)
      misc_die(2);

    block = 0;
    reap_more = 1;
  }
}

// child_error from the fatal-signal handler: the texts of fatal_texts,
// written by signal_safe_error.
static void child_error_on_signal(const char *target_name, int exit_code, int exit_sig,
                                  int coredump, int ignored) {
  if (ignored && opts.silent_flag)
    return;
  if (exit_sig != 0) {
    const char *desc = exit_sig < NSIG ? fatal_texts.signal_names[exit_sig] : nullptr;
    signal_safe_error("*** [%s] %s%s", target_name, desc != nullptr ? desc : "",
                      coredump ? fatal_texts.core_dumped : "");
  } else if (ignored) {
    signal_safe_error(fatal_texts.error_ignored, target_name, exit_code);
  } else {
    signal_safe_error(fatal_texts.error, target_name, exit_code);
  }
}

void reap_children_for_fatal_signal(int err) {
  for (child *c = children; c != nullptr; c = c->next) {
    if (c->remote)
      continue;
    if (err && !waiting_message_printed) {
      signal_safe_error("%s", fatal_texts.waiting);
      waiting_message_printed = 1;
    }

    int status = 0;
    pid_t pid;
    do
      pid = job_os.wait_for(c->pid, &status);
    while (pid < 0 && errno == EINTR);

    output_dump_for_signal(c);
    if (pid == c->pid) {
      int exit_code = (status >> 8) & 0xff;
      int exit_sig = (status & 0xff) != 0 && exit_code == 0 ? status & 0x7f : 0;
      int coredump = (status & 0x80) != 0;
      if (c->has_stdin) {
        good_stdin_used = 0;
        c->has_stdin = 0;
      }
      if ((exit_sig == 0 && exit_code == 0) || c->ignore_failure || opts.ignore_errors_flag) {
        if (exit_sig != 0 || exit_code != 0)
          child_error_on_signal(c->file->name, exit_code, exit_sig, coredump, 1);
        // The rest of the recipe does not run now.
        if (job_next_command(c)) {
          c->file->update_status = 2;
          delete_child_targets(c);
        } else {
          c->file->update_status = 0;
        }
      } else {
        if (!c->optional)
          child_error_on_signal(c->file->name, exit_code, exit_sig, coredump, 0);
        c->file->update_status = 2;
        if (exit_sig != 0 || delete_on_error == 1)
          delete_child_targets(c);
      }
    } else if (c->file->update_status == -1) {
      // The interrupted code had collected it already: its status is lost.
      c->file->update_status = 2;
    }
    if (fatal_signal_deletes_targets())
      delete_child_targets(c);

    // The token this job held, as free_child gives it back.
    if (job_fds[1] >= 0 && jobserver_tokens > 1) {
      char token = JOB_TOKEN;
      ssize_t r;
      do
        r = write(job_fds[1], &token, 1);
      while (r < 0 && errno == EINTR);
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        signal_safe_error(fatal_texts.perror, "", "write jobserver", strerrordesc_np(errno));
    }
    if (jobserver_tokens > 0)
      --jobserver_tokens;
    --job_slots_used;
  }
}

// ---------------------------------------------------------------------------
// Jobserver.

static void set_cloexec(int fd, int on) {
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0)
    fcntl(fd, F_SETFD, on ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC));
}

unsigned long jobserver_pipe_pages(unsigned int n, unsigned long page) {
  if (n <= 2)
    return 1;
  return 1 + ((unsigned long)n - 2 + page - 1) / page;
}

unsigned int jobserver_pipe_max_slots(unsigned long pages, unsigned long page) {
  if (pages < 2)
    return 2;
  unsigned long long n = (unsigned long long)(pages - 1) * page + 2;
  return n > UINT_MAX ? UINT_MAX : (unsigned int)n;
}

// Gives the pipe of fd room for the tokens of n slots, growing it when it is
// too small (never shrinking it). Returns 0 when it has the room, else the
// most slots it can be given room for here.
static unsigned int jobserver_fit_pipe(int fd, unsigned int n) {
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  long sys_page = sysconf(_SC_PAGESIZE);
  unsigned long page = sys_page > 0 ? (unsigned long)sys_page : 4096;
  unsigned long need = jobserver_pipe_pages(n, page);
  int have = fcntl(fd, F_GETPIPE_SZ);
  if (have < 0)
    return 0;  // no way to tell: the pipe is what it is
  if ((unsigned long)have / page >= need)
    return 0;
  if (need <= (unsigned long)INT_MAX / page) {
    fcntl(fd, F_SETPIPE_SZ, (int)(need * page));
    have = fcntl(fd, F_GETPIPE_SZ);
    if (have >= 0 && (unsigned long)have / page >= need)
      return 0;
  }
  // Too large for this process (the system's limit on pipe sizes, or the
  // pages the user's pipes may take): find the largest size it allows. The
  // system rounds sizes up to a power of two pages.
  unsigned long best = have > 0 ? (unsigned long)have / page : 1;
  for (unsigned long pages = 1UL << 30; pages > best; pages >>= 1) {
    if (pages > (unsigned long)INT_MAX / page || pages >= need)
      continue;
    if (fcntl(fd, F_SETPIPE_SZ, (int)(pages * page)) >= 0) {
      best = pages;
      break;
    }
  }
  return jobserver_pipe_max_slots(best, page);
#else
  (void)fd;
  (void)n;
  return 0;
#endif
}

static int is_pipe_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void jobserver_setup(void) {
  if (opts.jobserver_fds != nullptr && opts.jobserver_fds->count > 0) {
    const char *cp = opts.jobserver_fds->items[0];
    for (unsigned int i = 1; i < opts.jobserver_fds->count; ++i)
      if (!streq(cp, opts.jobserver_fds->items[i]))
        fatal(NILF, _("internal error: multiple --jobserver-fds options"));

    int r = -1, w = -1;
    if (sscanf(cp, "%d,%d", &r, &w) != 2 || r < 0 || w < 0)
      fatal(NILF, _("internal error: invalid --jobserver-fds string `%s'"), cp);
    job_fds[0] = r;
    job_fds[1] = w;
    DB(DB_JOBS, (_("Jobserver client (fds %d,%d)\n"), job_fds[0], job_fds[1]));

    if (opts.job_slots > 0) {
      error(NILF, _("warning: -jN forced in subtund: disabling jobserver mode."));
    } else {
      job_rfd = fcntl(job_fds[0], F_DUPFD_CLOEXEC, 3);
      if (job_rfd < 0 && errno != EBADF)
        pfatal_with_name(_("dup jobserver"));
      // Descriptors that are not both pipes, or that are standard input,
      // output or error, were not passed to us: never read or write tokens
      // into somebody else's files.
      if (job_rfd < 0 || job_fds[0] <= 2 || job_fds[1] <= 2 || !is_pipe_fd(job_fds[0]) ||
          !is_pipe_fd(job_fds[1])) {
        if (job_rfd >= 0) {
          close(job_rfd);
          job_rfd = -1;
        }
        error(NILF, _("warning: jobserver unavailable: using -j1.  Add `+' to parent tund rule."));
        opts.job_slots = 1;
      }
    }

    if (opts.job_slots > 0) {
      // Not using the inherited jobserver; close what is really ours.
      if (is_pipe_fd(job_fds[0]) && is_pipe_fd(job_fds[1])) {
        if (job_fds[0] > 2)
          close(job_fds[0]);
        if (job_fds[1] > 2)
          close(job_fds[1]);
      }
      job_fds[0] = job_fds[1] = -1;
      retire_jobserver_fds();
    } else {
      // Only recursive commands inherit the pipe (see spawn_process).
      set_cloexec(job_fds[0], 1);
      set_cloexec(job_fds[1], 1);
      // Token writes must not block (write_token); the flag only matters
      // to a write that would.
      int fl = fcntl(job_fds[1], F_GETFL);
      if (fl >= 0)
        fcntl(job_fds[1], F_SETFL, fl | O_NONBLOCK);
    }
  }

  if (opts.job_slots > 1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
      pfatal_with_name(_("creating jobs pipe"));
    // With a standard stream closed the pipe would take its number: tund's
    // own output would then be written into the pipe as tokens, and the
    // recipe given the real standard input would read them. Keep the pipe
    // above the standard descriptors.
    for (int i = 0; i < 2; ++i) {
      if (fds[i] > 2)
        continue;
      int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0)
        pfatal_with_name(_("creating jobs pipe"));
      close(fds[i]);
      fds[i] = moved;
    }
    job_fds[0] = fds[0];
    job_fds[1] = fds[1];
    job_rfd = fcntl(job_fds[0], F_DUPFD_CLOEXEC, 3);
    if (job_rfd < 0)
      pfatal_with_name(_("creating jobs pipe"));
    unsigned int most = jobserver_fit_pipe(job_fds[1], opts.job_slots);
    if (most != 0)
      fatal(NILF, _("-j%u: the jobserver pipe cannot hold that many tokens here (at most -j%u)"),
            opts.job_slots, most);
    // The write end never blocks (write_token): nobody reads the pipe yet,
    // and tokens may be written back with the fatal signals blocked.
    int fl = fcntl(job_fds[1], F_GETFL);
    fcntl(job_fds[1], F_SETFL, fl | O_NONBLOCK);
    for (unsigned int n = opts.job_slots - 1; n > 0; --n) {
      char token = JOB_TOKEN;
      ssize_t r;
      do
        r = write(job_fds[1], &token, 1);
      while (r < 0 && errno == EINTR);
      if (r != 1)
        pfatal_with_name(_("init jobserver pipe"));
    }
    master_job_slots = (int)opts.job_slots;
    opts.job_slots = 0;

    string_list *l = (string_list *)xmalloc(sizeof(string_list));
    l->items = (const char **)xmalloc(2 * sizeof(const char *));
    char *buf = (char *)xmalloc(24);
    snprintf(buf, 24, "%d,%d", job_fds[0], job_fds[1]);
    l->items[0] = buf;
    l->items[1] = nullptr;
    l->count = 1;
    l->capacity = 2;
    retire_jobserver_fds();
    opts.jobserver_fds = l;
  }
}

void clean_jobserver(int status) {
  return_held_tokens();
  if (job_fds[0] >= 0 && jobserver_tokens != 0) {
    if (status == 2) {
      // One of the counted tokens is this invocation's free slot, which
      // never came from the pipe: give back only the others.
      while (jobserver_tokens > 1) {
        char token = JOB_TOKEN;
        ssize_t r;
        do
          r = write(job_fds[1], &token, 1);
        while (r < 0 && errno == EINTR);
        if (r != 1) {
          // A full pipe holds every token already (see write_token).
          if (!(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            perror_with_name("write", "");
          break;
        }
        --jobserver_tokens;
      }
      jobserver_tokens = 0;
    } else {
      error(NILF, "INTERNAL: Exiting with %u jobserver tokens (should be 0)!", jobserver_tokens);
    }
  }

  if (master_job_slots != 0) {
    close(job_fds[1]);
    job_fds[1] = -1;
    // Count what came back without blocking: a background process that
    // still holds the pipe must not keep us from exiting.
    unsigned int tokens = 0;
    for (;;) {
      struct pollfd pfd = {job_fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN))
        break;
      char token;
      ssize_t r = read(job_fds[0], &token, 1);
      if (r != 1)
        break;
      ++tokens;
    }
    if (tokens + 1 != (unsigned int)master_job_slots)
      error(NILF, "INTERNAL: Exiting with %u jobserver tokens available; should be %u!", tokens,
            (unsigned int)master_job_slots);
    close(job_fds[0]);
    job_fds[0] = -1;
    if (job_rfd >= 0) {
      close(job_rfd);
      job_rfd = -1;
    }
    master_job_slots = 0;
    opts.job_slots = 1;
    retire_jobserver_fds();
  } else if (job_fds[0] >= 0) {
    // A client keeps its descriptors across re-execution.
    set_cloexec(job_fds[0], 0);
    set_cloexec(job_fds[1], 0);
  }
}

// ---------------------------------------------------------------------------
// Command construction.

static const char shell_metacharacters[] = "#;\"*?[]&|<>(){}$`^~!";
// Built-ins of the shell, among them those no program stands for (alias,
// command, getopts, hash, type, unalias), which cannot be run directly.
static const char *const shell_builtins[] = {
    ".",        ":",        "alias",    "break",    "case",     "cd",       "command",  "continue",
    "eval",     "exec",     "exit",     "export",   "for",      "getopts",  "hash",     "if",
    "login",    "logout",   "read",     "readonly", "set",      "shift",    "switch",   "test",
    "times",    "trap",     "type",     "ulimit",   "umask",    "unalias",  "unset",    "wait",
    "while",    nullptr};
static const char *const bourne_shells[] = {"sh", "ksh", "rksh", "zsh", "ash", "dash", "bash",
                                            nullptr};

static int shell_builtin_p(const char *word) {
  for (const char *const *b = shell_builtins; *b != nullptr; ++b)
    if (streq(*b, word))
      return 1;
  return 0;
}

int is_bourne_compatible_shell(const char *path) {
  if (path == nullptr)
    return 0;
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\')
      base = p + 1;
  for (const char *const *s = bourne_shells; *s != nullptr; ++s)
    if (streq(*s, base))
      return 1;
  return 0;
}

// Splits line into words the way the shell would, when it can be done
// without the shell. Returns 1 with *result set (null for no words), or 0
// when the line needs the shell.
static int split_command_directly(char *line, char **restp, char ***result) {
  size_t len = strlen(line);
  size_t max_args = 2;
  for (const char *p = line; *p != '\0'; ++p)
    if (ISBLANK(*p))
      ++max_args;

  char *buf = (char *)xmalloc(len + 1);
  char **argv = (char **)xmalloc(xsize_mul(max_args + 1, sizeof(char *)));
  char *ap = buf;
  size_t i = 0;
  argv[0] = ap;
  int in_quote = 0, last_was_empty = 0, seen_nonequals = 0, word_has_equals = 0;
  char *p;

  for (p = line; *p != '\0'; ++p) {
    if (in_quote) {
      if (*p == '\'') {
        in_quote = 0;
        if (ap == argv[i])
          last_was_empty = 1;
      } else if (p[0] == '\\' && p[1] == '\n') {
        *ap++ = *p++;
        *ap++ = *p;
      } else if (*p == '\n' && restp != nullptr) {
        *restp = p;
        break;
      } else {
        *ap++ = *p;
      }
      continue;
    }
    if (strchr(shell_metacharacters, *p) != nullptr || (one_shell && *p == '\n'))
      goto slow;
    switch (*p) {
    case '=':
      if (!seen_nonequals)
        goto slow;
      word_has_equals = 1;
      *ap++ = '=';
      break;
    case '\\':
      if (p[1] == '\n') {
        // A continuation: the blanks after it start no empty word, but
        // end an empty quoted one.
        ++p;
        if (ap == argv[i] && !last_was_empty)
          while (ISBLANK(p[1]))
            ++p;
      } else if (p[1] != '\0') {
        *ap++ = *++p;
      } else {
        // What a backslash that ends the text means differs between
        // shells: the shell decides.
        goto slow;
      }
      break;
    case '\'':
      in_quote = 1;
      break;
    case '\n':
      if (restp != nullptr) {
        *restp = p;
        goto done;
      }
      *ap++ = '\n';
      break;
    case ' ':
    case '\t':
      *ap++ = '\0';
      argv[++i] = ap;
      last_was_empty = 0;
      seen_nonequals |= !word_has_equals;
      word_has_equals = 0;
      if (i == 1 && shell_builtin_p(argv[0]))
        goto slow;
      while (ISBLANK(p[1]))
        ++p;
      break;
    default:
      *ap++ = *p;
      break;
    }
  }
done:
  if (in_quote)
    goto slow;
  *ap = '\0';
  if (*argv[i] != '\0' || last_was_empty)
    ++i;
  argv[i] = nullptr;
  if (i == 1 && shell_builtin_p(argv[0]))
    goto slow;
  if (i == 0) {
    free(buf);
    free(argv);
    *result = nullptr;
    return 1;
  }
  *result = argv;
  return 1;

slow:
  free(buf);
  free(argv);
  if (restp != nullptr)
    *restp = nullptr;
  return 0;
}

// Appends the blank-separated words of s to the vector at argv[*argc],
// copying them into the buffer at *ap.
static void add_plain_words(const char *s, char **argv, size_t *argc, char **ap) {
  while (s != nullptr && *s != '\0') {
    while (ISBLANK(*s))
      ++s;
    if (*s == '\0')
      break;
    argv[(*argc)++] = *ap;
    while (*s != '\0' && !ISBLANK(*s))
      *(*ap)++ = *s++;
    *(*ap)++ = '\0';
  }
}

static size_t count_words(const char *s) {
  size_t n = 0;
  while (s != nullptr && *s != '\0') {
    while (ISBLANK(*s))
      ++s;
    if (*s == '\0')
      break;
    ++n;
    while (*s != '\0' && !ISBLANK(*s))
      ++s;
  }
  return n;
}

char **construct_command_argv_internal(char *line, char **restp, const char *shell,
                                       const char *shellflags, const char *ifs, int flags,
                                       char **batch_file) {
  if (restp != nullptr)
    *restp = nullptr;
  while (ISBLANK(*line))
    ++line;
  if (*line == '\0')
    return nullptr;

  int direct = shell == nullptr || streq(shell, default_shell);
  if (direct && ifs != nullptr)
    for (const char *c = ifs; *c != '\0'; ++c)
      if (*c != ' ' && *c != '\t' && *c != '\n') {
        direct = 0;
        break;
      }
  if (direct && shellflags != nullptr && !streq(shellflags, "-c") && !streq(shellflags, "-ec"))
    direct = 0;

  if (direct) {
    char **argv;
    if (split_command_directly(line, restp, &argv))
      return argv;
  }

  if (shell == nullptr)
    shell = default_shell;
  if (shellflags == nullptr)
    shellflags = "";

  if (one_shell) {
    // The whole recipe is one script; drop each line's prefix characters
    // when the shell is one that would not understand them.
    if (is_bourne_compatible_shell(shell)) {
      char *in = line, *out = line;
      while (*in != '\0') {
        while (ISBLANK(*in) || *in == '@' || *in == '-' || *in == '+')
          ++in;
        while (*in != '\0') {
          if (in[0] == '\\' && in[1] != '\0') {
            *out++ = *in++;
            *out++ = *in++;
            continue;
          }
          char ch = *in++;
          *out++ = ch;
          if (ch == '\n')
            break;
        }
      }
      *out = '\0';
    }
    size_t sl = strlen(shell), fl = strlen(shellflags), ll = strlen(line);
    char *buf = (char *)xmalloc(sl + fl + ll + 3);
    char **argv = (char **)xmalloc(4 * sizeof(char *));
    memcpy(buf, shell, sl + 1);
    memcpy(buf + sl + 1, shellflags, fl + 1);
    memcpy(buf + sl + fl + 2, line, ll + 1);
    argv[0] = buf;
    argv[1] = buf + sl + 1;
    argv[2] = buf + sl + fl + 2;
    argv[3] = nullptr;
    return argv;
  }

  // The shell gets the command text as one argument, up to the first
  // newline that is not part of a backslash-newline pair.
  char *end = line;
  for (; *end != '\0'; ++end) {
    if (end[0] == '\\' && end[1] == '\n') {
      ++end;
      continue;
    }
    if (*end == '\n' && restp != nullptr) {
      *restp = end;
      break;
    }
  }
  if (end == line)
    return nullptr;

  // The shell name and flags are split at blanks without interpretation.
  size_t nwords = count_words(shell) + count_words(shellflags) + 1;
  size_t need = strlen(shell) + strlen(shellflags) + (size_t)(end - line) + nwords + 2;
  char *buf = (char *)xmalloc(need);
  char **argv = (char **)xmalloc(xsize_mul(nwords + 1, sizeof(char *)));
  char *ap = buf;
  size_t argc = 0;
  add_plain_words(shell, argv, &argc, &ap);
  add_plain_words(shellflags, argv, &argc, &ap);
  argv[argc++] = ap;
  memcpy(ap, line, end - line);
  ap[end - line] = '\0';
  argv[argc] = nullptr;
  if (argv[0] != buf) {
    // An empty shell name: the vector must still own its buffer first.
    free(buf);
    free(argv);
    return nullptr;
  }
  return argv;
}

char **construct_command_argv(char *line, char **restp, file *f, int cmd_flags,
                              char **batch_file) {
  int save = opts.warn_undefined_variables_flag;
  opts.warn_undefined_variables_flag = 0;
  char *shell = allocated_variable_expand_for_file("$(SHELL)", f);
  char *shellflags = allocated_variable_expand_for_file("$(.SHELLFLAGS)", f);
  char *ifs = allocated_variable_expand_for_file("$(IFS)", f);
  opts.warn_undefined_variables_flag = save;

  // An empty SHELL means the default one.
  char **argv = construct_command_argv_internal(line, restp, *shell != '\0' ? shell : nullptr,
                                                shellflags, ifs, cmd_flags, batch_file);
  free(shell);
  free(shellflags);
  free(ifs);
  return argv;
}
