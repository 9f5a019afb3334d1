// The expansion engine: reference forms, recursion, the buffer and the
// failure messages.
#include "test_support.h"
#include "expand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "function.h"
#include "hash.h"
#include "main.h"
#include "read.h"
#include "variable.h"

namespace {

// Tests define global variables through set and read back the expanded text through expand, or
// call the buffer functions directly where a position, a size or a pointer matters. The fatal
// paths run under EXPECT_EXIT, whose statement executes in a child process, so the state of the
// test itself outlives each expected exit.
class ExpandTest : public TundTest {
 protected:
  // With recursive left at 1 the value is stored unexpanded and expanded at each reference. A loc
  // matters only to tests that look for a file and line in a message.
  static void set(const char *name, const char *value, int recursive = 1,
                  const floc *loc = nullptr) {
    define_variable_global(name, strlen(name), value, origin_file, recursive, loc);
  }

  // The engine hands back a heap string that the caller must free, so it is copied before the
  // release.
  static std::string expand(const std::string &text) {
    char *s = allocated_variable_expand(text.c_str());
    std::string r = s;
    free(s);
    return r;
  }
};

TEST_F(ExpandTest, ReferenceForms) {
  set("x", "X");
  set("a:b", "colon");
  set("v", "a.c b.c c.h");
  set("n", "x");
  set("b", "b");
  set("abc", "ABC");
  set("dotc", ".c");
  set("empty", "");
  set("r", "$(x)-${x}");
  // In the suffix form only words that end in the left side change: v is "a.c b.c c.h", so .c=.o
  // gives "a.o b.o c.h". A dollar before a blank consumes the blank too, which turns "[$ ]" into
  // "[]". The first closing brace ends "${x}", so the second one in "${x}}" is plain text.
  struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a$$b", "a$b"},
      {"end$", "end"},
      {"$x${x}$(x)", "XXX"},
      {"[$ ]", "[]"},
      {"$(a:b)", "colon"},
      {"$(v:.c=.o)", "a.o b.o c.h"},
      {"$(v:%.c=%.o)", "a.o b.o c.h"},
      {"$(v:.c=)", "a b c.h"},
      {"$(empty:.c=.o)|$(undefined:.c=.o)", "|"},
      {"$($(n))", "X"},
      {"$(a$(b)c)", "ABC"},
      {"$(v:$(dotc)=.o)", "a.o b.o c.h"},
      {"${x}}", "X}"},
      {"$(r)", "X-X"},
      {"$(undefined)", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.text), c.want) << c.text;
}

TEST_F(ExpandTest, RecursiveAndSimpleValues) {
  set("r", "$(later)");
  set("later", "1");
  EXPECT_EQ(expand("$(r)"), "1");
  set("later", "2");
  EXPECT_EQ(expand("$(r)"), "2");

  // A simple variable may mention its own earlier value.
  set("s", "a", 0);
  // The line is held in a std::string because the parser is given a writable char pointer. The :=
  // form expands its right side at once: $(s) is still "a", so the new value is "a b" and does not
  // refer to itself.
  std::string line = "s := $(s) b";
  try_variable_definition(nullptr, line.data(), origin_file, 0);
  EXPECT_EQ(expand("$(s)"), "a b");
}

TEST_F(ExpandTest, SelfReferenceIsFatal) {
  FreshDeathTests fresh;
  floc loc = {"tf", 7};
  set("loop", "x $(loop)", 1, &loc);
  // The location stored with the definition supplies the "tf:7:" prefix. The pair below is defined
  // without one, so its message begins with the program name instead, and it names `a', the
  // variable that is entered a second time by way of b.
  EXPECT_EXIT(expand("$(loop)"), testing::ExitedWithCode(2),
              "tf:7: \\*\\*\\* Recursive variable `loop' references itself \\(eventually\\)"
              "\\.  Stop\\.");
  set("a", "$(b)");
  set("b", "$(a)");
  EXPECT_EXIT(expand("$(a)"), testing::ExitedWithCode(2),
              "tund: \\*\\*\\* Recursive variable `a' references itself \\(eventually\\)");
}

TEST_F(ExpandTest, RecursionBudgetAllowsNestedUse) {
  FreshDeathTests fresh;
  set("r", "x");
  variable *v = lookup_variable("r", 1);
  // Stands in for an expansion of r already under way. A budget of 1 permits one nested expansion,
  // which uses it up; the next attempt finds 0 and is fatal.
  v->expanding = 1;
  v->recursion_budget = 1;
  char *s = recursively_expand(v);
  EXPECT_STREQ(s, "x");
  free(s);
  EXPECT_EQ(v->recursion_budget, 0u);
  // The outer expansion (simulated above) still holds the variable.
  EXPECT_TRUE(v->expanding);
  EXPECT_EXIT(free(recursively_expand(v)), testing::ExitedWithCode(2),
              "Recursive variable `r' references itself");
  // Ends the simulated outer expansion, so the record is not left marked as in use.
  v->expanding = 0;
}

TEST_F(ExpandTest, UnterminatedReferences) {
  FreshDeathTests fresh;
  floc loc = {"tf", 2};
  // This is where the "tf:2:" prefix of both messages comes from, as the expanded strings carry no
  // location of their own.
  reading_file = &loc;
  EXPECT_EXIT(expand("a $(x"), testing::ExitedWithCode(2),
              "tf:2: \\*\\*\\* unterminated variable reference\\.  Stop\\.");
  // A computed name whose delimiters never balance.
  EXPECT_EXIT(expand("$(a $(b) c"), testing::ExitedWithCode(2),
              "tf:2: \\*\\*\\* unterminated variable reference\\.  Stop\\.");
}

TEST_F(ExpandTest, UndefinedVariableWarning) {
  opts.warn_undefined_variables_flag = 1;
  set("v", "1");
  testing::internal::CaptureStderr();
  // A substitution reference warns under the bare variable name: $(gone:a=b) reports `gone'. The
  // defined v adds its "1" and no warning.
  EXPECT_EQ(expand("$(nope)$(v)$(gone:a=b)"), "1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tund: warning: undefined variable `nope'\n"
            "tund: warning: undefined variable `gone'\n");
  floc loc = {"tf", 9};
  // Once a file is being read, its name and line replace the program name at the head of the
  // warning.
  reading_file = &loc;
  testing::internal::CaptureStderr();
  expand("$(nope)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tf:9: warning: undefined variable `nope'\n");
}

TEST_F(ExpandTest, BufferGrowsAndStartStays) {
  std::string big(300, 'a');
  set("big", big.c_str());
  // The two copies make 600 bytes. The result is compared with variable_buffer after the call
  // because growth may move the buffer, and the returned start has to follow it.
  char *start = variable_expand("$(big)$(big)");
  EXPECT_EQ(std::string(start), big + big);
  EXPECT_EQ(start, variable_buffer);

  // Expanding at an offset returns the start of the new text.
  char *o = initialize_variable_output();
  o = variable_buffer_output(o, "prefix:", 7);
  // The -1 asks for the whole string rather than a counted part. The prefix is then checked
  // through variable_buffer, not through o, since the 300 new bytes may have moved the buffer.
  char *r = variable_expand_string(o, "$(big)", -1);
  EXPECT_EQ(std::string(r), big);
  EXPECT_EQ(std::string(variable_buffer, 7), "prefix:");

  // A megabyte value referenced a few times.
  std::string huge(1 << 20, 'h');
  set("huge", huge.c_str());
  EXPECT_EQ(expand("$(huge)$(huge)").size(), 2u << 20);
}

// Sizes past 4 GiB: the buffer grows to hold the whole text, however far
// the output position and the length reach together.
TEST_F(ExpandTest, BufferGrowthPast4GiB) {
  // Typed as size_t so that multiples such as 4 * gib are computed in that width; in int they
  // would overflow.
  const size_t gib = size_t{1} << 30;
  // Each wanted size is the larger of twice cap and len + 100. For cap 200, a len of 10 gives 400
  // by doubling, while a len of 350 gives 450. With cap 2 GiB + 100 and len 4 GiB + 5, doubling
  // gives 4 GiB + 200, which beats 4 GiB + 105.
  struct {
    size_t cap, len, want;
  } cases[] = {
      {200, 10, 400},
      {200, 350, 450},
      // Two copies of a 2 GiB value, the second written at offset 2 GiB.
      {(size_t)200 << 24, 4 * gib, (size_t)400 << 24},
      {2 * gib + 100, 4 * gib + 5, 4 * gib + 200},
      {2 * gib, 4 * gib, 4 * gib + 100},
      // 26 bytes written 10 bytes before 4 GiB.
      {4 * gib - 4, 4 * gib + 16, 8 * gib - 8},
      {4 * gib - 4, 12 * gib, 12 * gib + 100},
  };
  for (const auto &c : cases) {
    size_t grown = variable_buffer_grown_size(c.cap, c.len);
    EXPECT_EQ(grown, c.want) << c.cap << " " << c.len;
    EXPECT_GE(grown, c.len + 5);
  }
}

TEST_F(ExpandTest, BufferPastAnySizeIsExhaustion) {
  FreshDeathTests fresh;
  // Fixes the name that the anchored patterns below expect at the start of the message.
  program = "tund";
  // Doubling this capacity would wrap to 0.
  EXPECT_EXIT(variable_buffer_grown_size(SIZE_MAX / 2 + 1, 10), testing::ExitedWithCode(2),
              "^tund: \\*\\*\\* virtual memory exhausted\\.  Stop\\.\n$");
  // Here the added 100 is what wraps: SIZE_MAX - 50 + 100 comes out as 49, which would look like a
  // small request.
  EXPECT_EXIT(variable_buffer_grown_size(200, SIZE_MAX - 50), testing::ExitedWithCode(2),
              "virtual memory exhausted");
  // A length that, added to the output position, passes the range of sizes
  // is never copied.
  char *o = initialize_variable_output();
  // Puts the output position at 3, so the two lengths below reach SIZE_MAX and SIZE_MAX - 2.
  // Neither sum wraps by itself, but there is no room left above it for the spare bytes.
  o = variable_buffer_output(o, "abc", 3);
  EXPECT_EXIT(variable_buffer_output(o, "x", SIZE_MAX - 3), testing::ExitedWithCode(2),
              "^tund: \\*\\*\\* virtual memory exhausted\\.  Stop\\.\n$");
  EXPECT_EXIT(variable_buffer_output(o, "x", SIZE_MAX - 5), testing::ExitedWithCode(2),
              "virtual memory exhausted");
  // The exits happened in child processes, so the text written here must still be in place.
  EXPECT_EQ(std::string(variable_buffer, 3), "abc");
}

TEST_F(ExpandTest, FreshBuffersLeaveTheCurrentOneAlone) {
  set("x", "X");
  char *b = variable_expand("keep $(x)");
  // Must expand into a buffer of its own; otherwise "other X" would overwrite the text that b
  // points at.
  char *h = allocated_variable_expand("other $(x)");
  EXPECT_STREQ(h, "other X");
  free(h);
  EXPECT_EQ(variable_buffer, b);
  EXPECT_STREQ(b, "keep X");

  char *saved;
  size_t saved_len;
  // Stores the current buffer and its length in the two locals and puts a new buffer in place. The
  // same pair must go back to restore_variable_buffer, or the text "keep X" would be lost.
  install_variable_buffer(&saved, &saved_len);
  EXPECT_NE(variable_buffer, saved);
  variable_expand("private");
  restore_variable_buffer(saved, saved_len);
  EXPECT_STREQ(variable_buffer, "keep X");

  const char *text = "$(x)tail";
  // The end pointer is exclusive: text + 4 stops just after "$(x)", so "tail" is not expanded. An
  // empty range still yields a heap string that has to be freed.
  char *arg = expand_argument(text, text + 4);
  EXPECT_STREQ(arg, "X");
  free(arg);
  arg = expand_argument(text, text);
  EXPECT_STREQ(arg, "");
  free(arg);
  std::string long_arg(3000, 'q');
  long_arg += "$(x)tail";
  // The end again leaves out the four characters of "tail": 3000 letters and the one-character
  // value of x make 3001.
  arg = expand_argument(long_arg.data(), long_arg.data() + long_arg.size() - 4);
  EXPECT_EQ(strlen(arg), 3001u);
  free(arg);
}

TEST_F(ExpandTest, DeepNesting) {
  // A chain of thousands of recursive variables.
  const int depth = 3000;
  // c0 refers to c1 and so on up to c2999, which refers to c3000. No name repeats, so this depth
  // must not be taken for a self-reference.
  for (int i = 0; i < depth; ++i) {
    std::string name = "c" + std::to_string(i);
    std::string value = "$(c" + std::to_string(i + 1) + ")";
    set(name.c_str(), value.c_str());
  }
  set(("c" + std::to_string(depth)).c_str(), "bottom");
  EXPECT_EQ(expand("$(c0)"), "bottom");

  // Computed names nested a thousand levels deep.
  set("n", "n");
  std::string text = "n";
  // Each round wraps the text in one more reference. Since n expands to "n", the name computed at
  // each level is n again and the result stays "n" at whatever depth.
  for (int i = 0; i < 1000; ++i) text = "$(" + text + ")";
  EXPECT_EQ(expand(text), "n");
}

}  // namespace
