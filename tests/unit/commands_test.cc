// Recipe splitting and line flags.
#include "test_support.h"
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
  // Lets EXPECT_EQ compare whole vectors of lines; the operator below prints them when a
  // comparison fails.
  bool operator==(const Line &o) const { return text == o.text && flags == o.flags; }
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << "{\"" << l.text << "\", " << l.flags << "}";
}

// Splits a copy of text, takes the lines and flags out, and frees everything that the split
// allocated, so that callers hold plain values.
std::vector<Line> chop(const char *text, int *any_recursive = nullptr) {
  commands c = {};
  c.text = strdup(text);
  chop_commands(&c);
  std::vector<Line> out;
  for (unsigned int i = 0; i < c.line_count; ++i)
    out.push_back({c.lines[i], c.line_flags[i]});
  if (any_recursive != nullptr)
    *any_recursive = c.any_recursive;
  // The array's address is kept to show that the second call leaves the existing split in place. A
  // new split would leak the first one and give another address.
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

const int R = COMMANDS_RECURSE, S = COMMANDS_SILENT, N = COMMANDS_NOERROR, T = COMMANDS_TUND;

using ChopCommands = TundTest;

TEST_F(ChopCommands, LinesAndFlags) {
  const struct {
    const char *text;
    std::vector<Line> want;
  } cases[] = {
      {"echo a\necho b\n", {{"echo a", 0}, {"echo b", 0}}},
      {"echo a\n\necho b", {{"echo a", 0}, {"", 0}, {"echo b", 0}}},
      {"@-echo a", {{"@-echo a", S | N}}},
      {" - @ echo a", {{" - @ echo a", S | N}}},
      {"+echo a", {{"+echo a", R}}},
      {"@cd sub && $(TUND) all", {{"@cd sub && $(TUND) all", S | R | T}}},
      {"${TUND} -C x", {{"${TUND} -C x", R | T}}},
      {"+$(TUND) -C x", {{"+$(TUND) -C x", R | T}}},
      {"$TUND all", {{"$TUND all", 0}}},
      {"echo a \\\necho b", {{"echo a \\\necho b", 0}}},
      {"echo a \\\\\necho b", {{"echo a \\\\", 0}, {"echo b", 0}}},
      {"echo x-@+", {{"echo x-@+", 0}}},
  };
  // Flag characters count just at the start of a line, with blanks allowed around them, so x-@+
  // sets nothing. $(TUND) and ${TUND} set both the recursive flag and their own, while $TUND sets
  // neither. One backslash before a newline joins the lines; two end the line. An empty line is
  // kept, but a final newline doesn't add one.
  for (const auto &c : cases)
    EXPECT_EQ(chop(c.text), c.want) << c.text;
}

TEST_F(ChopCommands, AnyRecursiveAndNull) {
  int any = -1;
  chop("echo a\n+echo b", &any);
  EXPECT_EQ(any, 1);
  chop("echo a\n@echo b", &any);
  EXPECT_EQ(any, 0);
  // A null recipe must be accepted without effect.
  chop_commands(nullptr);
}

TEST_F(ChopCommands, ManyLines) {
  std::string text;
  // 100000 lines are more than a 16-bit counter could hold.
  for (int i = 0; i < 100000; ++i) text += "echo " + std::to_string(i) + "\n";
  std::vector<Line> lines = chop(text.c_str());
  ASSERT_EQ(lines.size(), 100000u);
  EXPECT_EQ(lines[0].text, "echo 0");
  EXPECT_EQ(lines[99999].text, "echo 99999");
}

// The dump writes each recipe line whole after the recipe prefix.
TEST_F(ChopCommands, PrintCommands) {
  commands c = {};
  c.location = floc{"tf", 3};
  // The 5000 characters show that a long line isn't cut, the empty line prints as a bare prefix,
  // and the last line gets its newline although the text has none.
  std::string text = "echo a\n" + std::string(5000, 'x') + "\n\nlast";
  c.text = text.data();
  cmd_prefix = '>';
  testing::internal::CaptureStdout();
  print_commands(&c);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "#  recipe to execute (from `tf', line 3):\n>echo a\n>" + std::string(5000, 'x') +
                     "\n>\n>last\n");
}

TEST_F(ChopCommands, UnchopSplitsAgain) {
  commands c = {};
  c.text = strdup("echo a\n@echo b");
  chop_commands(&c);
  ASSERT_EQ(c.line_count, 2u);
  // Releases the lines and flags but keeps the text, which is what lets the same record be split
  // again below.
  unchop_commands(&c);
  EXPECT_EQ(c.lines, nullptr);
  EXPECT_EQ(c.line_flags, nullptr);
  EXPECT_EQ(c.line_count, 0u);
  unchop_commands(&c);  // nothing to release
  // Under .ONESHELL the same text is one line.
  one_shell = 1;
  chop_commands(&c);
  // Reset before the ASSERT, which would leave the function on failure and pass the mode on to
  // later tests.
  one_shell = 0;
  ASSERT_EQ(c.line_count, 1u);
  EXPECT_STREQ(c.lines[0], "echo a\n@echo b");
  // Just the start of the whole text is looked at for flags, so the @ on the second line counts
  // for nothing.
  EXPECT_EQ(c.line_flags[0], 0);
  unchop_commands(&c);
  free(c.text);
}

TEST_F(ChopCommands, OneShellIsOneLine) {
  one_shell = 1;
  EXPECT_EQ(chop("@echo a\necho b\necho c\n"), (std::vector<Line>{{"@echo a\necho b\necho c", S}}));
  one_shell = 0;
}

}  // namespace

// Automatic variables, computed over real file records.
#include "file.h"
#include "function.h"
#include "hash.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"


namespace {

class AutoVars : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    fresh_files_table();
    // The stem in $* comes from this list: with .c and .o known, o.c gives o and lib.a(x.o) gives
    // x, while prog has no such suffix and gives an empty stem.
    suffix_file = enter_file(strcache_add(".SUFFIXES"));
    suffix_file->deps = nullptr;
    add_dep(suffix_file, ".c");
    add_dep(suffix_file, ".o");
    default_file = nullptr;
  }
  // Appends a prerequisite; returns it.
  dep *add_dep(file *f, const char *name, bool order_only = false) {
    dep *d = alloc_dep();
    d->file = enter_file(strcache_add(name));
    d->order_only = order_only;
    // Walking the links rather than the nodes makes the empty list no special case. Appending
    // keeps the order of the calls, which the expected values depend on.
    dep **p = &f->deps;
    while (*p != nullptr)
      p = &(*p)->next;
    *p = d;
    return d;
  }
  std::string var(file *f, const char *name) {
    // Looks in the target's own set alone, so a value defined elsewhere can't hide a missing one.
    // An undefined variable also stays distinct from an empty one.
    variable *v = lookup_variable_in_set(name, strlen(name), f->variables->set);
    return v == nullptr ? "<undefined>" : v->value;
  }
  file *target(const char *name) {
    file *f = enter_file(strcache_add(name));
    // Needed before var() or set_file_variables(), which work on the target's variable set.
    initialize_file_variables(f, 0);
    return f;
  }
};

TEST_F(AutoVars, ListsAndDuplicates) {
  file *f = target("prog");
  dep *a1 = add_dep(f, "a");
  add_dep(f, "b")->outcome = 1;
  add_dep(f, "a");
  add_dep(f, "c", true);
  // Named both ways, a counts as a normal prerequisite: it stays out of $| and its order-only mark
  // is cleared.
  dep *a4 = add_dep(f, "a", true);
  set_file_variables(f);
  EXPECT_EQ(var(f, "@"), "prog");
  EXPECT_EQ(var(f, "<"), "a");
  EXPECT_EQ(var(f, "+"), "a b a");
  EXPECT_EQ(var(f, "^"), "a b");
  EXPECT_EQ(var(f, "?"), "b");
  EXPECT_EQ(var(f, "|"), "c");
  EXPECT_EQ(var(f, "%"), "");
  EXPECT_EQ(var(f, "*"), "");
  EXPECT_FALSE(a1->order_only);
  EXPECT_FALSE(a4->order_only);

  // With this flag $? lists the normal prerequisites whether changed or not, still without
  // repeats. The second call must replace the value b from the first.
  opts.always_tund_flag = 1;
  set_file_variables(f);
  EXPECT_EQ(var(f, "?"), "a b");
}

TEST_F(AutoVars, ArchiveMemberAndSuffixStem) {
  file *f = target("lib.a(x.o)");
  add_dep(f, "x.c");
  add_dep(f, "lib.a(y.o)");
  set_file_variables(f);
  EXPECT_EQ(var(f, "@"), "lib.a");
  EXPECT_EQ(var(f, "%"), "x.o");
  EXPECT_EQ(var(f, "*"), "x");
  // A prerequisite that is an archive member appears by its member name.
  EXPECT_EQ(var(f, "^"), "x.c y.o");
}

TEST_F(AutoVars, OnlyOrderOnlyAndManyPrerequisites) {
  file *f = target("o.c");
  add_dep(f, "dir", true);
  set_file_variables(f);
  EXPECT_EQ(var(f, "<"), "");
  EXPECT_EQ(var(f, "|"), "dir");
  EXPECT_EQ(var(f, "*"), "o");

  // Enough prerequisites for the hashed duplicate filter.
  file *g = target("big");
  std::string want_plus, want_caret;
  for (int i = 0; i < 40; ++i) {
    // i % 25 gives p0 to p24 and then p0 to p14 again, so $+ holds 40 names and $^ the first 25.
    std::string n = "p" + std::to_string(i % 25);
    add_dep(g, n.c_str());
    want_plus += (i ? " " : "") + n;
    if (i < 25)
      want_caret += (i ? " " : "") + n;
  }
  // p3 is already a normal prerequisite, so only q may reach $|.
  add_dep(g, "p3", true);
  add_dep(g, "q", true);
  set_file_variables(g);
  EXPECT_EQ(var(g, "+"), want_plus);
  EXPECT_EQ(var(g, "^"), want_caret);
  EXPECT_EQ(var(g, "|"), "q");
}

}  // namespace
