// File records, the files table, graph completion and timestamps.
#include "test_support.h"
#include "file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "hash.h"
#include "main.h"
#include "strcache.h"
#include "function.h"
#include "variable.h"



namespace {

// Tests build file records by hand, link them with dep_on and recipe, and then call the graph
// functions on them. Each test starts from a new files table, because the same short names such as
// "a" and "b" recur and a record left from an earlier test would be found again.
class FileTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    fresh_files_table();
  }

  // The name is interned first, so the string outlives the caller's argument, which is sometimes
  // the buffer of a local std::string.
  static file *enter(const char *name) { return enter_file(strcache_add(name)); }

  // The new link stands alone; callers that want a chain set next themselves.
  static dep *dep_on(file *f) {
    dep *d = alloc_dep();
    d->file = f;
    return d;
  }

  // The record starts zeroed, so members not set here are null or 0. The text is a heap copy, not
  // the literal, and the location is what the merge messages print.
  static commands *recipe(const char *fname, unsigned long line) {
    commands *c = static_cast<commands *>(xcalloc(sizeof(commands)));
    c->location.filenm = fname ? strcache_add(fname) : nullptr;
    c->location.lineno = line;
    c->text = xstrdup("true");
    return c;
  }
};

TEST_F(FileTest, TimestampEncoding) {
  // The encoding is 3 + (seconds << 30) + nanoseconds; 30 bits are enough because 999999999 is
  // below 2^30 = 1073741824. So 2 s and 5 ns give 3 + 2 * 2^30 + 5. The last row holds the largest
  // seconds value, 2^34 - 1, which just fills the 34 bits left in a 64-bit stamp.
  struct {
    long long s;
    int ns;
    FILE_TIMESTAMP want;
  } cases[] = {
      {0, 0, 3},
      {1, 0, 3 + (FILE_TIMESTAMP(1) << 30)},
      {2, 5, 3 + (FILE_TIMESTAMP(2) << 30) + 5},
      {1000000000, 999999999, 3 + (FILE_TIMESTAMP(1000000000) << 30) + 999999999},
      {0x3FFFFFFFFLL, 999999999, ORDINARY_MTIME_MAX},
  };
  for (const auto &c : cases) {
    FILE_TIMESTAMP ts = file_timestamp_cons("x", static_cast<time_t>(c.s), c.ns);
    EXPECT_EQ(ts, c.want) << c.s;
    EXPECT_EQ(FILE_TIMESTAMP_S(ts), static_cast<FILE_TIMESTAMP>(c.s));
    EXPECT_EQ(FILE_TIMESTAMP_NS(ts), c.ns);
    // Ordinary stamps must lie strictly between the special values, so that a plain comparison
    // orders real files against "very old" and "very new".
    EXPECT_LT(OLD_MTIME, ts);
    EXPECT_GT(NEW_MTIME, ts);
  }
  EXPECT_LT(NONEXISTENT_MTIME, OLD_MTIME);
  EXPECT_LT(OLD_MTIME, ORDINARY_MTIME_MIN);
}

TEST_F(FileTest, TimestampOutOfRangeIsClamped) {
  testing::internal::CaptureStderr();
  // Times before the epoch have no encoding and become the smallest ordinary stamp.
  EXPECT_EQ(file_timestamp_cons("old", -5, 0), ORDINARY_MTIME_MIN);
  // 0x400000000 is 2^34, one second past the largest that fits. With a null name the warning
  // speaks of "Current time" instead of a file.
  EXPECT_EQ(file_timestamp_cons(nullptr, static_cast<time_t>(0x400000000LL), 0), ORDINARY_MTIME_MAX);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("old: Timestamp out of range; substituting "), std::string::npos) << err;
  EXPECT_NE(err.find("Current time: Timestamp out of range; substituting "), std::string::npos) << err;
}

TEST_F(FileTest, TimestampPrintedForm) {
  struct tm tm = {};
  tm.tm_year = 2020 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 5;
  // Lets mktime work out whether daylight saving applies, so the hour stays 12 in whatever zone
  // the test runs.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // The fraction is nine digits with trailing zeros cut: 120 ns is 000000120 and prints as
  // .00000012. A zero fraction loses its point as well.
  struct {
    int ns;
    const char *want;
  } cases[] = {
      {500000000, "2020-01-02 12:00:05.5"},
      {0, "2020-01-02 12:00:05"},
      {120, "2020-01-02 12:00:05.00000012"},
      {999999999, "2020-01-02 12:00:05.999999999"},
  };
  for (const auto &c : cases) {
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    file_timestamp_sprintf(buf, file_timestamp_cons(nullptr, t, c.ns));
    EXPECT_STREQ(buf, c.want);
  }
}

TEST_F(FileTest, TimestampNow) {
  int resolution = 0;
  FILE_TIMESTAMP now = file_timestamp_now(&resolution);
  EXPECT_GE(resolution, 1);
  EXPECT_TRUE(now >= ORDINARY_MTIME_MIN && now <= ORDINARY_MTIME_MAX);
  // The two clock readings are taken at different moments, hence the tolerance of two seconds.
  EXPECT_NEAR(static_cast<double>(FILE_TIMESTAMP_S(now)), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(FileTest, LookupNormalisesDotSlash) {
  file *foo = enter("foo");
  file *dot = enter("./");
  // Leading "./" and the extra slashes after it are dropped before the search. When nothing else
  // remains, as in "././", the name sought is "./" itself. Lookup does not create records, so
  // "./bar" gives null.
  struct {
    const char *name;
    file *want;
  } cases[] = {
      {"foo", foo},   {"./foo", foo}, {"././foo", foo}, {".//foo", foo},
      {"./", dot},    {".//", dot},   {"././", dot},    {"./bar", nullptr},
  };
  for (const auto &c : cases) EXPECT_EQ(lookup_file(c.name), c.want) << c.name;
  // Entering a known name again returns the existing record, as long as it is not marked
  // double-colon.
  EXPECT_EQ(enter("foo"), foo);
  EXPECT_EQ(foo->update_status, -1);
  EXPECT_EQ(foo->dc_last, foo);
}

TEST_F(FileTest, DoubleColonChain) {
  file *first = enter("dc");
  // Without this mark the next enter would return the same record instead of adding one to the
  // chain.
  first->double_colon = first;  // the reader marks the first :: entry so
  file *second = enter("dc");
  file *third = enter("dc");
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(first->dc_next, second);
  EXPECT_EQ(second->dc_next, third);
  EXPECT_EQ(third->dc_next, nullptr);
  // The first record keeps the tail in dc_last, and the others point back to it through
  // double_colon. Lookup by name finds only that first record; the rest are reached through
  // dc_next.
  EXPECT_EQ(first->dc_last, third);
  EXPECT_EQ(second->double_colon, first);
  EXPECT_EQ(third->double_colon, first);
  EXPECT_EQ(lookup_file("dc"), first);
}

TEST_F(FileTest, RenameIntoVacantName) {
  file *f = enter("old");
  rename_file(f, strcache_add("dir/old"));
  EXPECT_EQ(lookup_file("old"), nullptr);
  EXPECT_EQ(lookup_file("dir/old"), f);
  EXPECT_STREQ(f->name, "dir/old");

  file *g = enter("other");
  // Only the key in the table changes here. rename_file, above, changes the name in the record as
  // well.
  rehash_file(g, strcache_add("dir/other"));
  EXPECT_EQ(lookup_file("dir/other"), g);
  EXPECT_STREQ(g->name, "other");  // rehash keeps the name
}

TEST_F(FileTest, MergeKeepsSurvivorRecipeAndJoinsDeps) {
  file *a = enter("a");
  file *b = enter("b");
  file *x = enter("x");
  file *y = enter("y");
  a->cmds = recipe("tf", 3);
  b->cmds = recipe("tf", 7);
  a->deps = dep_on(x);
  b->deps = dep_on(y);
  a->precious = 1;
  // The values are picked so that a has the larger mtime and the smaller initial_mtime; b must end
  // up with both of them, 100 and 4.
  a->mtime = 100;
  b->mtime = 50;
  b->initial_mtime = 9;
  a->initial_mtime = 4;
  // Kept so that the check after the merge compares the very pointer, not just an equal recipe.
  commands *bcmds = b->cmds;

  testing::internal::CaptureStderr();
  // The name "b" is taken, so a is merged into the record that holds it. That record survives, and
  // a keeps a merged_into link for code that still holds a pointer to it.
  rehash_file(a, strcache_add("b"));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(a->merged_into, b);
  EXPECT_EQ(follow_merged(a), b);
  EXPECT_EQ(lookup_file("a"), nullptr);
  EXPECT_EQ(lookup_file("b"), b);
  EXPECT_EQ(b->cmds, bcmds);
  ASSERT_NE(b->deps, nullptr);
  // The survivor's own prerequisites come first and those of the merged record are appended.
  EXPECT_EQ(b->deps->file, y);
  ASSERT_NE(b->deps->next, nullptr);
  EXPECT_EQ(b->deps->next->file, x);
  EXPECT_TRUE(b->precious);
  EXPECT_EQ(b->mtime, 100u);
  EXPECT_EQ(b->initial_mtime, 4u);
  EXPECT_NE(err.find("tf:3: Recipe was specified for file `a' at tf:7,\n"), std::string::npos) << err;
  EXPECT_NE(err.find("tf:3: but `a' is now considered the same file as `b'.\n"), std::string::npos);
  EXPECT_NE(err.find("tf:3: Recipe for `b' will be ignored in favor of the one for `a'.\n"),
            std::string::npos);
}

TEST_F(FileTest, MergeTakesRecipeWhenSurvivorHasNone) {
  file *a = enter("a");
  file *b = enter("b");
  a->cmds = recipe("tf", 1);
  rehash_file(a, strcache_add("b"));
  // The recipe is shared, not copied: both records point to the same commands.
  EXPECT_EQ(b->cmds, a->cmds);
}

TEST_F(FileTest, MergeSingleColonIntoDoubleColonIsFatal) {
  file *a = enter("a");
  // Makes a an explicit target without double_colon, which is the combination that cannot join a
  // double-colon entry.
  a->is_target = 1;
  file *b = enter("b");
  b->double_colon = b;
  EXPECT_EXIT(rehash_file(a, strcache_add("b")), testing::ExitedWithCode(2),
              "can't rename single-colon `a' to double-colon `b'");
}

TEST_F(FileTest, CopyDepChainKeepsOrderAndOwnsExpansionText) {
  dep *d1 = dep_on(enter("one"));
  dep *d2 = alloc_dep();
  // Text awaiting second expansion is a heap string owned by its link. The copy therefore needs
  // its own duplicate, as both chains are freed below; the file of the first link is simply
  // shared.
  d2->name = xstrdup("$(X)");
  d2->needs_second_expansion = 1;
  d2->order_only = 1;
  d1->next = d2;
  dep *c = copy_dep_chain(d1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->file, d1->file);
  ASSERT_NE(c->next, nullptr);
  EXPECT_STREQ(c->next->name, "$(X)");
  EXPECT_NE(c->next->name, d2->name);
  EXPECT_TRUE(c->next->order_only);
  EXPECT_EQ(c->next->next, nullptr);
  free_dep_chain(c);
  free_dep_chain(d1);
}

TEST_F(FileTest, PrintFile) {
  file *t = enter("t");
  t->is_target = 1;
  t->phony = 1;
  t->mtime = NONEXISTENT_MTIME;
  const char *names[] = {"a", "b", "c", "d"};
  // Holds the address of the pointer to fill next, so the first link needs no special case and the
  // order a, b, c, d is kept.
  dep **tail = &t->deps;
  for (int i = 0; i < 4; ++i) {
    dep *d = dep_on(enter(names[i]));
    // The last two, c and d, are order-only and must print after the bar.
    d->order_only = i >= 2;
    *tail = d;
    tail = &d->next;
  }
  // With is_target unset the record prints under "Not a target". Its mtime is left as entered,
  // which prints as never checked, unlike the explicit NONEXISTENT_MTIME of t.
  file *o = enter("o");
  o->deps = dep_on(enter("c"));
  o->deps->order_only = 1;
  o->update_status = 0;
  o->updated = 1;
  // The success line needs the finished state together with updated and an update_status of 0.
  o->command_state = cs_finished;

  testing::internal::CaptureStdout();
  print_file(t);
  print_file(o);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n"
            "t: a b | c d\n"
            "#  Phony target (prerequisite of .PHONY).\n"
            "#  Implicit rule search has not been done.\n"
            "#  File does not exist.\n"
            "#  File has not been updated.\n"
            "\n"
            "# Not a target:\n"
            "o: | c\n"
            "#  Implicit rule search has not been done.\n"
            "#  Modification time never checked.\n"
            "#  File has been updated.\n"
            "#  Successfully updated.\n");
}

TEST_F(FileTest, SnapDepsAppliesSpecialTargets) {
  file *phony = enter(".PHONY");
  file *clean = enter("clean");
  phony->deps = dep_on(clean);
  phony->is_target = 1;
  file *ignore = enter(".IGNORE");
  file *a = enter("a");
  // Given a prerequisite, .IGNORE marks that file alone. The global flag is saved below to show
  // that it does not change.
  ignore->deps = dep_on(a);
  ignore->is_target = 1;
  file *inter = enter(".INTERMEDIATE");
  file *m = enter("m.c");
  inter->deps = dep_on(m);
  file *sec = enter(".SECONDARY");
  // A target with no prerequisites, which makes the rule apply to all files. That is why b,
  // mentioned by no special target, becomes intermediate too.
  sec->is_target = 1;
  file *b = enter("b");
  int saved_ignore = opts.ignore_errors_flag;

  snap_deps();
  EXPECT_TRUE(clean->phony);
  EXPECT_TRUE(clean->is_target);
  EXPECT_EQ(clean->mtime, NONEXISTENT_MTIME);
  EXPECT_EQ(a->extra_line_flags, COMMANDS_NOERROR);
  EXPECT_EQ(opts.ignore_errors_flag, saved_ignore);
  EXPECT_TRUE(m->intermediate);
  // .SECONDARY without prerequisites keeps every file.
  EXPECT_EQ(all_secondary, 1);
  EXPECT_TRUE(b->intermediate);
  EXPECT_EQ(snapped_deps, 1);
  // This is a global outside the files table, so it is put back by hand.
  all_secondary = 0;
}

TEST_F(FileTest, EnterPrereqsSubstitutesStem) {
  dep *d1 = alloc_dep();
  d1->name = strcache_add("%.c");
  dep *d2 = alloc_dep();
  d2->name = strcache_add("%");
  d2->next = nullptr;
  d1->next = d2;
  // The empty stem turns "%.c" into ".c" and "%" into an empty name. The function returns the head
  // of the resulting chain, so callers must go on with that pointer and not with d1.
  dep *d = enter_prereqs(d1, strcache_add(""));
  // With the empty stem "%" becomes nothing and is dropped.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(d->file, lookup_file(".c"));
  // Once the link has its file, the name is cleared and is read from the file instead.
  EXPECT_EQ(d->name, nullptr);

  dep *e = alloc_dep();
  e->name = strcache_add("src/%.c");
  e = enter_prereqs(e, strcache_add("foo"));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->file->name, "src/foo.c");
  EXPECT_STREQ(e->stem, "foo");
  EXPECT_FALSE(e->static_pattern);
  free_dep_chain(d);
  free_dep_chain(e);
}

TEST_F(FileTest, RemoveIntermediatesPrintsRmLine) {
  std::string dir = scratch_dir();
  std::string p1 = dir + "/a.c", p2 = dir + "/b.c", p3 = dir + "/keep.c";
  for (const std::string &p : {p1, p2, p3}) {
    FILE *fp = fopen(p.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  file *f1 = enter(p1.c_str());
  file *f2 = enter(p2.c_str());
  file *f3 = enter(p3.c_str());
  for (file *f : {f1, f2, f3}) {
    f->intermediate = 1;
    // Status 0 marks these as successfully updated, unlike gone below, which must not appear in
    // the rm line.
    f->update_status = 0;
  }
  // Secondary files are kept even though they are also intermediate.
  f3->secondary = 1;
  file *gone = enter(strcache_add((dir + "/gone.c").c_str()));
  gone->intermediate = 1;  // never built
  // As the update engine does when their updates are tried.
  for (file *f : {f1, f2, f3, gone}) note_attempted_intermediate(f);
  prepare_fatal_signal_texts();

  testing::internal::CaptureStdout();
  remove_intermediates(0);
  std::string out = testing::internal::GetCapturedStdout();
  // Either order of the two names is accepted, because the order of removal is not part of the
  // rule being tested.
  EXPECT_TRUE(out == "rm " + p1 + " " + p2 + "\n" || out == "rm " + p2 + " " + p1 + "\n") << out;
  struct stat st;
  EXPECT_NE(stat(p1.c_str(), &st), 0);
  EXPECT_NE(stat(p2.c_str(), &st), 0);
  EXPECT_EQ(stat(p3.c_str(), &st), 0);

  // Interrupted: no rm line, one message per file removed (the handler's
  // form, from the noted files).
  FILE *fp = fopen(p1.c_str(), "w");
  // Only a.c is created again. b.c is already gone, so the interrupted pass must print one message
  // and not two, which the comparison of find with rfind below confirms.
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  remove_intermediates(1);
  out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("*** Deleting intermediate file `" + p1 + "'\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Deleting intermediate"), err.rfind("Deleting intermediate")) << err;
  EXPECT_NE(stat(p1.c_str(), &st), 0);
}

using RecipeRecords = TundTest;

TEST_F(RecipeRecords, ReleasedFromAMarkOn) {
  // The count serves as a mark: records made after it can be released together. The checks are
  // relative to it, so records that existed before the test do not matter.
  size_t mark = commands_made();
  commands *kept = alloc_commands();
  kept->text = strdup("kept");
  EXPECT_EQ(commands_made(), mark + 1);
  size_t mark2 = commands_made();
  for (int i = 0; i < 100; ++i) {
    commands *c = alloc_commands();
    EXPECT_EQ(c->text, nullptr);
    EXPECT_EQ(c->lines, nullptr);
    c->text = strdup("echo x\necho y");
    // Half of the recipes are split into lines and half are not, so the release meets both kinds.
    if (i % 2 == 0) chop_commands(c);
  }
  EXPECT_EQ(commands_made(), mark2 + 100);
  free_commands_since(mark2);
  EXPECT_EQ(commands_made(), mark2);
  // kept was made before mark2, so releasing from mark2 must leave it alone. The release from mark
  // below takes it too, after which it must not be used.
  EXPECT_STREQ(kept->text, "kept");
  free_commands_since(mark);
  EXPECT_EQ(commands_made(), mark);
}

}  // namespace
