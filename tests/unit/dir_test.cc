#include "dir.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "main.h"
#include "misc.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

// Counts the seam's directory calls, and can make readdir fail.
int opendir_calls;
int readdir_calls;
int fail_readdir;
DIR *counting_opendir(const char *name) {
  ++opendir_calls;
  return opendir(name);
}
struct dirent *counting_readdir(DIR *d) {
  ++readdir_calls;
  if (fail_readdir) {
    errno = EIO;
    return nullptr;
  }
  return readdir(d);
}
int closedir_calls;
int counting_closedir(DIR *d) {
  ++closedir_calls;
  return closedir(d);
}
DIR *refusing_opendir(const char *name) {
  errno = EACCES;
  return nullptr;
}

class DirCache : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    saved_ = dir_os;
    dir_os.opendir = counting_opendir;
    dir_os.readdir = counting_readdir;
    opendir_calls = readdir_calls = fail_readdir = 0;
    root_ = scratch_dir();
  }
  void TearDown() override {
    dir_os = saved_;
    TundTest::TearDown();
  }
  // Creates root/rel (a file, or a directory when rel ends in '/').
  std::string make(const std::string &rel) {
    std::string path = root_ + "/" + rel;
    if (path.back() == '/')
      system(("mkdir -p " + path).c_str());
    else
      system(("mkdir -p $(dirname " + path + ") && touch " + path).c_str());
    return path;
  }
  std::string p(const std::string &rel) { return root_ + "/" + rel; }
  dir_ops saved_;
  std::string root_;
};

TEST_F(DirCache, ExistenceFromOneReading) {
  make("d/x");
  make("d/y");
  make("d/sub/");
  struct {
    std::string name;
    int want;
  } cases[] = {
      {p("d/x"), 1}, {p("d/y"), 1}, {p("d/sub"), 1}, {p("d/nope"), 0},
      {p("d/"), 1},  {p("d/."), 1}, {p("missing/x"), 0}, {p("missing/"), 0},
  };
  for (auto &c : cases) EXPECT_EQ(file_exists_p(c.name.c_str()), c.want) << c.name;
  // d and d/. are one directory on disk: opened once.
  EXPECT_EQ(file_exists_p(p("d/./x").c_str()), 1);
  EXPECT_EQ(opendir_calls, 1);
  int reads = readdir_calls;
  // A file created after the directory was read through stays unseen, and
  // no lookup reads the directory again.
  make("d/late");
  EXPECT_EQ(file_exists_p(p("d/late").c_str()), 0);
  EXPECT_EQ(file_exists_p(p("d/x").c_str()), 1);
  EXPECT_EQ(readdir_calls, reads);
}

TEST_F(DirCache, RelativeAndRootNames) {
  make("rel/a");
  // "a" is looked up in ".", "/a" in "/", "d/a" in "d"; run in a child so
  // the cache's "." is this directory.
  EXPECT_EXIT(
      {
        if (chdir((root_ + "/rel").c_str()) != 0) _exit(3);
        hash_init_directories();
        int ok = file_exists_p("a") && !file_exists_p("b") && file_exists_p("/tmp") &&
                 file_exists_p("../rel/a") && !file_exists_p("../rel/b");
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(DirCache, LazyReadingStopsAtTheSoughtName) {
  for (int i = 0; i < 50; ++i) make("many/f" + std::to_string(i));
  directory *dir = find_directory(p("many").c_str());
  ASSERT_NE(dir->contents, nullptr);
  // Entry order is the file system's: ask for the first real entry read.
  DIR *d = opendir(p("many").c_str());
  std::string first;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') {
      first = e->d_name;
      break;
    }
  closedir(d);
  readdir_calls = 0;
  EXPECT_EQ(dir_file_exists_p(p("many").c_str(), first.c_str()), 1);
  EXPECT_LT(readdir_calls, 50);
  EXPECT_NE(dir->contents->dirstream, nullptr);
  EXPECT_EQ(dir_file_exists_p(p("many").c_str(), "absent"), 0);
  EXPECT_EQ(dir->contents->dirstream, nullptr);
}

TEST_F(DirCache, OpenStreamsAreCapped) {
  for (int i = 0; i < 12; ++i) {
    make("cap" + std::to_string(i) + "/f");
    int before = open_directories;
    directory *dir = find_directory(p("cap" + std::to_string(i)).c_str());
    ASSERT_NE(dir->contents, nullptr);
    EXPECT_LE(open_directories, DIR_MAX_OPEN_STREAMS - 1);
    // The stream that would be the tenth is read through and closed at once.
    EXPECT_EQ(dir->contents->dirstream == nullptr, before == DIR_MAX_OPEN_STREAMS - 1) << i;
  }
  // Reading through closes the streams again.
  for (int i = 0; i < 12; ++i) file_exists_p(p("cap" + std::to_string(i) + "/absent").c_str());
  EXPECT_EQ(open_directories, 0);
}

// Starting the cache over (as every test does) closes the streams of
// half-read directories and forgets listings and impossible names.
TEST_F(DirCache, StartingOverForgetsEverything) {
  make("over/a");
  make("over/b");
  ASSERT_NE(find_directory(p("over").c_str())->contents->dirstream, nullptr);
  EXPECT_EQ(open_directories, 1);
  file_impossible(p("over/late").c_str());
  EXPECT_EQ(file_impossible_p(p("over/late").c_str()), 1);
  make("over/late");
  hash_init_directories();
  EXPECT_EQ(open_directories, 0);
  EXPECT_EQ(file_impossible_p(p("over/late").c_str()), 0);
  EXPECT_EQ(file_exists_p(p("over/late").c_str()), 1);
  EXPECT_EQ(opendir_calls, 2);
}

TEST_F(DirCache, ImpossibleNames) {
  make("imp/real");
  make("imp/late");
  std::string gone = p("no-such-dir/x.c");
  file_impossible(gone.c_str());
  EXPECT_EQ(file_impossible_p(gone.c_str()), 1);
  EXPECT_EQ(file_exists_p(gone.c_str()), 0);
  EXPECT_EQ(file_impossible_p(p("no-such-dir/y.c").c_str()), 0);

  // Recorded before the directory was read: the name that turns up on disk
  // replaces the impossible entry.
  ASSERT_NE(find_directory(p("imp").c_str())->contents->dirstream, nullptr);
  file_impossible(p("imp/late").c_str());
  file_impossible(p("imp/never").c_str());
  EXPECT_EQ(file_impossible_p(p("imp/late").c_str()), 1);
  EXPECT_EQ(file_exists_p(p("imp/never").c_str()), 0);  // answered without reading
  EXPECT_EQ(file_impossible_p(p("imp/late").c_str()), 1);
  EXPECT_EQ(file_exists_p(p("imp/absent").c_str()), 0);  // reads to the end
  EXPECT_EQ(file_impossible_p(p("imp/late").c_str()), 0);
  EXPECT_EQ(file_exists_p(p("imp/late").c_str()), 1);
  EXPECT_EQ(file_impossible_p(p("imp/never").c_str()), 1);
}

// Names far longer than any entry on disk, as rule files may give them,
// are remembered whole: lengths that agree in their low 16 bits differ.
TEST_F(DirCache, LongImpossibleNames) {
  make("long/real");
  std::string a = p("long/" + std::string(70000, 'n'));
  std::string b = p("long/" + std::string(70000 + 65536, 'n'));
  std::string c = p("long/" + std::string(70000 - 65536, 'n'));
  file_impossible(a.c_str());
  EXPECT_EQ(file_impossible_p(a.c_str()), 1);
  EXPECT_EQ(file_impossible_p(b.c_str()), 0);
  EXPECT_EQ(file_impossible_p(c.c_str()), 0);
  file_impossible(b.c_str());
  EXPECT_EQ(file_impossible_p(b.c_str()), 1);
  EXPECT_EQ(file_exists_p(a.c_str()), 0);
  EXPECT_EQ(file_exists_p(p("long/real").c_str()), 1);
}

TEST_F(DirCache, GlobSeesTheCacheWithoutImpossibleNames) {
  make("g/a.c");
  make("g/b.c");
  make("g/c.h");
  file_impossible(p("g/zz.c").c_str());
  glob_t gl;
  memset(&gl, 0, sizeof gl);
  dir_setup_glob(&gl);
  std::string pat = p("g/*.c");
  ASSERT_EQ(glob(pat.c_str(), GLOB_ALTDIRFUNC, nullptr, &gl), 0);
  std::vector<std::string> got(gl.gl_pathv, gl.gl_pathv + gl.gl_pathc);
  EXPECT_EQ(got, (std::vector<std::string>{p("g/a.c"), p("g/b.c")}));
  globfree(&gl);

  // Pattern without wildcards goes through the lstat hook.
  memset(&gl, 0, sizeof gl);
  dir_setup_glob(&gl);
  pat = p("g/c.h");
  ASSERT_EQ(glob(pat.c_str(), GLOB_ALTDIRFUNC, nullptr, &gl), 0);
  EXPECT_EQ(gl.gl_pathc, 1u);
  globfree(&gl);

  void *s = open_dirstream(p("g").c_str());
  ASSERT_NE(s, nullptr);
  std::set<std::string> names;
  for (struct dirent *e; (e = read_dirstream(s)) != nullptr;) names.insert(e->d_name);
  ansi_free(s);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.c", "b.c", "c.h"}));
  EXPECT_EQ(open_dirstream(p("nowhere").c_str()), nullptr);
}

TEST_F(DirCache, DataBaseLines) {
  make("db/one");
  make("db/two");
  dir_os.opendir = refusing_opendir;
  find_directory(p("locked").c_str());  // does not exist: stat fails
  make("closed/");
  find_directory(p("closed").c_str());
  dir_os.opendir = counting_opendir;
  file_exists_p(p("db/nothing").c_str());
  file_impossible(p("db/nothing").c_str());

  testing::internal::CaptureStdout();
  print_dir_data_base();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\n# Directories\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("# " + p("locked") + ": could not be stat'd.\n"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(stat(p("closed").c_str(), &st), 0);
  char line[512];
  snprintf(line, sizeof line, "# %s (device %ld, inode %ld): could not be opened.\n",
           p("closed").c_str(), (long)st.st_dev, (long)(st.st_ino & 0xffffffff));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  ASSERT_EQ(stat(p("db").c_str(), &st), 0);
  snprintf(line, sizeof line, "# %s (device %ld, inode %ld): 4 files, 1 impossibilities.\n",
           p("db").c_str(), (long)st.st_dev, (long)(st.st_ino & 0xffffffff));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find(" impossibilities in "), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 14), " directories.\n");
}

TEST_F(DirCache, ClearingStartsOver) {
  make("clr/f");
  dir_os.closedir = counting_closedir;
  closedir_calls = 0;
  // A stream that is not read yet (unless too many are open) stays open
  // until the cache is cleared.
  directory *dir = find_directory(p("clr").c_str());
  ASSERT_NE(dir->contents, nullptr);
  int was_open = dir->contents->dirstream != nullptr;
  file_impossible(p("clr/never").c_str());
  file_impossible(p("nodir/x").c_str());
  dir_clear_cache();
  EXPECT_EQ(open_directories, 0);
  EXPECT_GE(closedir_calls, was_open);
  testing::internal::CaptureStdout();
  print_dir_data_base();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n# Directories\n\n\n# No files, no impossibilities in 0 directories.\n");

  // Nothing is remembered: no impossible name, and the directory is read
  // again, so a file made since is seen.
  EXPECT_EQ(file_impossible_p(p("clr/never").c_str()), 0);
  EXPECT_EQ(file_impossible_p(p("nodir/x").c_str()), 0);
  make("clr/late");
  EXPECT_EQ(file_exists_p(p("clr/late").c_str()), 1);
  EXPECT_EQ(opendir_calls, 2);
  dir_clear_cache();
}

TEST_F(DirCache, ReadErrorIsFatal) {
  make("err/x");
  fail_readdir = 1;
  EXPECT_EXIT(file_exists_p(p("err/y").c_str()), testing::ExitedWithCode(2),
              "INTERNAL: readdir: Input/output error\\.  Stop\\.\n$");
}

// Prefetched times through the real disk: each answer is taken once, a
// failed stat gives its errno, a name not given is left to the caller, and
// a quiesce drops what was not taken.
using DirPrefetch = TundTest;
TEST_F(DirPrefetch, TakenOnceThenDropped) {
  worker_policy saved = workers_policy();
  workers_set_policy(workers_on);
  char tmpl[] = "/tmp/tund-prefetch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::vector<const char *> names;
  for (int i = 0; i < 5; ++i) {
    std::string n = root + "/f" + std::to_string(i);
    FILE *f = fopen(n.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct timespec times[2] = {{1000000000 + i, 5}, {1000000000 + i, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, n.c_str(), times, 0), 0);
    names.push_back(strcache_add(n.c_str()));
  }
  const char *missing = strcache_add((root + "/none").c_str());
  // A time the table cannot hold is left to the caller to ask again.
  std::string old = root + "/old";
  FILE *of = fopen(old.c_str(), "w");
  ASSERT_NE(of, nullptr);
  fclose(of);
  struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), before_epoch, 0), 0);
  const char *old_name = strcache_add(old.c_str());
  const char *not_given = strcache_add((root + "/f4").c_str());
  names.pop_back();
  names.push_back(missing);
  names.push_back(old_name);
  names.push_back(names[0]);  // a name given twice is fetched once
  dir_prefetch_times(names.data(), names.size());
  struct timespec t;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(dir_prefetched_time(names[i], &t), 1) << i;
    EXPECT_EQ(t.tv_sec, 1000000000 + i);
    EXPECT_EQ(t.tv_nsec, 5);
    EXPECT_EQ(dir_prefetched_time(names[i], &t), 0) << i;
  }
  EXPECT_EQ(dir_prefetched_time(not_given, &t), 0);
  errno = 0;
  EXPECT_EQ(dir_prefetched_time(missing, &t), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dir_prefetched_time(old_name, &t), 0);

  dir_prefetch_times(names.data(), names.size());
  workers_quiesce();
  EXPECT_EQ(dir_prefetched_time(names[0], &t), 0);

  // Off: nothing is fetched.
  workers_set_policy(workers_off);
  dir_prefetch_times(names.data(), names.size());
  EXPECT_EQ(dir_prefetched_time(names[0], &t), 0);
  workers_set_policy(saved);
  for (int i = 0; i < 5; ++i) unlink((root + "/f" + std::to_string(i)).c_str());
  unlink(old.c_str());
  rmdir(root.c_str());
}

}  // namespace
