/*
 * Checks how pattern rules are added, replaced, unlinked, converted from suffix rules, measured
 * and printed. The rules sit in one global linked list with head and tail pointers, and the limits
 * sit in globals beside it, so each test starts by emptying both. Tests add rules through a
 * helper, then compare the list, written out as strings, with the expected order. The limits stay
 * at zero until count_implicit_rule_limits runs, which has to happen before the rules are printed.
 */
#include "rule.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <string>
#include <vector>

#include "commands.h"
#include "file.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"

namespace {

std::vector<void *> &kept() {
  static auto *v = new std::vector<void *>;  // never destroyed: stays reachable
  return *v;
}

class RuleTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    // Records stay reachable: the program never frees them either.
    for (rule *r = pattern_rules; r != nullptr; r = r->next) kept().push_back(r);
    // Head and tail must be cleared together, and only after the loop above has saved the records,
    // since the list is the way to reach them.
    pattern_rules = last_pattern_rule = nullptr;
    num_pattern_rules = max_pattern_targets = max_pattern_deps = 0;
    max_pattern_dep_length = maxsuffix = 0;
    fresh_files_table();
    suffix_file = nullptr;
  }
};

// Only the text is set; the rest of the record is zero, and such recipes print as built-in. The
// record is kept here because a rejected duplicate rule leaves no list entry pointing to it.
commands *recipe(const char *text) {
  commands *c = (commands *)xcalloc(sizeof(commands));
  kept().push_back(c);
  c->text = xstrdup(text);
  return c;
}

// Fills in name and leaves file unset, unlike the suffix list built further down. An empty list
// gives a null chain, meaning a rule without prerequisites.
dep *deps_of(std::initializer_list<const char *> names) {
  dep *first = nullptr, **tail = &first;
  for (const char *n : names) {
    dep *d = alloc_dep();
    d->name = strcache_add(n);
    *tail = d;
    tail = &d->next;
  }
  return first;
}

// Adds a rule the way the reader does; returns whether it was added.
int add(std::initializer_list<const char *> targets, std::initializer_list<const char *> deps,
        commands *cmds, int terminal, int override) {
  unsigned int n = (unsigned int)targets.size();
  const char **names, **percents;
  pattern_rule_targets(targets, &names, &percents);
  // A new rule goes to the end of the list, so a changed tail means it was added, and an unchanged
  // one means it was dropped as a duplicate.
  rule *before = last_pattern_rule;
  create_pattern_rule(names, percents, n, terminal, deps_of(deps), cmds, override);
  return last_pattern_rule != before;
}

// The list as "targets:deps" strings, e.g. "%.o:%.c".
std::vector<std::string> listing() {
  std::vector<std::string> out;
  for (rule *r = pattern_rules; r != nullptr; r = r->next) {
    std::string s;
    for (unsigned int i = 0; i < r->num; ++i) s += (i ? " " : "") + std::string(r->targets[i]);
    // Two colons mark a terminal rule: target % with prerequisite %,v is written as %::%,v.
    s += r->terminal ? "::" : ":";
    for (dep *d = r->deps; d != nullptr; d = d->next) s += (d == r->deps ? "" : " ") + std::string(dep_name(d));
    out.push_back(s);
  }
  return out;
}

TEST_F(RuleTest, CreateComputesLengthsAndSuffixes) {
  add({"lib%.a", "%.h"}, {"%.c"}, recipe("x"), 1, 1);
  rule *r = pattern_rules;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num, 2u);
  // The length covers the whole pattern, six characters for lib%.a, while the suffix starts just
  // after the percent sign.
  EXPECT_EQ(r->lens[0], 6u);
  EXPECT_STREQ(r->suffixes[0], ".a");
  EXPECT_STREQ(r->suffixes[1], ".h");
  EXPECT_EQ(r->terminal, 1);
  EXPECT_EQ(last_pattern_rule, r);
}

// A rule keeps every one of its targets, however many there are.
TEST_F(RuleTest, ManyTargets) {
  // More than 16 bits can hold: a count kept in such a field would wrap to 4464 and fail the
  // checks below.
  const size_t n = 70000;
  const char **names = (const char **)xmalloc(n * sizeof(const char *));
  const char **percents = (const char **)xmalloc(n * sizeof(const char *));
  for (size_t i = 0; i < n; ++i) {
    names[i] = strcache_add(("%.many" + std::to_string(i)).c_str());
    // The percent sign is the first character of each name, so both pointers are equal.
    percents[i] = names[i];
  }
  create_pattern_rule(names, percents, n, 0, deps_of({"%.c"}), recipe("x"), 1);
  rule *r = pattern_rules;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num, n);
  EXPECT_EQ(r->lens[n - 1], strlen("%.many69999"));
  EXPECT_STREQ(r->suffixes[n - 1], ".many69999");
  count_implicit_rule_limits();
  EXPECT_EQ(max_pattern_targets, n);
}

TEST_F(RuleTest, DuplicateHandlingByOverride) {
  struct Case {
    // Passed to create_pattern_rule and also the expected result of add: 1 means the new rule went
    // in, 0 means it was dropped.
    int override;
    std::vector<std::string> expected;
    const char *recipe_of_last;
  } cases[] = {
      // A rule-file redefinition moves the rule to the end with its recipe.
      {1, {"%.o:%.s", "%.x:%.c", "%.o:%.c"}, "new"},
      // A built-in or converted duplicate is dropped.
      {0, {"%.o:%.c", "%.o:%.s", "%.x:%.c"}, "old-x"},
  };
  for (const Case &c : cases) {
    // Both cases run in one test, so the list has to be emptied again before each.
    SetUp();
    add({"%.o"}, {"%.c"}, recipe("old"), 0, 1);
    add({"%.o"}, {"%.s"}, recipe("old-s"), 0, 1);
    add({"%.x"}, {"%.c"}, recipe("old-x"), 0, 1);
    EXPECT_EQ(add({"%.o"}, {"%.c"}, recipe("new"), 0, c.override), c.override);
    EXPECT_EQ(listing(), c.expected) << "override " << c.override;
    EXPECT_STREQ(last_pattern_rule->cmds->text, c.recipe_of_last);
  }
}

// A rule is a duplicate only if its prerequisites match as well as its targets. An extra
// prerequisite, or none at all, makes a different rule.
TEST_F(RuleTest, DifferentPrerequisitesAreNoDuplicate) {
  add({"%.o"}, {"%.c"}, recipe("a"), 0, 0);
  EXPECT_TRUE(add({"%.o"}, {"%.c", "%.h"}, recipe("b"), 0, 0));
  EXPECT_TRUE(add({"%.o"}, {}, recipe("c"), 0, 0));
  EXPECT_TRUE(add({"%.d", "%.e"}, {"%.c"}, recipe("d"), 0, 0));
  // %.d is not every target of the rule above.
  EXPECT_TRUE(add({"%.d"}, {"%.c"}, recipe("e"), 0, 0));
  // %.o is every target of the first rule.
  EXPECT_FALSE(add({"%.x", "%.o"}, {"%.c"}, recipe("f"), 0, 0));
  // Six rules were offered and the last was refused.
  EXPECT_EQ(listing().size(), 5u);
}

TEST_F(RuleTest, FreeruleRelinksFirstMiddleLast) {
  add({"%.a"}, {}, nullptr, 0, 0);
  add({"%.b"}, {}, nullptr, 0, 0);
  add({"%.c"}, {}, nullptr, 0, 0);
  add({"%.d"}, {}, nullptr, 0, 0);
  rule *a = pattern_rules, *b = a->next, *c = b->next, *d = c->next;
  // The second argument is the rule just before the one removed. With c gone, b comes before d, so
  // it is passed again; removing d must also move the tail back to b.
  freerule(c, b);
  EXPECT_EQ(b->next, d);
  freerule(d, b);
  EXPECT_EQ(last_pattern_rule, b);
  EXPECT_EQ(b->next, nullptr);
  // Null says that the rule is the head, so the head pointer moves on to b.
  freerule(a, nullptr);
  EXPECT_EQ(pattern_rules, b);
  EXPECT_EQ(listing(), std::vector<std::string>{"%.b:"});
}

TEST_F(RuleTest, FreeruleOfFirstWithPreviousIsBroken) {
  add({"%.a"}, {}, nullptr, 0, 0);
  add({"%.b"}, {}, nullptr, 0, 0);
  // The first rule has no predecessor, so naming one breaks the precondition and the process is
  // expected to die. The empty pattern accepts whatever it prints.
  EXPECT_DEATH(freerule(pattern_rules, last_pattern_rule), "");
}

// Declares suffixes as .SUFFIXES prerequisites and gives suffix rules recipes.
void suffixes(std::initializer_list<const char *> list,
              std::initializer_list<const char *> with_recipes) {
  suffix_file = enter_file(strcache_add(".SUFFIXES"));
  // The old prerequisite chain is saved before the pointer is cleared, so it stays reachable.
  kept().push_back(suffix_file->deps);
  suffix_file->deps = nullptr;
  dep **tail = &suffix_file->deps;
  for (const char *s : list) {
    dep *d = alloc_dep();
    d->file = enter_file(strcache_add(s));
    *tail = d;
    tail = &d->next;
  }
  // Each recipe's text is the name of its suffix rule, which lets a test tell from a converted
  // rule where its recipe came from.
  for (const char *r : with_recipes) enter_file(strcache_add(r))->cmds = recipe(r);
}

TEST_F(RuleTest, ConvertSingleAndDoubleSuffixRules) {
  suffixes({".c7", ".o7"}, {".c7", ".c7.o7"});
  convert_to_pattern();
  EXPECT_EQ(maxsuffix, 3u);
  // Each suffix first gives a rule with no prerequisites or recipe. A recipe on .c7 alone adds
  // %:%.c7, and one on .c7.o7 adds %.o7:%.c7, both placed before the next suffix's rules.
  EXPECT_EQ(listing(), (std::vector<std::string>{"%.c7:", "%:%.c7", "%.o7:%.c7", "%.o7:"}));
  rule *r = pattern_rules->next;
  EXPECT_STREQ(r->cmds->text, ".c7");
  EXPECT_STREQ(r->next->cmds->text, ".c7.o7");
  EXPECT_EQ(pattern_rules->cmds, nullptr);
}

TEST_F(RuleTest, ConvertArchiveSuffixGivesMemberRule) {
  suffixes({".a", ".c8"}, {".c8.a"});
  convert_to_pattern();
  // One recipe on .c8.a yields two rules: the archive member form (%.o) and the plain %.a. The
  // member's suffix is the text after the percent sign, closing parenthesis included.
  EXPECT_EQ(listing(), (std::vector<std::string>{"%.a:", "%.c8:", "(%.o):%.c8", "%.a:%.c8"}));
  rule *member = pattern_rules->next->next;
  EXPECT_STREQ(member->suffixes[0], ".o)");
}

TEST_F(RuleTest, ConvertedRuleLosesToWrittenPatternRule) {
  add({"%.o9"}, {"%.c9"}, recipe("written"), 0, 1);
  suffixes({".c9", ".o9"}, {".c9.o9"});
  convert_to_pattern();
  // The converted .c9.o9 would repeat the written rule, so it is dropped, and the written one
  // keeps its place and recipe.
  EXPECT_EQ(listing(), (std::vector<std::string>{"%.o9:%.c9", "%.c9:", "%.o9:"}));
  EXPECT_STREQ(pattern_rules->cmds->text, "written");
}

TEST_F(RuleTest, CountLimitsAndMissingDirectories) {
  add({"%.o", "%.d", "%.e"}, {"%.c"}, recipe("x"), 0, 1);
  add({"%.x"}, {"no-such-dir-here/%.c", "/%.c", "%.h", "no-such-dir-here/fixed"}, recipe("y"), 0, 1);
  count_implicit_rule_limits();
  EXPECT_EQ(num_pattern_rules, 2u);
  EXPECT_EQ(max_pattern_targets, 3u);
  EXPECT_EQ(max_pattern_deps, 4u);
  // Fixed names count too: this one has 22 characters, against 20 for the pattern in the same
  // directory.
  EXPECT_EQ(max_pattern_dep_length, strlen("no-such-dir-here/fixed"));
  dep *d = last_pattern_rule->deps;
  std::vector<int> outcomes;
  for (; d != nullptr; d = d->next) outcomes.push_back(d->outcome);
  // Only the first prerequisite is marked, as a pattern in a directory that does not exist. The
  // root directory exists, %.h names no directory, and the last has no percent sign.
  EXPECT_EQ(outcomes, (std::vector<int>{1, 0, 0, 0}));
}

TEST_F(RuleTest, PrintRuleDataBase) {
  add({"%.tab.c", "%.tab.h"}, {"%.y"}, recipe("yacc $<"), 0, 1);
  add({"%"}, {"%,v"}, nullptr, 1, 1);
  add({"%.o"}, {"%.c"}, nullptr, 0, 1);
  // Printing compares this count with the list and exits on a mismatch, so it must be brought up
  // to date first.
  count_implicit_rule_limits();
  testing::internal::CaptureStdout();
  print_rule_data_base();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("\n# Implicit Rules\n"
                             "\n%.tab.c %.tab.h: %.y\n"
                             "#  recipe to execute (built-in):\n") +
                     cmd_prefix +
                     "yacc $<\n"
                     "\n%:: %,v\n"
                     "\n%.o: %.c\n"
                     "\n# 3 implicit rules, 1 (33.3%) terminal.\n");
}

TEST_F(RuleTest, PrintWithoutRulesAndWrongCount) {
  testing::internal::CaptureStdout();
  print_rule_data_base();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n# Implicit Rules\n\n# No implicit rules.\n");
  add({"%.o"}, {"%.c"}, nullptr, 0, 1);
  // Set by hand to disagree with the one rule in the list, so printing must end with status 2.
  num_pattern_rules = 5;
  EXPECT_EXIT(print_rule_data_base(), testing::ExitedWithCode(2),
              "BUG: num_pattern_rules is wrong!  5 != 1");
}

}  // namespace
