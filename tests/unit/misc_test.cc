#include "misc.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "main.h"
#include "test_support.h"

namespace {

using Misc = TundTest;
using MiscDeathTest = TundTest;

TEST_F(Misc, FindNextToken) {
  const char *p = "  ab\tcd";
  unsigned int len = 0;
  char *t = find_next_token(&p, &len);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(t, len), "ab");
  EXPECT_EQ(*p, '\t');
  const char *blank = " \t ";
  EXPECT_EQ(find_next_token(&blank, nullptr), nullptr);
}

TEST_F(Misc, Concat) {
  EXPECT_STREQ(concat(3, nullptr, nullptr, nullptr), "");
  std::string a(100, 'a'), b(50, 'b');
  EXPECT_EQ(std::string(concat(2, a.c_str(), b.c_str())), a + b);
  EXPECT_STREQ(concat(3, "x", nullptr, "y"), "xy");
}

TEST_F(Misc, AllocationAndCompare) {
  void *p = xmalloc(0);
  EXPECT_NE(p, nullptr);
  free(p);
  char *d = xstrndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  free(d);
  const char *x = "apple", *y = "apricot";
  EXPECT_LT(alpha_compare(&x, &y), 0);
  EXPECT_EQ(alpha_compare(&x, &x), 0);
  EXPECT_EQ(lindex(x, x + 5, 'l'), x + 3);
  EXPECT_EQ(lindex(x, x + 2, 'l'), nullptr);
}

TEST_F(Misc, MessagePrefixes) {
  program = "tund";
  tundlevel = 0;
  testing::internal::CaptureStderr();
  floc none = {nullptr, 7};
  error(&none, "no location");
  floc here = {"tundfile", 3};
  error(&here, "located %d", 1);
  tundlevel = 3;
  error(NILF, "level");
  tundlevel = 0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tund: no location\ntundfile:3: located 1\ntund[3]: level\n");
}

TEST_F(MiscDeathTest, FatalStops) {
  program = "tund";
  floc here = {"tundfile", 9};
  EXPECT_EXIT(fatal(&here, "bad thing"), testing::ExitedWithCode(2),
              "tundfile:9: \\*\\*\\* bad thing.  Stop.");
}

// A message that cannot be written to standard output is a write error at
// exit, even though it bypasses the stream's buffer.
TEST_F(MiscDeathTest, CloseStdoutSeesFailedMessages) {
  program = "tund";
  auto write_to_full = [] {
    if (freopen("/dev/full", "w", stdout) == nullptr) _exit(3);
    message(0, "lost");
    close_stdout();
    _exit(0);
  };
  EXPECT_EXIT(write_to_full(), testing::ExitedWithCode(1), "tund: write error");
}

}  // namespace
