// Command construction, exec and the process seam.
#include "job.h"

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

TEST(ConstructCommandArgv, DirectOrShell) {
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

TEST(ConstructCommandArgv, EmptyLines) {
  EXPECT_TRUE(build("").empty());
  EXPECT_TRUE(build(" \t ").empty());
  EXPECT_TRUE(build("\\\n").empty());
}

TEST(ConstructCommandArgv, ShellChoice) {
  EXPECT_EQ(build("echo hi", "/bin/bash", "-c"), (W{"/bin/bash", "-c", "echo hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-ec"), (W{"echo", "hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-e -c"), (W{"/bin/sh", "-e", "-c", "echo hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-c", " \t\n"), (W{"echo", "hi"}));
  EXPECT_EQ(build("echo hi", "/bin/sh", "-c", ":"), (W{"/bin/sh", "-c", "echo hi"}));
  // The command reaches the shell verbatim, backslash-newline included.
  EXPECT_EQ(build("echo $a \\\n b 'q' \"d\"", "/bin/sh", "-c"),
            (W{"/bin/sh", "-c", "echo $a \\\n b 'q' \"d\""}));
}

TEST(ConstructCommandArgv, RestOfLine) {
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

TEST(ConstructCommandArgv, OneShell) {
  one_shell = 1;
  EXPECT_EQ(build("echo a\n@-echo b\n  +echo c", "/bin/sh", "-c"),
            (W{"/bin/sh", "-c", "echo a\necho b\necho c"}));
  EXPECT_EQ(build("echo a\n@echo b", "/usr/bin/python3", "-c"),
            (W{"/usr/bin/python3", "-c", "echo a\n@echo b"}));
  EXPECT_EQ(build("echo a", "/bin/sh", "-c"), (W{"echo", "a"}));
  one_shell = 0;
}

TEST(ConstructCommandArgv, BourneShells) {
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
class Spawn : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args, char **envp = environ) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // The vector's first word owns its words; give it a heap copy.
    pid_t pid = job_os.spawn(0, 1, argv.data(), envp);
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

TEST_F(Spawn, MissingCommandAndScriptFallback) {
  testing::internal::CaptureStderr();
  int st = run({"no-such-command-here"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(WEXITSTATUS(st), 127);
  EXPECT_NE(err.find("no-such-command-here: Command not found"), std::string::npos) << err;

  char dir[] = "/tmp/tund-job-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/script";
  std::string out = std::string(dir) + "/out";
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
  unlink(out.c_str());
  unlink(script.c_str());
  rmdir(dir);
}

}  // namespace
