/*
 * Drives the search for implicit rules with hand-made pattern rules and file records, then
 * inspects the target's dependencies, stem, recipe and flags. A test adds rules with rule_of,
 * declares names with known so that they count as existing, and then calls pattern_search or
 * try_implicit_rule. The rule list and the files table are globals, which SetUp empties, so loops
 * over cases call it again for each row. The last part checks how prerequisite text is split into
 * words and how it is expanded a second time.
 */
#include "implicit.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "dir.h"
#include "file.h"
#include "main.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"

namespace {

// Records parked here count as reachable for a leak checker even after the global lists that held
// them are reset.
std::vector<void *> &kept() {
  static auto *v = new std::vector<void *>;  // never destroyed: stays reachable
  return *v;
}

// Runs every search in a fresh empty directory, so nothing exists on disk
// unless a test says so; existence then comes from file records.
class ImplicitTest : public TundTest {
 protected:
  // Tests also call this between the rows of a table. The scratch directory is entered once per
  // fixture object, while the rules and file records start afresh each time. Both list pointers
  // are cleared together so that the next rule begins a new list.
  void SetUp() override {
    TundTest::SetUp();
    if (scratch_.empty()) scratch_ = enter_scratch_dir();
    fresh_files_table();
    // Records stay reachable: the program never frees them either.
    for (rule *r = pattern_rules; r != nullptr; r = r->next) kept().push_back(r);
    pattern_rules = last_pattern_rule = nullptr;
  }
  std::string scratch_;
};

// Fields other than text stay zero. Tests recognise the chosen rule by this pointer or by its
// text.
commands *recipe(const char *text) {
  commands *c = (commands *)xcalloc(sizeof(commands));
  kept().push_back(c);
  c->text = xstrdup(text);
  return c;
}

// Adds a rule written in a rule file: "targets: deps" with a recipe unless
// cmds is null.
void rule_of(std::initializer_list<const char *> targets,
             std::initializer_list<const char *> deps, commands *cmds,
             int terminal = 0) {
  unsigned int n = (unsigned int)targets.size();
  const char **names, **percents;
  pattern_rule_targets(targets, &names, &percents);
  dep *first = nullptr, **tail = &first;
  for (const char *s : deps) {
    dep *d = alloc_dep();
    d->name = strcache_add(s);
    *tail = d;
    tail = &d->next;
  }
  create_pattern_rule(names, percents, n, terminal, first, cmds, 1);
  // The limits describe the current rule list, so they are counted again after each added rule,
  // before a search can rely on them.
  count_implicit_rule_limits();
}

// A file record that ought to exist (mentioned in the graph).
file *known(const char *name) { return enter_file(strcache_add(name)); }

std::vector<std::string> dep_names(const file *f) {
  std::vector<std::string> out;
  for (const dep *d = f->deps; d != nullptr; d = d->next) out.push_back(dep_name(d));
  return out;
}

TEST_F(ImplicitTest, StemWithAndWithoutDirectoryPart) {
  struct Case {
    // A target pattern without a slash is matched against the name after its directory, which is
    // then put back: s3/libx.a against `lib%.a` has the stem x, giving s3/x.c and the recorded
    // stem s3/x. A pattern with a slash matches the whole name, so s2/foo.o leads to foo.c in the
    // current directory. A prerequisite without % gets no directory.
    const char *target, *prereq, *name, *exists, *want_dep, *want_stem;
  } cases[] = {
      {"%.o", "%.c", "s1/foo.o", "s1/foo.c", "s1/foo.c", "s1/foo"},
      {"s2/%.o", "%.c", "s2/foo.o", "foo.c", "foo.c", "foo"},
      {"%.o", "%.c", "plain.o", "plain.c", "plain.c", "plain"},
      {"lib%.a", "%.c", "s3/libx.a", "s3/x.c", "s3/x.c", "s3/x"},
      {"%.o", "fixed.h", "s4/y.o", "fixed.h", "fixed.h", "s4/y"},
  };
  for (const Case &c : cases) {
    SetUp();
    commands *cmds = recipe("cc");
    rule_of({c.target}, {c.prereq}, cmds);
    known(c.exists);
    file *f = known(c.name);
    ASSERT_EQ(try_implicit_rule(f, 0), 1) << c.name;
    EXPECT_EQ(dep_names(f), std::vector<std::string>{c.want_dep}) << c.name;
    EXPECT_STREQ(f->stem, c.want_stem);
    EXPECT_EQ(f->cmds, cmds);
    EXPECT_TRUE(f->is_target);
    EXPECT_TRUE(strcache_iscached(f->stem));
  }
}

TEST_F(ImplicitTest, ShortestStemFirstThenListOrder) {
  rule_of({"%.o"}, {"%.c"}, recipe("c"));
  rule_of({"%.o"}, {"%.s"}, recipe("s"));
  rule_of({"q%.o"}, {"%.p"}, recipe("p"));
  known("b1.s");
  file *f = known("b1.o");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_STREQ(f->cmds->text, "s");

  known("b2.s");
  known("b2.c");
  f = known("b2.o");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_STREQ(f->cmds->text, "c");

  // Both `%.o` with stem qb3 and `q%.o` with stem b3 could apply here. The shorter stem wins
  // although its rule was added last.
  known("qb3.c");
  known("b3.p");
  f = known("qb3.o");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_STREQ(f->cmds->text, "p");
}

TEST_F(ImplicitTest, MatchAnythingYieldsToSpecificMatch) {
  struct Case {
    // The `%.o` rule has neither prerequisites nor recipe and cannot build anything, yet its match
    // is enough to rule out a non-terminal `%` rule. A terminal `%` rule is still used.
    int terminal, with_suffix_rule, found;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {0, 0, 1}};
  int n = 0;
  for (const Case &c : cases) {
    SetUp();
    if (c.with_suffix_rule) rule_of({"%.o"}, {}, nullptr);
    rule_of({"%"}, {"%.v"}, recipe("v"), c.terminal);
    std::string name = "m" + std::to_string(n++) + ".o";
    known((name + ".v").c_str());
    EXPECT_EQ(pattern_search(known(name.c_str()), 0, 0, 0), c.found) << name;
  }
}

TEST_F(ImplicitTest, ChainThroughIntermediateAndImpossible) {
  commands *cc = recipe("cc"), *yacc = recipe("yacc");
  rule_of({"%.o"}, {"%.c"}, cc);
  rule_of({"%.c"}, {"%.y"}, yacc);
  known("ch.y");
  file *f = known("ch.o");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_EQ(dep_names(f), std::vector<std::string>{"ch.c"});
  file *c = lookup_file("ch.c");
  ASSERT_NE(c, nullptr);
  // The dependency must lead to the same record that the table holds for the intermediate file.
  EXPECT_EQ(f->deps->file, c);
  EXPECT_EQ(c->cmds, yacc);
  EXPECT_TRUE(c->intermediate);
  EXPECT_TRUE(c->implicit_searched);
  EXPECT_TRUE(c->is_target);
  EXPECT_FALSE(c->precious);
  EXPECT_STREQ(c->name, "ch.c");
  EXPECT_STREQ(c->stem, "ch");
  EXPECT_EQ(dep_names(c), std::vector<std::string>{"ch.y"});
  EXPECT_EQ(c->deps->file, lookup_file("ch.y"));

  // Nothing for nope.o: nope.c is recorded as impossible and later searches
  // reject it at once.
  EXPECT_FALSE(try_implicit_rule(known("nope.o"), 0));
  EXPECT_TRUE(file_impossible_p("nope.c"));
  EXPECT_EQ(lookup_file("nope.c"), nullptr);
  opts.db_level = DB_IMPLICIT;
  // Depth 1 shows up as one leading blank in the trace.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(try_implicit_rule(known("nope.o"), 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " Looking for an implicit rule for `nope.o'.\n"
            " Trying pattern rule with stem `nope'.\n"
            " Rejecting impossible implicit prerequisite `nope.c'.\n");
}

TEST_F(ImplicitTest, TraceOfOneChain) {
  rule_of({"%.o"}, {"%.c"}, recipe("cc"));
  rule_of({"%.c"}, {"%.y"}, recipe("yacc"));
  known("tr.y");
  opts.db_level = DB_IMPLICIT;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(try_implicit_rule(known("tr.o"), 2));
  // The first try accepts existing prerequisites, the second allows tr.c to be made by another
  // rule. That nested search is indented one blank more, and it passes over the `%.o` rule because
  // the chain is already using it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Looking for an implicit rule for `tr.o'.\n"
            "  Trying pattern rule with stem `tr'.\n"
            "  Trying implicit prerequisite `tr.c'.\n"
            "  Trying pattern rule with stem `tr'.\n"
            "  Trying implicit prerequisite `tr.c'.\n"
            "  Looking for a rule with intermediate file `tr.c'.\n"
            "   Avoiding implicit rule recursion.\n"
            "   Trying pattern rule with stem `tr'.\n"
            "   Trying implicit prerequisite `tr.y'.\n");
}

// A record that is not in the files table, as the update engine never has:
// the search must not find the target itself as a prerequisite.
file *loose(const char *name) {
  file *f = (file *)xcalloc(sizeof(file));
  f->name = f->hname = strcache_add(name);
  kept().push_back(f);
  return f;
}

TEST_F(ImplicitTest, LoopingRulesEndWithoutResult) {
  rule_of({"%.a"}, {"%.b"}, recipe("ab"));
  rule_of({"%.b"}, {"%.a"}, recipe("ba"));
  rule_of({"%"}, {"%.z"}, recipe("z"));
  rule_of({"x%"}, {"%"}, recipe("x"));
  EXPECT_FALSE(try_implicit_rule(loose("loop.a"), 0));
  EXPECT_TRUE(file_impossible_p("loop.b"));
  EXPECT_FALSE(try_implicit_rule(loose("xxxxloop"), 0));
  EXPECT_TRUE(file_impossible_p("xxxloop"));
  // Getting to xxloop would take the `x%` rule twice in one chain, so that name is never tried and
  // never recorded.
  EXPECT_FALSE(file_impossible_p("xxloop"));
}

TEST_F(ImplicitTest, LongChainsStopAtTheDepthLimit) {
  struct Case {
    // Ten links must work and twenty must not; the exact limit between them is left open.
    int links;
    int found;
  } cases[] = {{10, 1}, {20, 0}};
  for (const Case &c : cases) {
    SetUp();
    // %.k0: %.k1, %.k1: %.k2, ... with only the last one on hand.
    std::vector<std::string> sfx;
    for (int i = 0; i <= c.links; ++i) sfx.push_back("%.k" + std::to_string(i));
    for (int i = 0; i < c.links; ++i)
      rule_of({sfx[i].c_str()}, {sfx[i + 1].c_str()}, recipe("step"));
    std::string stem = "deep" + std::to_string(c.links);
    known((stem + ".k" + std::to_string(c.links)).c_str());
    EXPECT_EQ(try_implicit_rule(loose((stem + ".k0").c_str()), 0), c.found) << c.links;
  }
}

TEST_F(ImplicitTest, GrowingNamesDoNotExplode) {
  // Every order of these rules is a different chain of new names.
  std::vector<std::string> deps;
  // From fan.x one chain goes to fan.y3.x, then fan.y3.y5.x, and so on. Using each of the 12 rules
  // once allows 12! = 479001600 orders, so the search has to be cut short to finish.
  for (int k = 0; k < 12; ++k) deps.push_back("%.y" + std::to_string(k) + ".x");
  for (const std::string &d : deps) rule_of({"%.x"}, {d.c_str()}, recipe("grow"));
  EXPECT_FALSE(try_implicit_rule(loose("fan.x"), 0));
}

TEST_F(ImplicitTest, ExplicitPrerequisiteOughtToExist) {
  rule_of({"%.o"}, {"%.c"}, recipe("cc"));
  file *f = known("ex.o");
  dep *d = alloc_dep();
  d->name = strcache_add("ex.c");  // mentioned, but no record and no file
  f->deps = d;
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  // The rule's prerequisite is added beside the explicit one, without merging the two.
  EXPECT_EQ(dep_names(f), (std::vector<std::string>{"ex.c", "ex.c"}));
}

TEST_F(ImplicitTest, RuleWithoutRecipeIsCancelled) {
  // Prerequisites without a recipe make the rule unusable, even though cn.c exists.
  rule_of({"%.o"}, {"%.c"}, nullptr);
  known("cn.c");
  EXPECT_FALSE(pattern_search(known("cn.o"), 0, 0, 0));
}

TEST_F(ImplicitTest, RuleWithoutPrerequisitesAppliesAtOnce) {
  rule_of({"%.stamp"}, {}, recipe("touch $@"));
  file *f = known("np.stamp");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_EQ(f->deps, nullptr);
  EXPECT_STREQ(f->stem, "np");
}

TEST_F(ImplicitTest, SiblingTargetsGoIntoAlsoBuilt) {
  struct Case {
    const char *name, *sibling;
  } cases[] = {{"x.tab.c", "x.tab.h"}, {"sd/w.tab.c", "sd/w.tab.h"}};
  for (const Case &c : cases) {
    SetUp();
    rule_of({"%.tab.c", "%.tab.h"}, {"%.y"}, recipe("bison"));
    // The suffix ".tab.c" has 6 characters, so "sd/w.tab.c" gives "sd/w.y".
    std::string y = std::string(c.name, strlen(c.name) - 6) + ".y";
    known(y.c_str());
    file *f = known(c.name);
    ASSERT_TRUE(pattern_search(f, 0, 0, 0));
    ASSERT_NE(f->also_built, nullptr);
    EXPECT_STREQ(dep_name(f->also_built), c.sibling);
    // Only the sibling is listed, not the target itself.
    EXPECT_EQ(f->also_built->next, nullptr);
    EXPECT_TRUE(f->also_built->file->is_target);
  }
}

TEST_F(ImplicitTest, SiblingWithPrefixStaysInTheDirectory) {
  rule_of({"p%.c", "p%.h"}, {"%.def"}, recipe("gen"));
  known("sp/n.def");
  file *f = known("sp/pn.c");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_STREQ(f->stem, "sp/n");
  // The directory goes before the prefix; putting the full stem sp/n into `p%.h` would give
  // psp/n.h.
  EXPECT_STREQ(dep_name(f->also_built), "sp/pn.h");
}

TEST_F(ImplicitTest, TerminalRuleMarksPrerequisiteSearched) {
  rule_of({"%"}, {"%,v"}, recipe("co"), 1);
  file *v = known("tm.c,v");
  file *f = known("tm.c");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_EQ(f->deps->file, v);
  // The flag keeps a later search from looking for a rule to make the prerequisite of a terminal
  // rule.
  EXPECT_TRUE(v->implicit_searched);
}

// The mark sits on a file record named after the pattern and passes to a target built through that
// pattern.
TEST_F(ImplicitTest, PreciousPatternMarksTarget) {
  rule_of({"%.o"}, {"%.c"}, recipe("cc"));
  // As .PRECIOUS would mark it.
  known("%.o")->precious = 1;
  any_precious = 1;
  known("pr.c");
  file *f = known("pr.o");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  EXPECT_TRUE(f->precious);
}

TEST_F(ImplicitTest, ArchiveMemberMatchesFromParenthesis) {
  // This pattern cannot match from the start of libz.a(mem.o), only from the parenthesis, which
  // leaves mem.o as the stem.
  rule_of({"(%)"}, {"%"}, recipe("ar"));
  known("mem.o");
  file *f = known("libz.a(mem.o)");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_EQ(dep_names(f), std::vector<std::string>{"mem.o"});
  EXPECT_STREQ(f->stem, "mem.o");
}

using ImplicitWords = TundTest;

TEST_F(ImplicitWords, GetNextWord) {
  // Blanks inside a variable reference do not end a word, and an unclosed reference runs to the
  // end of the text. A bar ends the word and belongs to it: "ab|cd" gives "ab|".
  struct Case {
    const char *text;
    const char *word;  // null: no word
  } cases[] = {
      {"  abc def", "abc"},
      {"\t$(foo bar)x y", "$(foo bar)x"},
      {"${a${b}c} d", "${a${b}c}"},
      {"$$ x", "$$"},
      {"$a", "$a"},
      {"a$", "a$"},
      {"| b", "|"},
      {"ab|cd", "ab|"},
      {"   ", nullptr},
      {"", nullptr},
      {"$(unclosed x", "$(unclosed x"},
  };
  for (const Case &c : cases) {
    // A start value that fits no row shows that the length was really set.
    size_t len = 99;
    const char *w = get_next_word(c.text, &len);
    if (c.word == nullptr) {
      EXPECT_EQ(w, nullptr) << c.text;
    } else {
      ASSERT_NE(w, nullptr) << c.text;
      EXPECT_EQ(std::string(w, len), c.word) << c.text;
    }
  }
  EXPECT_NE(get_next_word("x", nullptr), nullptr);
}

TEST_F(ImplicitTest, SecondExpansionSplitsOrderOnly) {
  second_expansion = 1;
  const char **names = (const char **)xmalloc(sizeof(const char *));
  const char **percents = (const char **)xmalloc(sizeof(const char *));
  names[0] = strcache_add("%.se");
  percents[0] = names[0];
  dep *d = alloc_dep();
  // The text stays raw until the search knows the stem: `$*` becomes two, giving "two.in |
  // two.dir", and the name after the bar is order-only. The rule is built by hand because rule_of
  // does not set needs_second_expansion.
  d->name = xstrdup("%.in | $*.dir");
  d->needs_second_expansion = 1;
  create_pattern_rule(names, percents, 1, 0, d, recipe("gen"), 1);
  count_implicit_rule_limits();
  known("two.in");
  known("two.dir");
  file *f = known("two.se");
  ASSERT_TRUE(pattern_search(f, 0, 0, 0));
  ASSERT_EQ(dep_names(f), (std::vector<std::string>{"two.in", "two.dir"}));
  EXPECT_FALSE(f->deps->order_only);
  EXPECT_TRUE(f->deps->next->order_only);
}

}  // namespace
