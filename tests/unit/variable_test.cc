// Variable store, scopes, assignments, the program's own variables and the
// recipe environment.
#include "test_support.h"
#include "variable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expand.h"
#include "file.h"
#include "function.h"
#include "hash.h"
#include "job.h"
#include "main.h"
#include "read.h"

namespace {

// Starts every test with an empty global set at global level, the switches
// off and no pattern-specific variables.

class VariableTest : public TundTest {
 protected:
  // An entry left in pattern_vars by an earlier test would match targets of a later one, so the
  // list is cut to nothing after the base class has done its own setup.
  void SetUp() override {
    TundTest::SetUp();
    pattern_vars = nullptr;
  }

  // The sets of a file are reached through its record, so they go before the record does, and all
  // of it goes before the base class tears down. A null pointer means that
  // initialize_file_variables did not give the file such a set. The name is not freed here:
  // new_file stores the caller's pointer.
  void TearDown() override {
    for (file *f : files_) {
      if (f->pattern_variables != nullptr) free_variable_set(f->pattern_variables);
      if (f->variables != nullptr) free_variable_set(f->variables);
      free(f);
    }
    files_.clear();
    TundTest::TearDown();
  }

  // A zeroed file record released after the test.
  file *new_file(const char *name) {
    // The zero fill matters: TearDown tells from the null pointers which sets exist, and a null
    // parent ends the chain of scopes. The name is borrowed, so the caller's string must stay in
    // place for as long as the test uses the record.
    file *f = static_cast<file *>(calloc(1, sizeof(file)));
    f->name = f->hname = name;
    files_.push_back(f);
    return f;
  }

  // Runs one assignment line as the reader would. With a nonzero target the variable lands in the
  // scope that current_variable_set_list points to, so the caller switches that list first and
  // puts it back afterwards; with 0 it lands in the global set. The result is null when the line
  // is no assignment.
  static variable *def(const char *line, variable_origin origin = origin_file,
                       int target = 0) {
    // The parser wants a writable buffer, and this one is gone on return. Tests read the name and
    // value of the returned variable later, so neither may point into it.
    std::string copy = line;
    return try_variable_definition(nullptr, copy.data(), origin, target);
  }

  // Gives the stored text without expanding it. The marker for a missing variable keeps "not
  // defined" apart from "defined as empty".
  static std::string value_of(const char *name) {
    variable *v = lookup_variable(name, strlen(name));
    return v != nullptr ? v->value : "<undefined>";
  }

  // The expansion comes back in memory the caller owns; it is copied into a string and released
  // here so that tests can compare it directly.
  static std::string expand(const char *text) {
    char *s = allocated_variable_expand(text);
    std::string r = s;
    free(s);
    return r;
  }

  // Owns the records made by new_file, which keeps them reachable for TearDown even when an
  // assertion ends a test early.
  std::vector<file *> files_;
};

TEST_F(VariableTest, ParseFindsEachOperator) {
  struct {
    const char *line;
    variable_flavor flavor;
    // The text expected right after the operator, with its blanks kept: "a = b" gives " b" and
    // "a=b" gives "b". Trimming is not the parser's task.
    const char *rest;  // null: no assignment
  } cases[] = {
      {"a = b", flavor_recursive, " b"},
      {"a=b", flavor_recursive, "b"},
      {"a := b", flavor_simple, " b"},
      {"a += b", flavor_append, " b"},
      {"a ?= b", flavor_conditional, " b"},
      {"a!=b", flavor_recursive, "b"},
      {"$(x y:=z) = 1", flavor_recursive, " 1"},
      {"  a\t= b", flavor_recursive, " b"},
      {"a b = c", flavor_none, nullptr},
      {"a : b", flavor_none, nullptr},
      {"a:b=c", flavor_none, nullptr},
      {"a # = b", flavor_none, nullptr},
      {"$(a = b", flavor_none, nullptr},
      {"a", flavor_none, nullptr},
      {"a $", flavor_none, nullptr},
  };
  for (const auto &c : cases) {
    variable_flavor flavor = flavor_none;
    char *p = parse_variable_definition(c.line, &flavor);
    // A rejected line is judged by the null result alone; what the call leaves in flavor is then
    // not looked at. Among the rejected rows, "a:b=c" fails because the colon is not directly
    // followed by "=", while "$(x y:=z) = 1" passes because blanks and operators inside a
    // reference are skipped.
    if (c.rest == nullptr) {
      EXPECT_EQ(p, nullptr) << c.line;
    } else {
      ASSERT_NE(p, nullptr) << c.line;
      EXPECT_STREQ(p, c.rest) << c.line;
      EXPECT_EQ(flavor, c.flavor) << c.line;
    }
  }
}

// The rows build on each other, so their order counts. Appending to the simple b expands the right
// side at once, "1" plus a space plus "1". Appending to the recursive a keeps the text: its value
// "$(y) " ends in a blank, and the joining space makes two. An undefined c takes "2" without a
// space, but e, defined as empty, becomes " x".
TEST_F(VariableTest, OperatorsApplyTheirSemantics) {
  def("y = 1");
  struct {
    const char *line;
    const char *name;
    const char *value;
    bool recursive;
  } cases[] = {
      {"a = $(y) ", "a", "$(y) ", true},
      {"b := $(y)", "b", "1", false},
      {"b += $(y)", "b", "1 1", false},
      {"a += $(y)", "a", "$(y)  $(y)", true},
      {"c += 2", "c", "2", true},
      {"c ?= 3", "c", "2", true},
      {"d ?= $(y)", "d", "$(y)", true},
      {"a!=b", "a!", "b", true},
      {"e :=", "e", "", false},
      {"e += x", "e", " x", false},
  };
  for (const auto &c : cases) {
    // For "c ?= 3" nothing is assigned, yet the existing variable is returned with its value "2",
    // so null still means "not an assignment" and nothing else.
    variable *v = def(c.line);
    ASSERT_NE(v, nullptr) << c.line;
    EXPECT_STREQ(v->name, c.name) << c.line;
    EXPECT_STREQ(v->value, c.value) << c.line;
    EXPECT_EQ(v->recursive, c.recursive) << c.line;
  }
  EXPECT_EQ(def("a b = c"), nullptr);
  EXPECT_EQ(def("a : b"), nullptr);
}

TEST_F(VariableTest, ComputedNameAndEmptyName) {
  def("v = x");
  def("$(v) = 1");
  EXPECT_EQ(value_of("x"), "1");
  // With v empty, the name "$(v)" is present in the line but expands to nothing; the check has to
  // come after the expansion of the name.
  def("v =");
  FreshDeathTests fresh;
  floc loc = {"tf", 3};
  std::string line = "$(v) = 1";
  // Called directly, not through def, because def passes no location and the message has to start
  // with the file and line from loc. The error ends the process, hence the child process and the
  // exit status 2.
  EXPECT_EXIT(try_variable_definition(&loc, line.data(), origin_file, 0),
              testing::ExitedWithCode(2), "tf:3: \\*\\*\\* empty variable name.  Stop.");
}

TEST_F(VariableTest, OriginPrecedence) {
  // A rule-file value replaces the environment's; a weaker one never wins.
  define_variable_global("E", 1, "env", origin_environment, 1, nullptr);
  def("E = file");
  EXPECT_EQ(value_of("E"), "file");

  variable *c = define_variable_global("C", 1, "cmd", origin_command_line, 1, nullptr);
  // A refused assignment is not an error: the stronger variable that stayed in place is returned,
  // not null.
  EXPECT_EQ(def("C = file"), c);
  EXPECT_EQ(value_of("C"), "cmd");
  def("C = over", origin_override);
  EXPECT_EQ(value_of("C"), "over");

  // Under -e the environment value stays against the rule file.
  opts.env_overrides = 1;
  // The promotion happens when the variable is defined, so the switch has to be on before this
  // call. The stored origin then ranks above the rule file but still below the command line, as
  // the next assignments show.
  variable *e = define_variable_global("F", 1, "env", origin_environment, 1, nullptr);
  EXPECT_EQ(e->origin, origin_env_override);
  def("F = file");
  EXPECT_EQ(value_of("F"), "env");
  def("F = cmd", origin_command_line);
  EXPECT_EQ(value_of("F"), "cmd");
  opts.env_overrides = 0;

  // Replacing keeps the export decision.
  variable *x = def("X = 1");
  // The pointer x is read again after the second assignment. That it sees the flavor change from
  // recursive to simple shows that the record is updated in place, which is why the export mode
  // set here survives.
  x->export_mode = export_always;
  def("X := 2");
  EXPECT_EQ(x->export_mode, export_always);
  EXPECT_FALSE(x->recursive);
}

TEST_F(VariableTest, ExportableNames) {
  struct {
    const char *name;
    bool exportable;
  } cases[] = {{"_A1", true}, {"path", true}, {"1x", false}, {"A-B", false}, {"a.b", false}};
  for (const auto &c : cases) {
    // The flag is settled at definition from the spelling alone: a letter or underscore first,
    // then letters, digits or underscores. The variable is defined in any case; it is the
    // environment of recipes that leaves such names out.
    variable *v = define_variable_global(c.name, strlen(c.name), "", origin_file, 0, nullptr);
    EXPECT_EQ(v->exportable, c.exportable) << c.name;
  }
}

TEST_F(VariableTest, UndefineHonoursOrigin) {
  define_variable_global("U", 1, "1", origin_command_line, 0, nullptr);
  // Removal follows the same ranking as assignment: a request weaker than the variable's origin
  // does nothing and reports nothing, so the value is still there on the next line.
  undefine_variable_global("U", 1, origin_file);
  EXPECT_EQ(value_of("U"), "1");
  undefine_variable_global("U", 1, origin_override);
  EXPECT_EQ(lookup_variable("U", 1), nullptr);
}

TEST_F(VariableTest, LookupTakesUnterminatedNames) {
  define_variable_global("abc", 3, "v", origin_file, 0, nullptr);
  // The length decides, not a terminating null: the first three characters of "abcdef" find "abc".
  // Two characters ask for "ab", and a mere prefix of a stored name is no match.
  EXPECT_NE(lookup_variable("abcdef", 3), nullptr);
  EXPECT_EQ(lookup_variable("abcdef", 2), nullptr);
}

TEST_F(VariableTest, NestedScopesAtGlobalLevel) {
  variable_set *first = global_setlist.set;
  def("g = outer");
  push_new_variable_scope();
  // The scope chains of targets end in a pointer to global_setlist itself. So a push at this level
  // leaves the head at its address and changes its contents: the new set goes in front and the old
  // one moves behind it. Each pop undoes one such step, until set and next are as they were.
  EXPECT_EQ(current_variable_set_list, &global_setlist);
  define_variable("g", 1, "inner1", origin_automatic, 0);
  push_new_variable_scope();
  define_variable("g", 1, "inner2", origin_automatic, 0);
  EXPECT_EQ(value_of("g"), "inner2");
  // Assignments outside target mode go to the global set.
  def("h = global");
  pop_variable_scope();
  EXPECT_EQ(value_of("g"), "inner1");
  pop_variable_scope();
  EXPECT_EQ(global_setlist.set, first);
  EXPECT_EQ(global_setlist.next, nullptr);
  EXPECT_EQ(value_of("g"), "outer");
  EXPECT_EQ(value_of("h"), "global");
}

TEST_F(VariableTest, TargetChainsPrivateAndAppend) {
  def("CFLAGS = -O");
  def("P = global");
  file *t = new_file("t");
  file *d = new_file("d");
  d->parent = t;

  initialize_file_variables(t, 1);
  // Target assignments go through the current list, so t's scope has to be current while they are
  // made. The list is put back to the global one before d is set up and before anything is
  // expanded globally.
  current_variable_set_list = t->variables;
  // X is defined on the following line; the reference is kept as text and resolved at expansion.
  // The append joins the value of the outer scope, giving "-O -g x" for t, while the global CFLAGS
  // keeps "-O".
  def("CFLAGS += -g $(X)", origin_file, 1);
  def("X = x", origin_file, 1);
  variable *p = def("P = private", origin_file, 1);
  p->is_private = 1;
  current_variable_set_list = &global_setlist;

  initialize_file_variables(d, 0);
  EXPECT_EQ(t->variables->next, &global_setlist);
  EXPECT_EQ(d->variables->next, t->variables);

  char *s = allocated_variable_expand_for_file("$(CFLAGS)|$(P)", t);
  EXPECT_STREQ(s, "-O -g x|private");
  free(s);
  // d has no variables of its own. It inherits the combined CFLAGS from its parent t, but the
  // private P in t is passed over and the search goes on to the global one.
  s = allocated_variable_expand_for_file("$(CFLAGS)|$(P)", d);
  EXPECT_STREQ(s, "-O -g x|global");
  free(s);
  EXPECT_EQ(expand("$(CFLAGS)"), "-O");
}

// A lookup from the end of a long chain of parents without variables passes
// them in one step; a variable defined later in one of them is found, a
// private one in a parent is still passed over, and every passed scope's
// statistics count the lookups as if it had been asked.
TEST_F(VariableTest, LongChainOfEmptyParents) {
  def("G = global");
  std::vector<file *> chain;
  std::vector<std::string> names;
  // The strings are all in place before a pointer into them is taken. Growing the vector later
  // would move short strings and leave the file records with dangling names.
  for (int i = 0; i < 50; ++i) names.push_back("link" + std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    chain.push_back(new_file(names[i].c_str()));
    if (i > 0) chain[i]->parent = chain[i - 1];
  }
  file *leaf = chain.back();
  // Setting up the leaf sets up its parents too, which is why the scopes of links 20 and 30 can be
  // used below without a call of their own.
  initialize_file_variables(leaf, 0);
  file *middle = chain[20];
  unsigned long before = middle->variables->set->table.lookups;

  char *s = allocated_variable_expand_for_file("$(G)$(G)$(G)", leaf);
  EXPECT_STREQ(s, "globalglobalglobal");
  free(s);

  current_variable_set_list = middle->variables;
  // This definition comes after lookups have already passed the scope as empty, so whatever was
  // remembered about the chain must no longer hide it.
  def("G = middle", origin_file, 1);
  variable *p = def("Q = hidden", origin_file, 1);
  p->is_private = 1;
  current_variable_set_list = &global_setlist;
  s = allocated_variable_expand_for_file("$(G)|$(Q)", leaf);
  EXPECT_STREQ(s, "middle|");
  free(s);
  // This lookup starts at link 20, above link 30, and so adds nothing to the count that is
  // expected in the dump of link 30.
  s = allocated_variable_expand_for_file("$(Q)", middle);
  EXPECT_STREQ(s, "hidden");
  free(s);

  testing::internal::CaptureStdout();
  print_variable_set(chain[30]->variables->set, "# ");
  std::string dump = testing::internal::GetCapturedStdout();
  // Three lookups of G and two (G, Q) from the leaf, none found before.
  EXPECT_NE(dump.find("Collisions=0/5=0%"), std::string::npos) << dump;
  // The middle scope: three passed lookups, the two definitions, the leaf's
  // two lookups that found G and Q there, and its own lookup of Q.
  EXPECT_EQ(middle->variables->set->table.lookups - before, 8u);
}

// Lookups through a chain of parents whose scopes gain and lose variables
// in any order, with the parents relinked now and then: every lookup finds
// what a walk scope by scope finds, and every scope's table counts one
// lookup for each walk that reached it, as if each had been asked.
TEST_F(VariableTest, ChainStatisticsMatchAWalkScopeByScope) {
  const int n = 60;
  const char *const names[] = {"A", "B", "C", "D"};
  std::vector<std::string> file_names;
  // As in the previous test, the names are complete before c_str() is taken. They also serve as
  // the values of the variables defined below.
  for (int i = 0; i < n; ++i) file_names.push_back("walk" + std::to_string(i));
  std::vector<file *> chain;
  for (int i = 0; i < n; ++i) {
    chain.push_back(new_file(file_names[i].c_str()));
    if (i > 0) chain[i]->parent = chain[i - 1];
  }
  for (file *f : chain) initialize_file_variables(f, 0);
  def("D = global");
  std::vector<unsigned long> expected(n);
  // The model the real chain is compared with: which of the four names each scope defines at the
  // moment. Together with expected, it is updated in the same step as the real tables.
  std::vector<std::vector<int>> defined(n, std::vector<int>(4, 0));
  // Gives -1 for a list that belongs to none of the files, which here is the global one; its table
  // is not part of the comparison.
  auto node_of = [&](variable_set_list *l) -> int {
    for (int i = 0; i < n; ++i)
      if (chain[i]->variables == l) return i;
    return -1;
  };
  // Taken after all scopes are set up and D is defined, so lookups made by the setup itself do not
  // disturb the comparison.
  for (int i = 0; i < n; ++i) expected[i] = chain[i]->variables->set->table.lookups;
  // The printed text is thrown away. The print is there for its effect: the counts of scopes that
  // were passed over are compared only after a dump has been asked for.
  auto check = [&](int step) {
    testing::internal::CaptureStdout();
    print_variable_set(chain[0]->variables->set, "# ");
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(chain[i]->variables->set->table.lookups, expected[i]) << "scope " << i << " step " << step;
  };

  // A fixed seed makes a failing step repeatable. The generator relies on unsigned wraparound, and
  // the result is taken from the upper bits because the low bits of such a generator repeat after
  // few steps.
  unsigned int seed = 12345;
  auto rnd = [&](unsigned int m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % m;
  };
  // Of 100 draws, 12 define, 6 undefine, 2 relink, 2 compare counters and 78 look up. A relink
  // drawn for scope 0 or 1 falls through to the comparison instead.
  for (int step = 0; step < 4000; ++step) {
    unsigned int what = rnd(100);
    int at = (int)rnd(n);
    int k = (int)rnd(4);
    variable_set *set = chain[at]->variables->set;
    if (what < 12) {
      // The value is the name of the scope's file, so a later lookup shows which scope answered.
      // Working on the set directly touches one table, and finding the slot there counts as one
      // lookup.
      define_variable_in_set(names[k], 1, file_names[at].c_str(), origin_file, 0, set, NILF);
      ++expected[at];
      defined[at][k] = 1;
    } else if (what < 18) {
      // The search for the name is counted whether or not the scope has the variable.
      undefine_variable_in_set(names[k], 1, origin_file, set);
      ++expected[at];
      defined[at][k] = 0;
    } else if (what < 20 && at > 1) {
      // A new parent further up: the scopes below are reached another way.
      chain[at]->parent = chain[rnd((unsigned int)at)];
      // Changing parent does not by itself alter a chain that is already linked. The generation is
      // raised first so that the second initialization links the scope anew. The new parent has a
      // smaller index than at, so no cycle can arise.
      ++file_variables_gen;
      initialize_file_variables(chain[at], 0);
    } else if (what < 22) {
      check(step);
    } else {
      // The walk scope by scope, then the lookup itself.
      const char *want = k == 3 ? "global" : nullptr;
      // The walk follows the real next links, so it needs no record of the relinks. A scope is
      // counted before its variables are checked: the one that answers has been asked too, and
      // those behind it have not.
      for (variable_set_list *l = chain[at]->variables; l != nullptr; l = l->next) {
        int i = node_of(l);
        if (i < 0) continue;
        ++expected[i];
        if (defined[i][k]) {
          want = file_names[i].c_str();
          break;
        }
      }
      variable_set_list *save = current_variable_set_list;
      current_variable_set_list = chain[at]->variables;
      variable *v = lookup_variable(names[k], 1);
      current_variable_set_list = save;
      ASSERT_EQ(v == nullptr ? nullptr : v->value, want == nullptr ? nullptr : v->value) << step;
      if (want != nullptr) {
        ASSERT_NE(v, nullptr) << step;
        ASSERT_STREQ(v->value, want) << step;
      }
    }
  }
  check(-1);
}

TEST_F(VariableTest, DoubleColonEntriesShareTheFirstChain) {
  file *first = new_file("dc");
  file *second = new_file("dc");
  first->double_colon = second->double_colon = first;
  // Only the second entry is set up, and the first gets its scope along the way. The flag
  // inherits_next is 0 on the step to the first entry, which is the same target, and 1 on the step
  // from there to the outer scope.
  initialize_file_variables(second, 1);
  EXPECT_EQ(second->variables->next, first->variables);
  EXPECT_EQ(second->variables->inherits_next, 0);
  EXPECT_EQ(first->variables->next, &global_setlist);
  EXPECT_EQ(first->variables->inherits_next, 1);
}

TEST_F(VariableTest, PatternVariablesShortestFirst) {
  def("PV = base");
  struct {
    const char *pattern;
    const char *line;
  } defs[] = {
      {"a%.pvo", "PV += long"},
      {"%.pvo", "PV += short1"},
      {"%.pvo", "PV += short2"},
      {"b%.pvo", "PV = other"},
  };
  for (const auto &d : defs) {
    // The second argument has to point at the "%" inside the same string, not at a copy of it.
    pattern_var *p = create_pattern_var(d.pattern, strchr(d.pattern, '%'));
    std::string line = d.line;
    ASSERT_NE(assign_variable_definition(&p->variable, line.data()), nullptr);
    // The value is copied because line, which the definition was parsed from, ends with this round
    // of the loop, while the entry stays in the list.
    p->variable.value = xstrdup(p->variable.value);
    p->variable.origin = origin_file;
    p->variable.per_target = 1;
  }
  // A null start gives the first match, and passing a match back gives the next. The entry
  // "a%.pvo" was created first but comes last because it is longer; the two "%.pvo" entries keep
  // the order of their creation, and "b%.pvo" does not match.
  pattern_var *m = lookup_pattern_var(nullptr, "ab.pvo");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->pattern, "%.pvo");
  m = lookup_pattern_var(m, "ab.pvo");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->variable.value, "short2");
  m = lookup_pattern_var(m, "ab.pvo");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->pattern, "a%.pvo");
  EXPECT_EQ(lookup_pattern_var(m, "ab.pvo"), nullptr);
  // The stem is never empty.
  EXPECT_EQ(lookup_pattern_var(nullptr, ".pvo"), nullptr);
  EXPECT_STREQ(lookup_pattern_var(nullptr, "a.pvo")->pattern, "%.pvo");
  EXPECT_STREQ(lookup_pattern_var(lookup_pattern_var(nullptr, "a.pvo"), "a.pvo")->pattern,
               "%.pvo");

  file *f = new_file("ab.pvo");
  initialize_file_variables(f, 0);
  EXPECT_TRUE(f->pattern_vars_searched);
  // The appends are applied in the order of the matches, so the most specific pattern adds its
  // text last.
  char *s = allocated_variable_expand_for_file("$(PV)", f);
  EXPECT_STREQ(s, "base short1 short2 long");
  free(s);
}

TEST_F(VariableTest, MergeKeepsReceivingValues) {
  file *a = new_file("a");
  file *b = new_file("b");
  initialize_file_variables(a, 1);
  initialize_file_variables(b, 1);
  define_variable_for_file("k", 1, "a", origin_file, 0, a);
  define_variable_for_file("k", 1, "b", origin_file, 0, b);
  define_variable_for_file("only_b", 6, "b", origin_file, 0, b);
  merge_variable_set_lists(&a->variables, b->variables);
  EXPECT_STREQ(lookup_variable_in_set("k", 1, a->variables->set)->value, "a");
  EXPECT_STREQ(lookup_variable_in_set("only_b", 6, a->variables->set)->value, "b");
  // The records are handed over, not copied, and the giving set ends up empty. Otherwise both sets
  // would hold the same record when TearDown frees them.
  EXPECT_EQ(b->variables->set->table.item_count, 0u);
}

// Comparing the whole dump as text also catches a change in the order of the entries, and it
// covers the pattern-specific ones along with the global set.
std::string variables_dump() {
  testing::internal::CaptureStdout();
  print_variable_data_base();
  return testing::internal::GetCapturedStdout();
}

TEST_F(VariableTest, RestoreGivesTheSavedVariablesBack) {
  def("kept = 1");
  def("changed := two");
  def("removed = three");
  def("grown = a");
  pattern_var *p = create_pattern_var("%.sv", strchr("%.sv", '%'));
  std::string line = "PSV = x";
  ASSERT_NE(assign_variable_definition(&p->variable, line.data()), nullptr);
  p->variable.value = xstrdup(p->variable.value);
  variable_snapshot *saved = save_variables();
  const std::string want = variables_dump();

  // Only values change: the same records take their values back.
  def("changed := other");
  def("grown += b");
  restore_variables(saved);
  EXPECT_EQ(variables_dump(), want);

  // New names (enough to grow the table), a removed one, another scope,
  // pattern-specific entries and the switches the variables set.
  for (int i = 0; i < 2000; ++i) def(("new" + std::to_string(i) + " = v").c_str());
  undefine_variable_global("removed", 7, origin_file);
  def("removed = back but different");
  // Deliberately not popped: the restore has to bring back the scope list as well as the values.
  push_new_variable_scope();
  def("scoped = 1");
  create_pattern_var("%.other", strchr("%.other", '%'))->variable.name = xstrdup("X");
  cmd_prefix = '>';
  export_all_variables = 1;
  // The same snapshot is used a second time here and a third time at the end, so restoring must
  // leave it intact until it is freed.
  restore_variables(saved);
  EXPECT_EQ(variables_dump(), want);
  EXPECT_EQ(value_of("kept"), "1");
  EXPECT_EQ(value_of("changed"), "two");
  EXPECT_EQ(value_of("removed"), "three");
  EXPECT_EQ(value_of("grown"), "a");
  EXPECT_EQ(value_of("new7"), "<undefined>");
  EXPECT_EQ(value_of("scoped"), "<undefined>");
  EXPECT_EQ(current_variable_set_list, &global_setlist);
  EXPECT_EQ(global_setlist.next, nullptr);
  EXPECT_EQ(global_setlist.set, &global_variable_set);
  EXPECT_EQ(lookup_pattern_var(nullptr, "a.other"), nullptr);
  ASSERT_NE(lookup_pattern_var(nullptr, "a.sv"), nullptr);
  EXPECT_STREQ(lookup_pattern_var(nullptr, "a.sv")->variable.value, "x");
  EXPECT_EQ(cmd_prefix, '\t');
  EXPECT_EQ(export_all_variables, 0);

  // Appending to the list again starts at the saved entries.
  create_pattern_var("%.sv", strchr("%.sv", '%'))->variable.name = xstrdup("Y");
  pattern_var *first = lookup_pattern_var(nullptr, "a.sv");
  ASSERT_NE(first, nullptr);
  // Both entries have the same pattern, so the saved one comes first and the new one after it. A
  // tail of the list still pointing at a discarded entry would lose the new one.
  EXPECT_STREQ(first->variable.name, "PSV");
  ASSERT_NE(lookup_pattern_var(first, "a.sv"), nullptr);
  EXPECT_STREQ(lookup_pattern_var(first, "a.sv")->variable.name, "Y");
  restore_variables(saved);
  free_variable_snapshot(saved);
}

TEST_F(VariableTest, SpecialVariables) {
  variable *v = define_variable_cname(".VARIABLES", "", origin_default, 0);
  v->special = 1;
  variable *r = define_variable_cname(".RECIPEPREFIX", "", origin_default, 0);
  r->special = 1;
  def("newvar = 1");
  // The blanks around the list let a name match as a whole word even at either end. The variable
  // was defined as empty, so its text is made when it is looked up; the second round shows that it
  // is made again after a new definition.
  std::string names = " " + value_of(".VARIABLES") + " ";
  EXPECT_NE(names.find(" newvar "), std::string::npos);
  EXPECT_NE(names.find(" .RECIPEPREFIX "), std::string::npos);
  def("another = 1");
  names = " " + value_of(".VARIABLES") + " ";
  EXPECT_NE(names.find(" another "), std::string::npos);

  def(".RECIPEPREFIX = >");
  EXPECT_EQ(cmd_prefix, '>');
  def(".RECIPEPREFIX =");
  EXPECT_EQ(cmd_prefix, '\t');
}

TEST_F(VariableTest, AutomaticVariablesAndShell) {
  define_variable_global("SHELL", 5, "/bin/ksh", origin_environment, 1, nullptr);
  define_automatic_variables();
  variable *sh = lookup_variable("SHELL", 5);
  EXPECT_STREQ(sh->value, default_shell);
  EXPECT_EQ(sh->origin, origin_file);
  EXPECT_EQ(lookup_variable("TUNDFILES", 9)->export_mode, export_if_set);
  variable *d = lookup_variable("@D", 2);
  ASSERT_NE(d, nullptr);
  // The value is kept as text because $@ differs from target to target. For "obj/a.o" the inner
  // call gives "obj/" and the outer one strips the slash, leaving "obj".
  EXPECT_STREQ(d->value, "$(patsubst %/,%,$(dir $@))");
  EXPECT_EQ(d->origin, origin_automatic);
  EXPECT_TRUE(d->recursive);
  EXPECT_STREQ(lookup_variable("+F", 2)->value, "$(notdir $+)");
}

TEST_F(VariableTest, TargetEnvironment) {
  define_variable_global("ENVV", 4, "$(not expanded)", origin_environment, 1, nullptr)
      ->export_mode = export_always;
  define_variable_global("CMDV", 4, "c", origin_command_line, 1, nullptr);
  def("FILEV = f");
  def("Y = y");
  def("EXPV = $(Y)")->export_mode = export_always;
  define_variable_global("UNEXP", 5, "u", origin_command_line, 1, nullptr)->export_mode =
      export_never;
  define_variable_global("a-b", 3, "ab", origin_command_line, 1, nullptr);
  define_variable_global("TUNDLEVEL", 9, "7", origin_environment, 0, nullptr)->export_mode =
      export_always;
  define_variable_global("TUNDFILES", 9, "", origin_default, 0, nullptr)->export_mode =
      export_if_set;

  file *t = new_file("t");
  initialize_file_variables(t, 1);
  current_variable_set_list = t->variables;
  // The target's EXPV hides the global one, whose "y" shows up in the second environment, built
  // without a target.
  def("EXPV = target", origin_file, 1)->per_target = 1;
  current_variable_set_list = &global_setlist;

  unsigned int saved_level = tundlevel;
  // The level handed to a recipe is computed from this counter, 2 + 1 = 3; the "7" stored in the
  // variable is ignored.
  tundlevel = 2;
  char **env = target_environment(t);
  tundlevel = saved_level;
  std::vector<std::string> got;
  for (char **e = env; *e != nullptr; ++e) got.push_back(*e);
  free(env);
  // The order of the environment follows the hash table, so both sides are compared sorted.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"CMDV=c", "ENVV=$(not expanded)", "EXPV=target",
                                   "TUNDLEVEL=3"};
  EXPECT_EQ(got, want);

  // Exporting everything adds FILEV and Y. It does not overrule export_never on UNEXP, the
  // unusable name a-b, or export_if_set on the empty TUNDFILES.
  export_all_variables = 1;
  env = target_environment(nullptr);
  got.clear();
  for (char **e = env; *e != nullptr; ++e) got.push_back(*e);
  free(env);
  std::sort(got.begin(), got.end());
  want = {"CMDV=c", "ENVV=$(not expanded)", "EXPV=y", "FILEV=f", "TUNDLEVEL=1", "Y=y"};
  EXPECT_EQ(got, want);
}

TEST_F(VariableTest, DumpTexts) {
  struct {
    const char *name;
    const char *value;
    int recursive;
    int append;
    const char *want;
  } cases[] = {
      {"x", "a$b", 0, 0, "# tundfile\nx := a$$b\n"},
      {"x", "$(y)", 1, 0, "# tundfile\nx = $(y)\n"},
      {"x", "z", 1, 1, "# tundfile\nx += z\n"},
      {"x", "  ", 1, 0, "# tundfile\nx = $(subst ,,  )\n"},
      {"x", "l1\nl2", 1, 0, "# tundfile\ndefine x\nl1\nl2\nendef\n"},
  };
  for (const auto &c : cases) {
    variable *v = define_variable_global(c.name, 1, c.value, origin_file, c.recursive, nullptr);
    // Set for each row, 0 included, since all rows define the same x. The expected texts are meant
    // to read back as the same value: "$" is doubled in a simple value, blanks are wrapped in a
    // call that yields them, and a newline forces the define form.
    v->append = c.append;
    testing::internal::CaptureStdout();
    print_variable(v, const_cast<char *>(""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
  floc loc = {"tf", 4};
  variable *v = define_variable_global("p", 1, "1", origin_command_line, 0, &loc);
  v->is_private = 1;
  testing::internal::CaptureStdout();
  print_variable(v, const_cast<char *>("# "));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "# command line private (from `tf', line 4)\n# p := 1\n");
  const char *pattern = "%.dump";
  // The "%" is the first character here, so the pattern itself is also the address of its "%".
  pattern_var *pv = create_pattern_var(pattern, pattern);
  std::string line = "PD += $(x)";
  ASSERT_NE(assign_variable_definition(&pv->variable, line.data()), nullptr);
  pv->variable.value = xstrdup(pv->variable.value);
  pv->variable.origin = origin_file;
  testing::internal::CaptureStdout();
  print_variable_data_base();
  std::string dump = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match at the start alone, so this checks how the dump
  // begins.
  EXPECT_EQ(dump.rfind("\n# Variables\n\n", 0), 0u);
  EXPECT_NE(dump.find("\n%.dump :\n# tundfile\n# PD += $(x)\n"), std::string::npos);
  EXPECT_NE(dump.find("\n# Pattern-specific Variable Values\n"), std::string::npos);
  EXPECT_STREQ(origin_name(origin_env_override), "environment under -e");
  EXPECT_STREQ(origin_name(origin_override), "`override' directive");
}

}  // namespace
