// The update engine and modification times, over a fake disk.
#include "test_support.h"
#include "retund.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dir.h"
#include "function.h"
#include "hash.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"



namespace {

// name -> modification time; a link also has a target.
struct fake_entry {
  time_t s;
  long ns;
  // An entry counts as a symbolic link exactly when this is non-empty; both stat fakes and the
  // readlink fake test it that way.
  std::string link;
};
// Both maps are made by the first SetUp that runs and only cleared afterwards, so they must not be
// used before a test's SetUp.
std::map<std::string, fake_entry> *disk;
std::map<std::string, int> *stat_count;

// Zeroing the struct first gives every field other than the mode and modification time a fixed
// value, so a size read through the fakes is 0.
void fill(struct stat *st, const fake_entry &e, bool link) {
  memset(st, 0, sizeof *st);
  st->st_mode = link ? (S_IFLNK | 0777) : (S_IFREG | 0644);
  st->st_mtim.tv_sec = e.s;
  st->st_mtim.tv_nsec = e.ns;
}

// Does not follow links: a link is reported with its own time and S_IFLNK. Calls here are not
// added to stat_count.
int fake_lstat(const char *path, struct stat *st) {
  auto it = disk->find(path);
  if (it == disk->end()) {
    errno = ENOENT;
    return -1;
  }
  fill(st, it->second, !it->second.link.empty());
  return 0;
}

// Counts the call under the name asked for, before the lookup, so missing files are counted too
// and the targets of a followed link are not.
int fake_stat(const char *path, struct stat *st) {
  ++(*stat_count)[path];
  std::string p = path;
  // Eight lookups are allowed: seven links ending in a file still resolve, while eight links in a
  // row, or a loop, give ELOOP. A link's target is looked up as a whole key, not relative to the
  // link's directory.
  for (int hops = 0; hops < 8; ++hops) {
    auto it = disk->find(p);
    if (it == disk->end()) {
      errno = ENOENT;
      return -1;
    }
    if (it->second.link.empty()) {
      fill(st, it->second, false);
      return 0;
    }
    p = it->second.link;
  }
  errno = ELOOP;
  return -1;
}

// Like the system call, this cuts the target to len bytes and adds no terminating null, so the
// caller must use the returned length. A missing name gives EINVAL just as a regular file does.
ssize_t fake_readlink(const char *path, char *buf, size_t len) {
  auto it = disk->find(path);
  if (it == disk->end() || it->second.link.empty()) {
    errno = EINVAL;
    return -1;
  }
  size_t n = std::min(len, it->second.link.size());
  memcpy(buf, it->second.link.data(), n);
  return static_cast<ssize_t>(n);
}

class RetundTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    if (disk == nullptr) {
      disk = new std::map<std::string, fake_entry>;
      stat_count = new std::map<std::string, int>;
    }
    fresh_files_table();
    disk->clear();
    stat_count->clear();
    // The whole table is copied before three of its hooks are replaced, so TearDown can put it
    // back in one assignment. Hooks not replaced here keep their previous functions.
    saved_ops_ = dir_os;
    dir_os.stat = fake_stat;
    dir_os.lstat = fake_lstat;
    dir_os.readlink = fake_readlink;
    // These globals outlive a single test. A clock_skew_detected left at 1, for example, could
    // suppress the warning that FutureTimeWarnsOnce expects.
    rebuilding_tundfiles = 0;
    default_file = nullptr;
    clock_skew_detected = 0;
  }

  // The hooks go back before the base class cleans up, so that cleanup no longer sees the fake
  // disk.
  void TearDown() override {
    dir_os = saved_ops_;
    TundTest::TearDown();
  }

  // Replaces any earlier entry of the same name. Passing a link makes the entry a symbolic link
  // whose s and ns are the link's own time, not its target's.
  static void put(const char *name, time_t s, long ns = 0, const char *link = "") {
    (*disk)[name] = fake_entry{s, ns, link};
  }

  // A target record that needs no rule search.
  static file *target(const char *name) {
    file *f = enter_file(strcache_add(name));
    f->is_target = 1;
    f->implicit_searched = 1;
    return f;
  }

  // Appends at the tail, so prerequisites are visited in the order of the calls; the expected text
  // in DebugTraceIndentsByDepth relies on that.
  static void depends(file *f, file *on) {
    dep *d = alloc_dep();
    d->file = on;
    dep **tail = &f->deps;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = d;
  }

  // Every call returns the same static record, and its text is a string literal, so it must be
  // neither written to nor freed.
  static commands *recipe() {
    static commands c;
    c.text = const_cast<char *>("true");
    return &c;
  }

  // Wraps the goal in a chain of one and frees only that link; the file record lives on, so a test
  // can inspect its status fields afterwards. The tests here see -1 when no recipe had to run.
  static int update(file *goal) {
    dep *g = alloc_dep();
    g->file = goal;
    int status = update_goal_chain(g);
    free_dep(g);
    return status;
  }

  dir_ops saved_ops_;
};

TEST_F(RetundTest, NameMtime) {
  put("a", 1000, 5);
  EXPECT_EQ(name_mtime("a"), file_timestamp_cons("a", 1000, 5));
  EXPECT_EQ(name_mtime("missing"), NONEXISTENT_MTIME);
}

// The link is newer than its target, so the two modes give different answers: 1000 from the target
// without the flag, 2000 from the link with it. A regular file gives 1000 even with the flag set.
TEST_F(RetundTest, SymlinkTimesWithL) {
  put("target", 1000);
  put("lnk", 2000, 0, "target");
  EXPECT_EQ(name_mtime("lnk"), file_timestamp_cons("lnk", 1000, 0));
  opts.check_symlink_flag = 1;
  EXPECT_EQ(name_mtime("lnk"), file_timestamp_cons("lnk", 2000, 0));
  EXPECT_EQ(name_mtime("target"), file_timestamp_cons("target", 1000, 0));
}

TEST_F(RetundTest, FMtimeStoresInEveryEntryAndClearsIntermediate) {
  put("dc", 1000);
  file *first = enter_file(strcache_add("dc"));
  // Marked as double-colon before the name is entered again, since that is what lets one name have
  // two entries. Only the second is passed to f_mtime, yet both must receive the time and lose the
  // intermediate mark.
  first->double_colon = first;
  file *second = enter_file(strcache_add("dc"));
  first->intermediate = second->intermediate = 1;
  FILE_TIMESTAMP t = f_mtime(second, 1);
  EXPECT_EQ(t, file_timestamp_cons("dc", 1000, 0));
  EXPECT_EQ(first->mtime, t);
  EXPECT_EQ(second->mtime, t);
  EXPECT_FALSE(first->intermediate);
  EXPECT_FALSE(second->intermediate);
}

TEST_F(RetundTest, FutureTimeWarnsOnce) {
  int res;
  FILE_TIMESTAMP now = file_timestamp_now(&res);
  // A day ahead of the clock as read here; the warning reads the clock again,
  // so the distance it prints is a day less however long that took.
  time_t s = static_cast<time_t>(FILE_TIMESTAMP_S(now)) + 86400;
  put("fut", s, static_cast<long>(FILE_TIMESTAMP_NS(now)));
  put("fut2", s, static_cast<long>(FILE_TIMESTAMP_NS(now)));
  testing::internal::CaptureStderr();
  f_mtime(enter_file(strcache_add("fut")), 1);
  f_mtime(enter_file(strcache_add("fut2")), 1);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string head = "tund: Warning: File `fut' has modification time ";
  const std::string tail = " s in the future\n";
  ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
  // Must hold before the size subtractions below, which are unsigned and would wrap on a shorter
  // message. Being strictly greater also leaves at least one character for stoul.
  ASSERT_GT(err.size(), head.size() + tail.size()) << err;
  ASSERT_EQ(err.compare(err.size() - tail.size(), tail.size(), tail), 0) << err;
  std::string number = err.substr(head.size(), err.size() - head.size() - tail.size());
  // Also proves that only one warning was printed: a second one, for fut2, would put letters
  // between the head and the tail.
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << err;
  unsigned long distance = std::stoul(number);
  // The clock moves on between the two readings, so the distance can only shrink from 86400. An
  // hour of slack, down to 82801, keeps a slow run from failing.
  EXPECT_LE(distance, 86400UL);
  EXPECT_GT(distance, 86400UL - 3600UL);
  EXPECT_EQ(clock_skew_detected, 1);
  clock_skew_detected = 0;
}

TEST_F(RetundTest, LibrarySearch) {
  define_variable_cname(".LIBPATTERNS", "lib%.so lib%.a", origin_default, 0);
  put("/usr/lib/libfoo.a", 1000);
  file *f = enter_file(strcache_add("-lfoo"));
  // With foo put in place of %, the patterns give libfoo.so and libfoo.a, and only the second
  // exists, under /usr/lib. f_mtime then renames the record to the path found, so looking up that
  // path returns the same record.
  EXPECT_EQ(f_mtime(f, 1), file_timestamp_cons("x", 1000, 0));
  EXPECT_STREQ(f->hname, "/usr/lib/libfoo.a");
  EXPECT_EQ(lookup_file("/usr/lib/libfoo.a"), f);

  // Now the first pattern matches in the current directory, so this newer file wins over the one
  // in /usr/lib.
  put("libfoo.so", 2000);
  FILE_TIMESTAMP t = 0;
  EXPECT_STREQ(library_search("-lfoo", &t), "libfoo.so");
  EXPECT_EQ(t, file_timestamp_cons("x", 2000, 0));
  EXPECT_EQ(library_search("-lnone", nullptr), nullptr);

  // An element without % is reported and skipped, and the search goes on to lib%.a. The time
  // pointer may be null when the caller wants only the name.
  define_variable_cname(".LIBPATTERNS", "plain lib%.a", origin_default, 0);
  testing::internal::CaptureStderr();
  EXPECT_STREQ(library_search("-lfoo", nullptr), "/usr/lib/libfoo.a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tund: .LIBPATTERNS element `plain' is not a pattern\n");
}

// b is reached twice, through all and through a, but its time must be read from disk once and then
// kept. all is not on the disk, and that answer is kept as well. Having no recipe, it yields the
// nothing-to-be-done message.
TEST_F(RetundTest, NullBuildStatsEachFileOnce) {
  file *all = target("all");
  file *a = target("a");
  file *b = target("b");
  depends(all, a);
  depends(all, b);
  depends(a, b);
  put("a", 1000);
  put("b", 900);
  testing::internal::CaptureStdout();
  EXPECT_EQ(update(all), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tund: Nothing to be done for `all'.\n");
  EXPECT_EQ((*stat_count)["all"], 1);
  EXPECT_EQ((*stat_count)["a"], 1);
  EXPECT_EQ((*stat_count)["b"], 1);
  EXPECT_TRUE(all->updated);
  EXPECT_EQ(a->update_status, 0);
}

// The prefetch stays off over a fake disk: the walk still asks it for
// every file once, whatever the policy.
TEST_F(RetundTest, PrefetchLeavesFakeDiskToTheWalk) {
  // SetUp does not reset the policy, so the old value is put back at the end to keep it from
  // reaching later tests.
  worker_policy saved = workers_policy();
  workers_set_policy(workers_on);
  file *all = target("all");
  file *a = target("a");
  depends(all, a);
  put("all", 2000);
  put("a", 1000);
  dep *g = alloc_dep();
  g->file = all;
  prefetch_goal_times(g);
  free_dep(g);
  // The prefetch must not have touched the fake disk; the counts of 1 below therefore come from
  // the update walk alone.
  EXPECT_EQ((*stat_count)["a"], 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(update(all), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((*stat_count)["all"], 1);
  EXPECT_EQ((*stat_count)["a"], 1);
  workers_set_policy(saved);
}

TEST_F(RetundTest, UpToDateAndOldFile) {
  file *x = target("x");
  // The recipe decides the wording: a current target with one is called up to date, while one
  // without gets the nothing-to-be-done message.
  x->cmds = recipe();
  file *y = enter_file(strcache_add("y"));
  depends(x, y);
  put("x", 1000);
  // y as -o leaves it: very old, done.
  y->mtime = y->initial_mtime = OLD_MTIME;
  // y has no disk entry and no rule, so it must look finished already, or the engine would try to
  // find a way to make it.
  y->updated = 1;
  y->update_status = 0;
  y->command_state = cs_finished;
  testing::internal::CaptureStdout();
  EXPECT_EQ(update(x), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tund: `x' is up to date.\n");
}

TEST_F(RetundTest, DebugTraceIndentsByDepth) {
  file *x = target("x");
  file *y = target("y");
  file *z = target("z");
  depends(x, y);
  depends(x, z);
  put("z", 2000);
  opts.db_level = DB_BASIC;
  // Suppresses the closing nothing-to-be-done message, which would otherwise follow the trace, as
  // no recipe runs. z exists and so adds no line at this debug level.
  opts.silent_flag = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(update(x), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " File `x' does not exist.\n"
            "   File `y' does not exist.\n"
            "  Must retund target `y'.\n"
            "  Successfully remade target file `y'.\n"
            "Must retund target `x'.\n"
            "Successfully remade target file `x'.\n");
}

// While a is being updated, its prerequisite b leads back to a. The edge from b to a is cut with a
// message and the build goes on, leaving b without prerequisites. Equal times keep either file
// from being out of date.
TEST_F(RetundTest, CircularDependencyDropped) {
  file *a = target("a");
  file *b = target("b");
  depends(a, b);
  depends(b, a);
  put("a", 1000);
  put("b", 1000);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(update(a), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tund: Circular b <- a dependency dropped.\n");
  EXPECT_EQ(out, "tund: Nothing to be done for `a'.\n");
  EXPECT_EQ(b->deps, nullptr);
}

TEST_F(RetundTest, NoRuleIsFatal) {
  file *all = target("all");
  file *m = enter_file(strcache_add("missing"));
  m->implicit_searched = 1;
  depends(all, m);
  // EXPECT_EXIT runs the update in a child process, so the records here stay untouched and the
  // next check starts from the same state. There the missing file is itself the goal, so no
  // needed-by part appears.
  EXPECT_EXIT(update(all), testing::ExitedWithCode(2),
              "tund: \\*\\*\\* No rule to tund target `missing', needed by `all'\\.  Stop\\.");
  EXPECT_EXIT(update(m), testing::ExitedWithCode(2),
              "tund: \\*\\*\\* No rule to tund target `missing'\\.  Stop\\.");
}

TEST_F(RetundTest, NoRuleKeepGoing) {
  opts.keep_going_flag = 1;
  file *all = target("all");
  file *m = enter_file(strcache_add("missing"));
  m->implicit_searched = 1;
  depends(all, m);
  file *other = target("other");
  put("other", 5);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dep *g1 = alloc_dep();
  g1->file = all;
  g1->next = alloc_dep();
  g1->next->file = other;
  // The failure of the first goal does not stop the second, yet it decides the status of the whole
  // chain: 2, although other was fine.
  EXPECT_EQ(update_goal_chain(g1), 2);
  free_dep_chain(g1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tund: *** No rule to tund target `missing', needed by `all'.\n"
            "tund: Target `all' not remade because of errors.\n");
  EXPECT_EQ(out, "tund: Nothing to be done for `other'.\n");
  EXPECT_EQ(all->update_status, 2);
}

TEST_F(RetundTest, TouchFileKeepsContents) {
  // touch_file works on real files, so this test uses a scratch directory instead of the fake
  // disk, and the sizes below are read with the system's stat.
  std::string dir = scratch_dir();
  std::string empty = dir + "/empty", full = dir + "/full";
  FILE *fp = fopen(full.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("hello", fp);
  fclose(fp);
  file *fe = enter_file(strcache_add(empty.c_str()));
  file *ff = enter_file(strcache_add(full.c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(touch_file(fe), 0);
  EXPECT_EQ(touch_file(ff), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "touch " + empty + "\ntouch " + full + "\n");
  struct stat st;
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  // The missing file is created empty, while the existing one keeps its five bytes, so touching
  // must not truncate.
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
}

}  // namespace
