// Recipe splitting and line flags.
#include "commands.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job.h"

namespace {

struct Line {
  std::string text;
  int flags;
  bool operator==(const Line &o) const { return text == o.text && flags == o.flags; }
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << "{\"" << l.text << "\", " << l.flags << "}";
}

std::vector<Line> chop(const char *text, int *any_recursive = nullptr) {
  commands c = {};
  c.text = strdup(text);
  chop_commands(&c);
  std::vector<Line> out;
  for (unsigned int i = 0; i < c.line_count; ++i)
    out.push_back({c.lines[i], c.line_flags[i]});
  if (any_recursive != nullptr)
    *any_recursive = c.any_recursive;
  char **lines = c.lines;
  chop_commands(&c);  // a second call changes nothing
  EXPECT_EQ(lines, c.lines);
  for (unsigned int i = 0; i < c.line_count; ++i)
    free(c.lines[i]);
  free(c.lines);
  free(c.line_flags);
  free(c.text);
  return out;
}

const int R = COMMANDS_RECURSE, S = COMMANDS_SILENT, N = COMMANDS_NOERROR;

TEST(ChopCommands, LinesAndFlags) {
  const struct {
    const char *text;
    std::vector<Line> want;
  } cases[] = {
      {"echo a\necho b\n", {{"echo a", 0}, {"echo b", 0}}},
      {"echo a\n\necho b", {{"echo a", 0}, {"", 0}, {"echo b", 0}}},
      {"@-echo a", {{"@-echo a", S | N}}},
      {" - @ echo a", {{" - @ echo a", S | N}}},
      {"+echo a", {{"+echo a", R}}},
      {"@cd sub && $(TUND) all", {{"@cd sub && $(TUND) all", S | R}}},
      {"${TUND} -C x", {{"${TUND} -C x", R}}},
      {"$TUND all", {{"$TUND all", 0}}},
      {"echo a \\\necho b", {{"echo a \\\necho b", 0}}},
      {"echo a \\\\\necho b", {{"echo a \\\\", 0}, {"echo b", 0}}},
      {"echo x-@+", {{"echo x-@+", 0}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(chop(c.text), c.want) << c.text;
}

TEST(ChopCommands, AnyRecursiveAndNull) {
  int any = -1;
  chop("echo a\n+echo b", &any);
  EXPECT_EQ(any, 1);
  chop("echo a\n@echo b", &any);
  EXPECT_EQ(any, 0);
  chop_commands(nullptr);
}

TEST(ChopCommands, OneShellIsOneLine) {
  one_shell = 1;
  EXPECT_EQ(chop("@echo a\necho b\necho c\n"), (std::vector<Line>{{"@echo a\necho b\necho c", S}}));
  one_shell = 0;
}

}  // namespace
