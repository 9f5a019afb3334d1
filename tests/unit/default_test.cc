/*
 * Checks the built-in variables, suffix list, suffix rules and pattern rules. Each group is first
 * installed with its switch turned off, which must add nothing, and then with it on. The fixture
 * empties the global rule list and file table before each test, since the exact counts expected
 * here would be wrong with entries left from another test. Two tests install a recipe of their own
 * first and check that the built-in ones don't replace it.
 */
#include "default.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file.h"
#include "main.h"
#include "rule.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

// Holds the rules of earlier tests, which the fixture unlinks without freeing, so that a leak
// checker still finds them reachable.
std::vector<void *> &kept() {
  static auto *v = new std::vector<void *>;  // never destroyed: stays reachable
  return *v;
}

// Each test starts with no rules, no files and no variables.
class DefaultTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    for (rule *r = pattern_rules; r != nullptr; r = r->next) kept().push_back(r);
    // Head and tail are cleared together; a tail left behind would still point into the dropped
    // list.
    pattern_rules = last_pattern_rule = nullptr;
    fresh_files_table();
    suffix_file = nullptr;
  }
};

std::string value_of(const char *name) {
  variable *v = lookup_variable(name, (unsigned int)strlen(name));
  // Keeps a variable that isn't defined apart from one defined as empty, such as COFLAGS.
  return v == nullptr ? "<undefined>" : v->value;
}

TEST_F(DefaultTest, VariablesAreRecursiveDefaults) {
  opts.no_builtin_variables_flag = 1;
  unsigned long before = global_variable_set.table.item_count;
  define_default_variables();
  // With the switch off not even an empty variable may be added, so the table's count must stand
  // still.
  EXPECT_EQ(global_variable_set.table.item_count, before);

  opts.no_builtin_variables_flag = 0;
  define_default_variables();
  struct Case {
    const char *name, *value;
  } cases[] = {
      {"CC", "cc"},
      {"CXX", "g++"},
      {"COFLAGS", ""},
      {"CHECKOUT,v", "+$(if $(wildcard $@),,$(CO) $(COFLAGS) $< $@)"},
      {"COMPILE.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c"},
      {"LINK.S", "$(CC) $(ASFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_MACH)"},
      {"OUTPUT_OPTION", "-o $@"},
      {".LIBPATTERNS", "lib%.so lib%.a"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(value_of(c.name), c.value) << c.name;
    variable *v = lookup_variable(c.name, (unsigned int)strlen(c.name));
    ASSERT_NE(v, nullptr);
    // A recursive value keeps its references unexpanded, so CC set later still takes effect in
    // COMPILE.c.
    EXPECT_TRUE(v->recursive) << c.name;
    EXPECT_EQ(v->origin, origin_default) << c.name;
  }
  // An exact count: adding or removing a built-in variable means changing this number too.
  EXPECT_EQ(global_variable_set.table.item_count - before, 62u);
}

TEST_F(DefaultTest, SuffixListAndItsVariable) {
  opts.no_builtin_rules_flag = 1;
  set_default_suffixes();
  // Even without built-in rules the .SUFFIXES file exists, with an empty list, and SUFFIXES is
  // defined as empty.
  EXPECT_EQ(suffix_file, lookup_file(".SUFFIXES"));
  EXPECT_EQ(suffix_file->deps, nullptr);
  EXPECT_EQ(value_of("SUFFIXES"), "");

  opts.no_builtin_rules_flag = 0;
  set_default_suffixes();
  std::string joined;
  unsigned int n = 0;
  for (dep *d = suffix_file->deps; d != nullptr; d = d->next, ++n) {
    joined += (n ? " " : "") + std::string(dep_name(d));
    EXPECT_NE(d->file, nullptr);
  }
  EXPECT_EQ(n, 32u);
  // The variable must spell out the same suffixes in the same order as the prerequisite list.
  EXPECT_EQ(joined, value_of("SUFFIXES"));
  EXPECT_EQ(joined.substr(0, 15), ".out .a .ln .o ");
  EXPECT_EQ(joined.substr(joined.size() - 17), ".web .sh .elc .el");
  variable *v = lookup_variable("SUFFIXES", 8);
  EXPECT_FALSE(v->recursive);
}

TEST_F(DefaultTest, SuffixRulesKeepRecipesGivenFirst) {
  opts.no_builtin_rules_flag = 1;
  unsigned long before = files.item_count;
  install_default_suffix_rules();
  EXPECT_EQ(files.item_count, before);

  opts.no_builtin_rules_flag = 0;
  // The recipe is attached before the built-in rules are installed, so the install meets a target
  // that already has one and must leave it.
  file *mine = enter_file(strcache_add(".r.f"));
  commands *own = (commands *)xcalloc(sizeof(commands));
  own->text = xstrdup("mine");
  mine->cmds = own;
  install_default_suffix_rules();
  EXPECT_EQ(mine->cmds, own);
  file *sh = lookup_file(".sh");
  ASSERT_NE(sh, nullptr);
  ASSERT_NE(sh->cmds, nullptr);
  EXPECT_STREQ(sh->cmds->text, "cat $< >$@ \n chmod a+x $@");
  // A null file name marks a recipe that was read from no file. The null lines below show that its
  // text hasn't been split yet.
  EXPECT_EQ(sh->cmds->location.filenm, nullptr);
  EXPECT_EQ(sh->cmds->lines, nullptr);
  EXPECT_STREQ(lookup_file(".c.o")->cmds->text, "$(COMPILE.c) $(OUTPUT_OPTION) $<");
}

TEST_F(DefaultTest, WholeBuiltInRuleSet) {
  opts.no_builtin_rules_flag = 1;
  install_default_implicit_rules();
  EXPECT_EQ(pattern_rules, nullptr);
  opts.no_builtin_rules_flag = 0;

  set_default_suffixes();
  install_default_suffix_rules();
  // Turns the suffix rules into pattern rules, so both the suffix list and those rules must be in
  // place by now.
  convert_to_pattern();
  install_default_implicit_rules();
  // Computes the totals checked below, so it has to follow the last install. The parts add up as
  // 32+14+28+4+5 = 83.
  count_implicit_rule_limits();

  // 32 suffix-only rules, 14 single-suffix and 28 double-suffix rules (.lm
  // is no known suffix), 4 pattern rules and 5 terminal ones.
  EXPECT_EQ(num_pattern_rules, 83u);
  EXPECT_EQ(maxsuffix, 5u);  // .info
  unsigned int terminal = 0;
  rule *c_to_o = nullptr, *checkout = nullptr;
  for (rule *r = pattern_rules; r != nullptr; r = r->next) {
    terminal += r->terminal;
    if (streq(r->targets[0], "%.o") && r->deps && streq(dep_name(r->deps), "%.c")) c_to_o = r;
    if (streq(r->targets[0], "%") && r->deps && streq(dep_name(r->deps), "RCS/%,v")) checkout = r;
  }
  EXPECT_EQ(terminal, 5u);
  ASSERT_NE(c_to_o, nullptr);
  EXPECT_STREQ(c_to_o->cmds->text, "$(COMPILE.c) $(OUTPUT_OPTION) $<");
  ASSERT_NE(checkout, nullptr);
  EXPECT_TRUE(checkout->terminal);
  EXPECT_STREQ(checkout->cmds->text, "$(CHECKOUT,v)");
  EXPECT_EQ(checkout->cmds->location.filenm, nullptr);
  // The final entry of the list is the last of the terminal rules, so a change in install order
  // shows here.
  EXPECT_STREQ(last_pattern_rule->targets[0], "%");
  EXPECT_STREQ(dep_name(last_pattern_rule->deps), "SCCS/s.%");
}

TEST_F(DefaultTest, WrittenRuleBeatsBuiltIn) {
  const char **names = (const char **)xmalloc(sizeof(const char *));
  const char **percents = (const char **)xmalloc(sizeof(const char *));
  names[0] = strcache_add("%.out");
  // Points at the % inside the target name; in %.out that is the first character, so both pointers
  // are equal.
  percents[0] = names[0];
  dep *d = alloc_dep();
  d->name = strcache_add("%");
  commands *own = (commands *)xcalloc(sizeof(commands));
  own->text = xstrdup("mine");
  create_pattern_rule(names, percents, 1, 0, d, own, 1);
  install_default_implicit_rules();
  unsigned int n = 0;
  for (rule *r = pattern_rules; r != nullptr; r = r->next)
    if (streq(r->targets[0], "%.out")) {
      ++n;
      EXPECT_EQ(r->cmds, own);
    }
  // One rule for %.out means that the built-in one was neither added beside the written rule nor
  // put in its place.
  EXPECT_EQ(n, 1u);
  // The written rule also keeps its place at the head of the list.
  EXPECT_EQ(pattern_rules->cmds, own);
}

}  // namespace
