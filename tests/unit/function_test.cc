/*
 * Expands short `$(...)` expressions with variable_expand and compares the resulting text,
 * captured output or exit message with what a table expects. Variables are defined first through
 * set and shared by the rows of a table, so the order of rows can matter. Argument scanning,
 * pattern matching, newline folding and path cleaning are also called directly. Fatal errors end
 * the process, so they run in death-test children. The shell test replaces hooks in job_os with
 * fakes and puts the saved hooks back at its end.
 */
#include "function.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "expand.h"
#include "job.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

class FunctionTest : public TundTest {
 protected:
  static std::string expand(const char *text) { return variable_expand(text); }
  // The value is handed over unexpanded. With the default of 0 it counts as simple and comes back
  // as written; with 1 its references are expanded at each use.
  static void set(const char *name, const char *value, int recursive = 0,
                  variable_origin origin = origin_file) {
    define_variable_global(name, (unsigned int)strlen(name), value, origin, recursive,
                           nullptr);
  }
  // Runs one pattern operation into the buffer and returns what it wrote.
  template <typename F>
  static std::string output_of(F f) {
    // The length is kept as an offset and the text read through variable_buffer, not start: if
    // appending the closing null moved the buffer, start and o would point at the old place.
    char *start = initialize_variable_output();
    char *o = f(start);
    size_t off = (size_t)(o - variable_buffer);
    variable_buffer_output(o, "", 1);
    return std::string(variable_buffer, off);
  }
};

struct expand_case {
  const char *text;
  const char *want;
};

TEST_F(FunctionTest, TextFunctions) {
  set("space", " ");
  // Blanks in the wanted text count. A word that a % pattern turns into nothing vanishes with its
  // separator, so `a%` leaves "b", while a pattern without % keeps the separators and gives " b ".
  // A comma in the last argument is plain text: `$(word 2,a,b c)` sees the words "a,b" and "c".
  // The number 4294967297 is 2^32+1, which cut to 32 bits would be 1 and wrongly select "a".
  const expand_case cases[] = {
      {"$(subst a,,banana)", "bnn"},
      {"$(subst ,x,ab)", "abx"},
      {"$(subst an,AN,banana)", "bANANa"},
      {"$(patsubst %.c,%.o,a.c b.h)", "a.o b.h"},
      {"$(patsubst a%,,a b ax)", "b"},
      {"$(patsubst %,x%y,p q)", "xpy xqy"},
      {"$(patsubst a,,a b a)", " b "},
      {"$(patsubst \\%a,x,%a ba)", "x ba"},
      {"$(strip  a \t b  )", "a b"},
      {"$(findstring an,banana)", "an"},
      {"$(findstring x,banana)", ""},
      {"$(sort b a b c)", "a b c"},
      {"$(sort )", ""},
      {"$(word 2,a b c)", "b"},
      {"$(word 4,a b c)", ""},
      {"$(word 2,a,b c)", "c"},
      {"$(wordlist 2,3,a  b   c  d)", "b   c"},
      {"$(wordlist 1,1,a)", "a"},
      {"$(wordlist 3,2,a b c)", ""},
      {"$(wordlist 2,9,a b c)", "b c"},
      {"$(wordlist 5,9,a b c)", ""},
      // Numbers past 32 and 64 bits neither wrap nor become small.
      {"$(word 4294967297,a b c)", ""},
      {"$(word 18446744073709551617,a b c)", ""},
      {"$(word 99999999999999999999999999,a b c)", ""},
      {"$(wordlist 1,4294967297,a b c)", "a b c"},
      {"$(wordlist 2,99999999999999999999999999,a b c)", "b c"},
      {"$(wordlist 4294967298,4294967297,a b c)", ""},
      {"$(wordlist 4294967297,4294967298,a b c)", ""},
      {"$(wordlist 18446744073709551617,18446744073709551617,a b c)", ""},
      {"$(word  2 ,a b c)", "b"},
      {"$(words a  b\tc)", "3"},
      {"$(words )", "0"},
      {"$(firstword  a b)", "a"},
      {"$(lastword a b c )", "c"},
      {"$(firstword )", ""},
      {"$(join a b c,1 2)", "a1 b2 c"},
      {"$(join a,1 2 3)", "a1 2 3"},
      {"$(dir a/b c)", "a/ ./"},
      {"$(notdir a/b c/)", "b "},
      {"$(suffix a.c b d.x/y)", ".c"},
      {"$(suffix a.b.c)", ".c"},
      {"$(basename a.c/b d.e)", "a.c/b d"},
      {"$(basename x/y.tar.gz)", "x/y.tar"},
      {"$(addsuffix .c,a b)", "a.c b.c"},
      {"$(addprefix src/,a b)", "src/a src/b"},
      {"$(filter %.c b,a.c b c.h)", "a.c b"},
      {"$(filter-out %.c b,a.c b c.h)", "c.h"},
      {"$(filter a b c,c b a d a)", "c b a a"},
      {"$(filter-out a b c,c b a d a e)", "d e"},
      {"$(filter \\%x,%x y)", "%x"},
      {"${subst a,b,${space}a}", " b"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.text), c.want) << c.text;
}

TEST_F(FunctionTest, DispatchAndArguments) {
  set("list", "a,b");
  // Arguments are split before they are expanded, so the comma inside the value of list separates
  // nothing. In the `$( )` call with braces, the arguments are "{a", "b}" and "x,{a,b}"; replacing
  // "{a" by "b}" in the last gives "x,b},b}".
  const expand_case cases[] = {
      // Not calls: no blank after the name, or not a function name.
      {"$(if)", ""},
      {"$(Foo x)", ""},
      // Nested parentheses keep their commas; braces do not nest in $( ).
      {"$(subst (a,b),x,(a,b)c)", "xc"},
      {"$(word 1,$(list))", "a,b"},
      {"$(subst b,B,${list})", "a,B"},
      {"$(subst {a,b},x,{a,b})", "x,b},b}"},
      {"${subst {a,b},x,{a,b}}", "x"},
      {"$(firstword a)b", "ab"},
      {"x$(words a b)y$(words c)z", "x2y1z"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.text), c.want) << c.text;
  // A name ends at a blank or at the end of the string; a closing parenthesis directly after it
  // prevents a match.
  EXPECT_EQ(lookup_function("info"), lookup_function("info extra"));
  EXPECT_NE(lookup_function("info"), nullptr);
  EXPECT_EQ(lookup_function("info)"), nullptr);
  EXPECT_EQ(lookup_function("nosuch x"), nullptr);
  const char *text = "a,(b,c),d)";
  // The scan from offset 2 skips the comma at 4, which lies inside parentheses, and stops at 7.
  // From offset 8 no comma is left, so the result is null.
  EXPECT_EQ(find_next_argument('(', ')', text, text + strlen(text)), text + 1);
  EXPECT_EQ(find_next_argument('(', ')', text + 2, text + strlen(text)), text + 7);
  EXPECT_EQ(find_next_argument('(', ')', text + 8, text + strlen(text)), nullptr);
}

TEST_F(FunctionTest, ControlFunctions) {
  set("space", " ");
  set("boom", "$(error should not expand)", 1);
  set("rev", "$(if $(1),$(call rev,$(wordlist 2,99,$(1))) $(firstword $(1)))", 1);
  set("args", "$(0):$(1):$(2):$(call inner,x)", 1);
  set("inner", "[$(1)$(2)]", 1);
  set("self", "$(call self)", 1);
  set("v", "a");
  // Expanding boom would end the process, so its rows prove that the branch not taken stays
  // unexpanded. The condition of if is stripped before expansion: literal blanks are false, but a
  // blank from `$(space)` is true. The plain `$(v)` row comes after the foreach rows to show that
  // v has its old value again. In args, the inner call gets one argument and must see an empty
  // `$(2)`, not the caller's 2.
  const expand_case cases[] = {
      {"$(if ,$(boom),b)", "b"},
      {"$(if $(space),a)", "a"},
      {"$(if x ,yes,$(boom))", "yes"},
      {"$(if  ,yes)", ""},
      {"$(or ,,x,$(boom))", "x"},
      {"$(or ,$(empty))", ""},
      {"$(and a,,$(boom))", ""},
      {"$(and a,b)", "b"},
      {"$(foreach v,a b,)", " "},
      {"$(foreach v,,x)", ""},
      {"$(foreach v,a b c,<$(v)>)", "<a> <b> <c>"},
      {"$(v)", "a"},
      {"$(call args,1,2)", "args:1:2:[x]"},
      {"$(call strip, a  b )", "a b"},
      {"$(call rev,a b c)", " c b a"},
      {"$(call  nosuch ,x)", ""},
      {"$(call words)", "0"},
      {"$(call if,,a,b)", "b"},
      {"$(call ,x)", ""},
      {"$(value boom)", "$(error should not expand)"},
      {"$(value nosuch)", ""},
      {"$(flavor boom)-$(flavor v)-$(flavor nosuch)", "recursive-simple-undefined"},
      {"$(origin v)-$(origin nosuch)", "file-undefined"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.text), c.want) << c.text;

  const struct {
    variable_origin origin;
    const char *name;
  } origins[] = {
      {origin_default, "default"},         {origin_environment, "environment"},
      {origin_env_override, "environment override"},
      {origin_command_line, "command line"}, {origin_override, "override"},
      {origin_automatic, "automatic"},
  };
  int i = 0;
  for (const auto &o : origins) {
    // A new name for each row keeps one definition from meeting an earlier one of another origin.
    std::string name = "o_var" + std::to_string(i++);
    set(name.c_str(), "x", 0, o.origin);
    EXPECT_EQ(expand(("$(origin " + name + ")").c_str()), o.name);
  }
}

TEST_F(FunctionTest, InfoWarning) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(expand("a$(info hello, world)b"), "ab");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello, world\n");
  floc here = {"tf", 4};
  reading_file = &here;
  testing::internal::CaptureStderr();
  EXPECT_EQ(expand("$(warning careful)"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tf:4: careful\n");
}

TEST_F(FunctionTest, FatalMessages) {
  set("self", "$(call self)", 1);
  // A text with a line is expanded as read from that line of tundfile; its
  // message is then the whole line the program prints.
  const struct {
    const char *text;
    // Zero stands for no reading position; reading_file is then null.
    unsigned long line;
    // A regular expression searched for in the child's stderr, hence the escaped stars,
    // parentheses and dots.
    const char *want;
  } cases[] = {
      {"$(subst a,b)", 2,
       "tundfile:2: \\*\\*\\* insufficient number of arguments \\(2\\) to function `subst'\\.  "
       "Stop\\."},
      {"$(call subst,a)", 0, "insufficient number of arguments \\(1\\) to function `subst'"},
      {"$(words a b", 1,
       "tundfile:1: \\*\\*\\* unterminated call to function `words': missing `\\)'\\.  Stop\\."},
      {"${words a b)", 0, "unterminated call to function `words': missing `}'"},
      {"$(word 0,a b)", 1,
       "tundfile:1: \\*\\*\\* first argument to `word' function must be greater than 0\\.  "
       "Stop\\."},
      {"$(word x,a)", 0, "non-numeric first argument to `word' function: 'x'"},
      {"$(word 1x,a)", 1,
       "tundfile:1: \\*\\*\\* non-numeric first argument to `word' function: '1x'\\.  Stop\\."},
      {"$(word ,a)", 0, "non-numeric first argument to `word' function: ''"},
      {"$(word -1,a)", 0, "non-numeric first argument to `word' function: '-1'"},
      {"$(wordlist 0,1,a)", 2,
       "tundfile:2: \\*\\*\\* invalid first argument to `wordlist' function: `0'\\.  Stop\\."},
      {"$(wordlist 1,y,a)", 0, "non-numeric second argument to `wordlist' function: 'y'"},
      {"$(wordlist 1, 2x ,a)", 1,
       "tundfile:1: \\*\\*\\* non-numeric second argument to `wordlist' function: ' 2x '\\.  "
       "Stop\\."},
      {"$(error stop, here)", 0, "tund: \\*\\*\\* stop, here.  Stop."},
      {"$(self)", 0, "Recursive variable `self' references itself \\(eventually\\)"},
  };
  for (const auto &c : cases) {
    floc here = {"tundfile", c.line};
    // The assignment happens in the child process, so the parent's reading_file never points at
    // this loop's local. The outer parentheses keep the comma expression a single macro argument.
    EXPECT_EXIT((reading_file = c.line != 0 ? &here : nullptr, expand(c.text)),
                testing::ExitedWithCode(2), c.want)
        << c.text;
  }
}

TEST_F(FunctionTest, PatternOperations) {
  EXPECT_TRUE(pattern_matches("%.c", nullptr, "a.c"));
  EXPECT_TRUE(pattern_matches("a%b", nullptr, "ab"));
  // Prefix and suffix may not share a character: "a%a" needs at least two.
  EXPECT_FALSE(pattern_matches("a%a", nullptr, "a"));
  EXPECT_TRUE(pattern_matches("lit", nullptr, "lit"));
  EXPECT_FALSE(pattern_matches("lit", nullptr, "lit2"));
  EXPECT_TRUE(pattern_matches("\\%x", nullptr, "%x"));
  const char *pat = "x%y";
  // The pointer passed here is to the % itself, whereas patsubst_expand_pat below is given
  // pointers just past it.
  EXPECT_TRUE(pattern_matches(pat, pat + 1, "x123y"));

  // The last three numbers are the length of the search text, the length of the replacement and
  // the whole-word switch. With the switch on, the "a" in "ab" stays.
  EXPECT_EQ(output_of([](char *o) { return subst_expand(o, "a b ab", "a", "X", 1, 1, 1); }),
            "X b ab");
  EXPECT_EQ(output_of([](char *o) { return subst_expand(o, "aaa", "a", "", 1, 0, 0); }), "");
  // The stem of a static pattern: the pattern against a bare %.
  EXPECT_EQ(output_of([](char *o) {
              const char *p = "%.o";
              const char *r = "%";
              return patsubst_expand_pat(o, "foo.o", p, r, p + 1, r + 1);
            }),
            "foo");
}

TEST_F(FunctionTest, Helpers) {
  // Trailing newlines are dropped and inner ones become a blank. A carriage return goes only
  // together with the newline after it.
  const struct {
    const char *in;
    const char *out;
  } folds[] = {
      {"a\nb\n\n", "a b"},
      {"x \n", "x "},
      {"a\r\nb", "a b"},
      {"\n\n", ""},
      {"a\rb", "a\rb"},
  };
  for (const auto &f : folds) {
    char buf[32];
    strcpy(buf, f.in);
    size_t len = strlen(buf);
    fold_newlines(buf, &len);
    EXPECT_EQ(std::string(buf, len), f.out) << f.in;
    EXPECT_EQ(strlen(buf), len);
  }

  char saved_dir[] = "/x";
  char *old = starting_directory;
  // Relative names are resolved against this directory, and ".." at the root stays there: "../.."
  // from /x gives "/".
  starting_directory = saved_dir;
  const struct {
    const char *in;
    const char *out;
  } paths[] = {
      {"/a/./b/../c/", "/a/c"}, {"../..", "/"}, {"y//z", "/x/y/z"},
      {"/", "/"},               {"/..", "/"},   {".", "/x"},
  };
  for (const auto &p : paths) {
    char out[1024];
    ASSERT_NE(abspath(p.in, out), nullptr) << p.in;
    EXPECT_STREQ(out, p.out) << p.in;
  }
  char out[1024];
  EXPECT_EQ(abspath("", out), nullptr);
  // At 1101 characters the name cannot fit the 1024-byte result, so abspath must return null.
  std::string longname = "/" + std::string(1100, 'a');
  EXPECT_EQ(abspath(longname.c_str(), out), nullptr);
  EXPECT_EQ(expand("$(abspath /a/../b c/.)"), "/b /x/c");
  starting_directory = nullptr;
  EXPECT_EQ(abspath("rel", out), nullptr);
  starting_directory = old;

  const char *s = "  a b \n";
  // The end pointer is inclusive: it starts on the last character, and the result runs to e + 1.
  const char *b = s, *e = s + strlen(s) - 1;
  strip_whitespace(&b, &e);
  EXPECT_EQ(std::string(b, e + 1), "a b");
}

#ifndef TUND_FUZZ
// A spawner that answers the shell function without a process: it writes a
// canned output into the pipe and reports the canned status when waited for.
const char *fake_output;
// A raw wait status, with the exit code in the second byte: 127 << 8 means exit code 127.
int fake_status;
pid_t fake_pid;

// The output is written before the call returns, so it must be short enough for the pipe to hold
// while nobody reads.
pid_t fake_spawn(int stdin_fd, int stdout_fd, int stderr_fd, char **argv, char **envp) {
  ssize_t n = write(stdout_fd, fake_output, strlen(fake_output));
  (void)n;
  return fake_pid = 4242;
}

// Reports the one pending child once, then clears fake_pid, so a further call fails with ECHILD as
// a real wait does without children.
pid_t fake_wait(int *status, int options) {
  if (fake_pid == 0) {
    errno = ECHILD;
    return -1;
  }
  *status = fake_status;
  pid_t p = fake_pid;
  fake_pid = 0;
  return p;
}

TEST_F(FunctionTest, ShellThroughTheSpawnSeam) {
  job_ops saved = job_os;
  job_os.spawn = fake_spawn;
  job_os.wait = fake_wait;
  fake_output = "a\nb\n\n";
  fake_status = 0;
  EXPECT_EQ(expand("[$(shell echo x)]"), "[a b]");
  // No shell child may remain recorded once the expansion has returned.
  EXPECT_EQ(shell_function_pid, 0);
  fake_output = "not found\n";
  fake_status = 127 << 8;
  testing::internal::CaptureStderr();
  EXPECT_EQ(expand("[$(shell nosuch)]"), "[]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "not found\n");
  fake_output = "";
  EXPECT_EQ(expand("[$(shell )]"), "[]");
  job_os = saved;
}
#endif

// Arguments nested in one copy of the text are split in that copy for the
// time of each call: every call still sees its own arguments, commas kept
// in a last argument included, and a body expanded once per word finds its
// text as it was.
TEST_F(FunctionTest, NestedArgumentsShareOneCopy) {
  set("v", "$(strip $(if a,$(foreach w,x y,$(or ,<$(w)>) $(if ,b,c,d)),no) )", 1);
  // For each word the or gives `<x>` or `<y>`, and the if with an empty condition gives its whole
  // last argument, "c,d". The second `$(v)` would differ if the first had left its text split.
  EXPECT_EQ(expand("$(v)|$(v)"), "<x> c,d <y> c,d|<x> c,d <y> c,d");
  EXPECT_STREQ(lookup_variable("v", 1)->value,
               "$(strip $(if a,$(foreach w,x y,$(or ,<$(w)>) $(if ,b,c,d)),no) )");
  EXPECT_EQ(expand("$(strip $(and a,$(subst 1,2,a1b),c) $(or ,,$(words $(foreach w,a b c,$(w)))))"),
            "c 3");
  // Deep nesting of both kinds of function.
  std::string text = "deep";
  // Builds 200 layers of each function, with strip outermost.
  for (int i = 0; i < 400; ++i) text = (i % 2 ? "$(strip " : "$(if 1,") + text + ")";
  EXPECT_EQ(expand(text.c_str()), "deep");
}

}  // namespace
