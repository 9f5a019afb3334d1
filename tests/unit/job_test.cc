// Command construction, exec and the process seam.
#include "test_support.h"
#include "job.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "main.h"

namespace {

std::vector<std::string> words(char **argv) {
  std::vector<std::string> w;
  for (char **a = argv; a != nullptr && *a != nullptr; ++a)
    w.push_back(*a);
  return w;
}

// Runs construct_command_argv_internal on a copy of line.
std::vector<std::string> build(const char *line, const char *shell = nullptr,
                               const char *flags = nullptr, const char *ifs = nullptr,
                               std::string *rest = nullptr) {
  std::string copy(line);
  char *restp = nullptr;
  char **argv = construct_command_argv_internal(copy.data(), rest != nullptr ? &restp : nullptr,
                                                shell, flags, ifs, 0, nullptr);
  if (rest != nullptr)
    *rest = restp == nullptr ? "<none>" : std::string(restp);
  std::vector<std::string> w = words(argv);
  if (argv != nullptr) {
    free(argv[0]);
    free(argv);
  }
  return w;
}

using W = std::vector<std::string>;

using ConstructCommandArgv = TundTest;

TEST_F(ConstructCommandArgv, DirectOrShell) {
  struct Case {
    const char *line;
    W want;  // empty: runs through /bin/sh -c with the line
  };
  const Case cases[] = {
      {"echo hello world", {"echo", "hello", "world"}},
      {"  echo   a\tb  ", {"echo", "a", "b"}},
      {"echo 'a b' c", {"echo", "a b", "c"}},
      {"echo ''", {"echo", ""}},
      {"echo '' x", {"echo", "", "x"}},
      {"echo a\\ b", {"echo", "a b"}},
      {"echo a\\\nb", {"echo", "ab"}},
      {"echo a \\\n   b", {"echo", "a", "b"}},
      {"echo 'a\\\nb'", {"echo", "a\\\nb"}},
      // An empty quoted word stays a word when a continuation and blanks
      // follow it, as the shell keeps it.
      {"echo ''\\\n  b", {"echo", "", "b"}},
      {"echo '' \\\n  b", {"echo", "", "b"}},
      {"echo x''\\\n  b", {"echo", "x", "b"}},
      {"echo a=b", {"echo", "a=b"}},
      {"echo cd", {"echo", "cd"}},
      {"echo \"x\"", {}},
      {"echo a > f", {}},
      {"echo $x", {}},
      {"ls *.c", {}},
      {"a; b", {}},
      {"echo `date`", {}},
      {"cd /tmp", {}},
      {"exit", {}},
      {"A=b cmd", {}},
      {"echo 'open", {}},
      // A backslash that ends the line: the shell decides what it means.
      {"echo a\\", {}},
      {"echo \\", {}},
  };
  for (const Case &c : cases) {
    W want = c.want;
    if (want.empty()) {
      std::string l(c.line);
      size_t s = l.find_first_not_of(" \t");
      want = {"/bin/sh", "-c", l.substr(s)};
    }
    EXPECT_EQ(build(c.line, "/bin/sh", "-c"), want) << c.line;
  }
}

TEST_F(ConstructCommandArgv, EmptyLines) {
  EXPECT_TRUE(build("").empty());
  EXPECT_TRUE(build(" \t ").empty());
  EXPECT_TRUE(build("\\\n").empty());
}

TEST_F(ConstructCommandArgv, ShellChoice) {
  EXPECT_EQ(build("echo hi", "/bin/bash", "-c"), (W{"/bin/bash", "-c", "echo hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-ec"), (W{"echo", "hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-e -c"), (W{"/bin/sh", "-e", "-c", "echo hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-c", " \t\n"), (W{"echo", "hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-c", ":"), (W{"/bin/sh", "-c", "echo hi"}));
  // The command reaches the shell verbatim, backslash-newline included.
  EXPECT_EQ(build("echo $a \\\n b 'q' \"d\"", "/bin/sh", "-c"),
            (W{"/bin/sh", "-c", "echo $a \\\n b 'q' \"d\""}));
}

TEST_F(ConstructCommandArgv, RestOfLine) {
  std::string rest;
  EXPECT_EQ(build("echo a\necho b", "/bin/sh", "-c", nullptr, &rest), (W{"echo", "a"}));
  EXPECT_EQ(rest, "\necho b");
  EXPECT_EQ(build("echo $a\necho b", "/bin/sh", "-c", nullptr, &rest),
            (W{"/bin/sh", "-c", "echo $a"}));
  EXPECT_EQ(rest, "\necho b");
  EXPECT_EQ(build("echo $a \\\nb", "/bin/sh", "-c", nullptr, &rest),
            (W{"/bin/sh", "-c", "echo $a \\\nb"}));
  EXPECT_EQ(rest, "<none>");
  // Without a rest position a newline stays in the word.
  EXPECT_EQ(build("echo a\nb"), (W{"echo", "a\nb"}));
}

TEST_F(ConstructCommandArgv, OneShell) {
  one_shell = 1;
  EXPECT_EQ(build("echo a\n@-echo b\n  +echo c", "/bin/sh", "-c"),
            (W{"/bin/sh", "-c", "echo a\necho b\necho c"}));
  EXPECT_EQ(build("echo a\n@echo b", "/usr/bin/python3", "-c"),
            (W{"/usr/bin/python3", "-c", "echo a\n@echo b"}));
  EXPECT_EQ(build("echo a", "/bin/sh", "-c"), (W{"echo", "a"}));
  one_shell = 0;
}

TEST_F(ConstructCommandArgv, BourneShells) {
  const struct {
    const char *path;
    int want;
  } cases[] = {{"/bin/sh", 1},  {"sh", 1},          {"/usr/bin/dash", 1}, {"C:\\bin\\ksh", 1},
               {"/bin/zsh", 1}, {"/bin/csh", 0},    {"/bin/shx", 0},      {"/bin/sh/", 0},
               {"bash", 1},     {"/usr/bin/fish", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(is_bourne_compatible_shell(c.path), c.want) << c.path;
}

// The real spawner and waiter: exit statuses, the script fallback and the
// missing-command report.
class Spawn : public TundTest {
 protected:
  int run(std::vector<std::string> args, char **envp = environ) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = job_os.spawn(0, 1, 2, argv.data(), envp);
    EXPECT_GT(pid, 0);
    int status = 0;
    pid_t got;
    do
      got = job_os.wait(&status, 0);
    while (got < 0 && errno == EINTR);
    EXPECT_EQ(got, pid);
    return status;
  }
};

TEST_F(Spawn, ExitStatusAndSignal) {
  int st = run({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  st = run({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

// A signal reaching a spawned child before its exec finds the parent's
// handlers: in the child they hand it to its default action.
TEST_F(Spawn, HandlersGiveAChildsSignalsTheirDefaultAction) {
  run({"/bin/true"});  // this process is now the one spawning children
  EXPECT_EQ(signal_reached_spawned_child(SIGUSR1), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int sig) {
      if (!signal_reached_spawned_child(sig))
        _exit(3);
    };
    sigaction(SIGUSR1, &sa, nullptr);
    raise(SIGUSR1);
    _exit(4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), SIGUSR1);
}

TEST_F(Spawn, MissingCommandAndScriptFallback) {
  testing::internal::CaptureStderr();
  int st = run({"no-such-command-here"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(WEXITSTATUS(st), 127);
  EXPECT_NE(err.find("no-such-command-here: Command not found"), std::string::npos) << err;

  std::string dir = scratch_dir();
  std::string script = dir + "/script";
  std::string out = dir + "/out";
  FILE *fp = fopen(script.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fprintf(fp, "echo ran \"$1\" > %s\nexit 4\n", out.c_str());
  fclose(fp);
  chmod(script.c_str(), 0755);
  st = run({script, "arg"});
  EXPECT_EQ(WEXITSTATUS(st), 4);
  char buf[64] = {};
  fp = fopen(out.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
  fclose(fp);
  EXPECT_STREQ(buf, "ran arg\n");
}

}  // namespace

// Job control over a fake spawner: commands are recorded, "false" fails,
// everything else succeeds at once.
#include "commands.h"
#include "function.h"
#include "hash.h"
#include "retund.h"
#include "strcache.h"
#include "variable.h"


namespace {

std::vector<std::string> *spawned;
std::vector<std::pair<pid_t, int>> *finished;
unsigned int max_running;
pid_t next_pid = 1000;

// When set, each fake command writes "out:CMD" and "err:CMD" lines to the
// descriptors it was given.
bool fake_prints = false;

pid_t fake_spawn(int in, int out, int err, char **argv, char **envp) {
  std::string cmd;
  for (char **a = argv; *a != nullptr; ++a)
    cmd += (cmd.empty() ? "" : " ") + std::string(*a);
  spawned->push_back(cmd);
  if (fake_prints) {
    std::string o = "out:" + cmd + "\n", e = "err:" + cmd + "\n";
    EXPECT_EQ(write(out, o.data(), o.size()), (ssize_t)o.size());
    EXPECT_EQ(write(err, e.data(), e.size()), (ssize_t)e.size());
  }
  if (job_slots_used + 1 > max_running)
    max_running = job_slots_used + 1;
  pid_t pid = next_pid++;
  finished->push_back({pid, streq(argv[0], "false") ? 1 << 8 : 0});
  return pid;
}

pid_t fake_wait(int *status, int options) {
  // Children only end while somebody waits for them.
  if (options & WNOHANG)
    return 0;
  if (finished->empty()) {
    errno = ECHILD;
    return -1;
  }
  auto [pid, st] = finished->front();
  finished->erase(finished->begin());
  *status = st;
  return pid;
}

class JobControl : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    fresh_files_table();
    define_variable_in_set("SHELL", 5, "/bin/sh", origin_file, 0, nullptr, NILF);
    define_variable_in_set(".SHELLFLAGS", 11, "-c", origin_default, 0, nullptr, NILF);
    program = "tund";
    spawned = new std::vector<std::string>;
    finished = new std::vector<std::pair<pid_t, int>>;
    max_running = 0;
    saved_ = job_os;
    job_os.spawn = fake_spawn;
    job_os.wait = fake_wait;
    opts.keep_going_flag = 1;
  }
  void TearDown() override {
    job_os = saved_;
    delete spawned;
    delete finished;
    TundTest::TearDown();
  }
  file *target(const char *name, const char *recipe) {
    file *f = enter_file(strcache_add(name));
    f->cmds = (commands *)xcalloc(sizeof(commands));
    f->cmds->text = xstrdup(recipe);
    f->is_target = 1;
    f->update_status = -1;
    return f;
  }
  job_ops saved_;
};

TEST_F(JobControl, LinesRunInOrderAndAFailureStopsTheJob) {
  file *f = target("t1", "echo a\n@false\necho never");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  execute_file_commands(f);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(*spawned, (W{"echo a", "false"}));
  EXPECT_EQ(out, "echo a\n");
  EXPECT_EQ(err, "tund: *** [t1] Error 1\n");
  EXPECT_EQ(f->update_status, 2);
  EXPECT_EQ(f->command_state, cs_finished);
  EXPECT_EQ(job_slots_used, 0u);
  EXPECT_EQ(jobserver_tokens, 0u);
  EXPECT_EQ(children, nullptr);
}

// -O target: the echoed lines and both streams of every line are held
// until the recipe ends, the message of an ignored failure in its place
// among them; the files that held them are gone.
TEST_F(JobControl, OutputSyncHoldsARecipesOutputUntilItEnds) {
  char tmpl[] = "/tmp/tund-sync-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const char *old_tmpdir = getenv("TMPDIR");
  std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", tmpl, 1);
  opts.job_slots = 2;
  opts.output_sync = OUTPUT_SYNC_TARGET;
  fake_prints = true;
  file *f = target("t9", "echo a\n-false\necho b");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  execute_file_commands(f);
  std::string out_early = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  while (children != nullptr)
    reap_children(1, 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  fake_prints = false;
  if (old_tmpdir != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(out_early, "");
  EXPECT_EQ(out, "echo a\nout:echo a\nfalse\nout:false\necho b\nout:echo b\n");
  EXPECT_EQ(err, "err:echo a\nerr:false\ntund: [t9] Error 1 (ignored)\nerr:echo b\n");
  EXPECT_EQ(f->update_status, 0);
  EXPECT_EQ(rmdir(tmpl), 0) << "left in the temporary directory";
}

TEST_F(JobControl, IgnoredFailuresAndAutomaticVariables) {
  file *f = target("t2", "-false\necho $@; echo $<");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  execute_file_commands(f);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(*spawned, (W{"false", "/bin/sh -c echo t2; echo "}));
  EXPECT_EQ(err, "tund: [t2] Error 1 (ignored)\n");
  EXPECT_EQ(f->update_status, 0);
}

TEST_F(JobControl, JustPrintRunsOnlyRecursiveLines) {
  opts.just_print_flag = 1;
  file *f = target("t3", "@echo quiet\n+echo rec\necho plain");
  testing::internal::CaptureStdout();
  execute_file_commands(f);
  std::string out = testing::internal::GetCapturedStdout();
  opts.just_print_flag = 0;
  EXPECT_EQ(*spawned, (W{"echo rec"}));
  EXPECT_EQ(out, "echo quiet\necho rec\necho plain\n");
  EXPECT_EQ(f->update_status, 0);
}

TEST_F(JobControl, SlotsLimitRunningJobs) {
  opts.job_slots = 2;
  testing::internal::CaptureStdout();
  for (const char *n : {"p1", "p2", "p3", "p4", "p5"})
    execute_file_commands(target(n, "@echo x"));
  while (job_slots_used > 0)
    reap_children(1, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(spawned->size(), 5u);
  EXPECT_EQ(max_running, 2u);
  EXPECT_EQ(jobserver_tokens, 0u);
}

// The stops on an inconsistent job count end their text with ".  Stop." on
// the same line, like every other fatal message.
TEST_F(JobControl, InternalStopsEndOnOneLine) {
  FreshDeathTests fresh;
  child *c = (child *)xcalloc(sizeof(child));
  c->file = target("t9", "echo");
  EXPECT_EXIT(free_child(c), testing::ExitedWithCode(2),
              "^tund: \\*\\*\\* INTERNAL: Freeing child 0x[0-9a-f]+ \\(t9\\) but no tokens "
              "left!\\.  Stop\\.\n$");
  free(c);
  // A token counted for a job while no child runs: the read for another
  // token would never return.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EXIT(
      {
        opts.job_slots = 0;
        job_fds[0] = fds[0];
        job_fds[1] = fds[1];
        jobserver_tokens = 1;
        execute_file_commands(target("t10", "echo"));
      },
      testing::ExitedWithCode(2),
      "^tund: \\*\\*\\* INTERNAL: no children as we go to sleep on read\\.  Stop\\.\n$");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

namespace {

using JobserverPipe = TundTest;

TEST_F(JobserverPipe, PagesForSlots) {
  const struct {
    unsigned int n;
    unsigned long pages;
  } cases[] = {
      {1, 1},    {2, 1},    {3, 2},     {4097, 2},  {4098, 2},  {4099, 3},
      {5000, 3}, {8192, 3}, {16384, 5}, {65536, 17}, {131072, 33},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(jobserver_pipe_pages(c.n, 4096), c.pages) << c.n;
    if (c.n > 2) {
      // The inverse: the most slots those pages serve, and one page fewer
      // serves fewer than n.
      EXPECT_GE(jobserver_pipe_max_slots(c.pages, 4096), c.n) << c.n;
      EXPECT_LT(jobserver_pipe_max_slots(c.pages - 1, 4096), c.n) << c.n;
    }
  }
  EXPECT_EQ(jobserver_pipe_max_slots(1, 4096), 2u);
  EXPECT_EQ(jobserver_pipe_max_slots(16, 4096), 61442u);
  EXPECT_EQ(jobserver_pipe_max_slots(1UL << 40, 4096), 4294967295u);
}

#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
// Fills a pipe of the given pages with n - 1 tokens, then takes a token and
// gives it back again and again, enough times to cycle through every page:
// the answer is whether a write back ever found the pipe full.
bool write_back_finds_pipe_full(unsigned int n, unsigned long pages) {
  const unsigned long page = (unsigned long)sysconf(_SC_PAGESIZE);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  bool full = false;
  if (fcntl(fds[1], F_SETPIPE_SZ, (int)(pages * page)) < 0 ||
      (unsigned long)fcntl(fds[1], F_GETPIPE_SZ) != pages * page) {
    full = true;  // cannot be tried
  } else {
    char c = '+';
    for (unsigned int i = 0; i + 1 < n && !full; ++i)
      full = write(fds[1], &c, 1) != 1;
    for (unsigned long i = 0; i < (pages + 1) * page && !full; ++i) {
      EXPECT_EQ(read(fds[0], &c, 1), 1);
      full = write(fds[1], &c, 1) != 1;
    }
  }
  close(fds[0]);
  close(fds[1]);
  return full;
}

TEST_F(JobserverPipe, PagesMatchTheKernel) {
  const unsigned long page = (unsigned long)sysconf(_SC_PAGESIZE);
  for (unsigned int n : {3u, 4097u, 4098u, 5000u, 8192u, 16384u}) {
    unsigned long pages = jobserver_pipe_pages(n, page);
    // The kernel rounds sizes up to a power of two pages: try exactly
    // that many when it is one.
    if ((pages & (pages - 1)) == 0) {
      EXPECT_FALSE(write_back_finds_pipe_full(n, pages)) << n;
    }
    // A pipe one power of two below what n needs does not serve n.
    unsigned long smaller = 1;
    while (smaller * 2 < pages)
      smaller *= 2;
    if (smaller < pages) {
      EXPECT_TRUE(write_back_finds_pipe_full(n, smaller)) << n;
    }
  }
  // Sizes that are not a power of two pages, rounded up by the kernel.
  for (unsigned int n : {4099u, 8193u, 16385u}) {
    unsigned long pages = 1;
    while (pages < jobserver_pipe_pages(n, page))
      pages *= 2;
    EXPECT_FALSE(write_back_finds_pipe_full(n, pages)) << n;
  }
}
#endif

}  // namespace
