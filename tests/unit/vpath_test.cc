/*
 * Tests how directory search lists are built, printed, searched and cleared, working against real
 * files in a temporary tree. The fixture makes the tree once for the suite and empties the search
 * state before each test. A test then adds directives or defines VPATH and GPATH, calls
 * build_vpath_lists when variables are involved, and checks vpath_search, gpath_search or the
 * printed data base. The printed text is compared literally, so a change in its wording or spacing
 * breaks these tests.
 */
#include "vpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dir.h"
#include "file.h"
#include "main.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

class Vpath : public TundTest {
 protected:
  static void SetUpTestSuite() {
    test_tables_once();
    char tmpl[] = "/tmp/tund-vpath.XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so root_ can only be copied from it
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Each file gets the fixed time 1000000000, which lets a test compare the reported timestamp
    // exactly. x.c exists in both d1 and d2 to show which directory wins; the other names exist in
    // one place only.
    for (const char *f :
         {"d1/x.c", "d2/x.c", "d2/only2.c", "d1/sub/y.c", "d1/t.c", "d1/m.c", "d1/readme.txt"})
      system(
          ("mkdir -p $(dirname " + root_ + "/" + f + ") && touch -d @1000000000 " + root_ + "/" + f)
              .c_str());
  }
  static void TearDownTestSuite() { system(("rm -rf " + root_).c_str()); }
  // No search path, no VPATH or GPATH and no file records.
  void SetUp() override {
    TundTest::SetUp();
    fresh_files_table();
    // Two null arguments drop every directive, while a pattern with null directories drops only
    // the entries for that pattern.
    construct_vpath_list(nullptr, nullptr);
    build_vpath_lists();
  }
  // vpath PATTERN DIRS, the directive's arguments as writable text.
  static void add(const std::string &pattern, const std::string &dirs) {
    // construct_vpath_list takes writable text, so it is handed local copies rather than the
    // caller's constant strings.
    std::string p = pattern, d = dirs;
    construct_vpath_list(p.data(), d.data());
  }
  static void clear(const std::string &pattern) {
    std::string p = pattern;
    construct_vpath_list(p.data(), nullptr);
  }
  static std::string dump() {
    testing::internal::CaptureStdout();
    print_vpath_data_base();
    return testing::internal::GetCapturedStdout();
  }
  static std::string r(const std::string &rel) { return root_ + "/" + rel; }
  // Static because the suite-level set-up and tear-down, which run without a fixture object, need
  // it.
  static std::string root_;
};
std::string Vpath::root_;

TEST_F(Vpath, ElementsOfTheDirectoryList) {
  // Colons and blanks both separate elements, and repeated, leading or trailing separators add no
  // empty ones. In the last case "." and "./" vanish, "src/" loses its slash and "/" stays whole,
  // leaving src:/.
  struct {
    const char *dirs, *want;
  } cases[] = {
      {"src:lib", "vpath %.c src:lib\n"},
      {"src lib", "vpath %.c src:lib\n"},
      {" :src\t: lib: ", "vpath %.c src:lib\n"},
      {". src/ ./ /", "vpath %.c src:/\n"},
  };
  for (auto &c : cases) {
    // Directives accumulate, so without this the second case would print two entries and fail the
    // count of 1.
    construct_vpath_list(nullptr, nullptr);
    add("%.c", c.dirs);
    EXPECT_EQ(dump(), std::string("\n# VPATH Search Paths\n\n") + c.want +
                          "\n# 1 `vpath' search paths.\n" +
                          "\n# No general (`VPATH' variable) search path.\n")
        << c.dirs;
  }
  construct_vpath_list(nullptr, nullptr);
  add("%.c", ". ./");  // nothing left: no entry
  EXPECT_EQ(dump(),
            "\n# VPATH Search Paths\n\n# No `vpath' search paths.\n"
            "\n# No general (`VPATH' variable) search path.\n");
}

TEST_F(Vpath, ClearingByPattern) {
  add("%.c", "a");
  add("%.h", "b");
  add("%.c", "c");
  add("x%", "d");
  // Removes both %.c entries, a and c, though they were added on either side of another pattern.
  clear("%.c");
  std::string out = dump();
  EXPECT_EQ(out.find("%.c"), std::string::npos) << out;
  EXPECT_NE(out.find("vpath %.h b\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vpath x% d\n"), std::string::npos) << out;
  clear("%x");  // same length, % elsewhere: nothing removed
  EXPECT_NE(dump().find("vpath x% d\n"), std::string::npos);
  construct_vpath_list(nullptr, nullptr);
  EXPECT_NE(dump().find("# No `vpath' search paths."), std::string::npos);
}

TEST_F(Vpath, SearchFindsNamesAndTimes) {
  add("%.c", r("d1") + ":" + r("d2"));
  FILE_TIMESTAMP mt = 0;
  // 99 is no valid answer here, so reading 0 later proves the search wrote both indexes.
  unsigned int vi = 99, pi = 99;
  const char *found = vpath_search("x.c", &mt, &vi, &pi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d1/x.c"));
  // Compares pointers, not text: the result must be the very string held in the string cache.
  EXPECT_EQ(found, strcache_add(r("d1/x.c").c_str()));
  EXPECT_EQ(mt, file_timestamp_cons(found, 1000000000, 0));
  EXPECT_EQ(vi, 0u);
  EXPECT_EQ(pi, 0u);

  found = vpath_search("only2.c", nullptr, &vi, &pi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d2/only2.c"));
  // The path index counts directories within the matching directive: d1 is 0, d2 is 1.
  EXPECT_EQ(pi, 1u);

  // A name may carry its own directory part, and each output pointer may be null.
  found = vpath_search("sub/y.c", nullptr, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d1/sub/y.c"));

  // Listed in the cache but gone from the disk: stat rejects it and the
  // search goes on to the next directory.
  std::string stale = r("d1/only2.c");
  system(("touch " + stale).c_str());
  ASSERT_EQ(dir_file_exists_p(r("d1").c_str(), "zzz"), 0);  // d1 read to its end
  unlink(stale.c_str());
  found = vpath_search("only2.c", nullptr, nullptr, &pi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d2/only2.c"));

  // Three ways to find nothing: no directory has the file, no pattern matches the name, and the
  // name is absolute, which fails even though it ends in .c and exists.
  EXPECT_EQ(vpath_search("missing.c", &mt, nullptr, nullptr), nullptr);
  EXPECT_EQ(vpath_search("x.h", &mt, nullptr, nullptr), nullptr);
  EXPECT_EQ(vpath_search(r("d1/x.c").c_str(), &mt, nullptr, nullptr), nullptr);
}

TEST_F(Vpath, RootDirectory) {
  add("%", "/");
  // The root directory must join to /tmp, without a doubled slash.
  const char *found = vpath_search("tmp", nullptr, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "/tmp");
}

TEST_F(Vpath, TargetsOnlyMatchTargets) {
  add("%.c", r("d1"));
  // Mentioned only, not on disk: good enough for a name that is no target.
  file *ghost = enter_file(strcache_add(r("d1/ghost.c").c_str()));
  FILE_TIMESTAMP mt = 7;
  const char *found = vpath_search("ghost.c", &mt, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  // The candidate was accepted from its file record alone, so no time is known; the starting 7
  // shows that mt was written.
  EXPECT_EQ(mt, UNKNOWN_MTIME);
  // A name that is a target takes a candidate only when it is a target too.
  enter_file(strcache_add("ghost.c"))->is_target = 1;
  EXPECT_EQ(vpath_search("ghost.c", nullptr, nullptr, nullptr), nullptr);
  ghost->is_target = 1;
  EXPECT_NE(vpath_search("ghost.c", nullptr, nullptr, nullptr), nullptr);
  // Special times of a record found this way are passed on.
  ghost->mtime = OLD_MTIME;
  EXPECT_NE(vpath_search("ghost.c", &mt, nullptr, nullptr), nullptr);
  EXPECT_EQ(mt, OLD_MTIME);
}

TEST_F(Vpath, DirectivesInOrderThenVpathAndGpath) {
  add("%.c", r("d2"));
  add("%.c", r("d1"));
  add("%.h", r("d1"));
  define_variable_global("VPATH", 5, r("d1").c_str(), origin_file, 0, NILF);
  define_variable_global("GPATH", 5, (r("d2") + " " + r("d1/sub")).c_str(), origin_file, 0, NILF);
  // SetUp built the lists before these variables existed, so they must be built again here.
  build_vpath_lists();
  unsigned int vi = 99, pi = 99;
  const char *found = vpath_search("x.c", nullptr, &vi, &pi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d2/x.c"));  // first directive wins
  EXPECT_EQ(vi, 0u);
  found = vpath_search("m.c", nullptr, &vi, &pi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d1/m.c"));
  EXPECT_EQ(vi, 1u);
  found = vpath_search("readme.txt", nullptr, &vi, &pi);  // only VPATH, pattern %
  ASSERT_NE(found, nullptr);
  // The three directives take indexes 0 to 2, and the general VPATH list comes after them as 3.
  EXPECT_EQ(vi, 3u);

  std::string out = dump();
  EXPECT_NE(out.find("vpath %.c " + r("d2") + "\nvpath %.c " + r("d1") + "\nvpath %.h "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n# 3 `vpath' search paths.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n# General (`VPATH' variable) search path:\n# " + r("d1") + "\n"),
            std::string::npos)
      << out;

  std::string d2 = r("d2/x.c");
  // The second argument is the length of the directory part to look up. One character less ends in
  // "/d", which is not an element of GPATH.
  EXPECT_EQ(gpath_search(d2.c_str(), (unsigned int)r("d2").size()), 1);
  EXPECT_EQ(gpath_search(d2.c_str(), (unsigned int)r("d2").size() - 1), 0);
  std::string d1 = r("d1/x.c");
  // d1 is in VPATH and is a prefix of the GPATH element d1/sub, yet neither counts: gpath_search
  // needs a whole GPATH element.
  EXPECT_EQ(gpath_search(d1.c_str(), (unsigned int)r("d1").size()), 0);

  // vpath directives never clear VPATH.
  construct_vpath_list(nullptr, nullptr);
  found = vpath_search("t.c", nullptr, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), r("d1/t.c"));
}

TEST_F(Vpath, ClearingEveryList) {
  add("%.c", r("d1"));
  define_variable_global("VPATH", 5, r("d1").c_str(), origin_file, 0, NILF);
  define_variable_global("GPATH", 5, r("d2").c_str(), origin_file, 0, NILF);
  build_vpath_lists();
  // readme.txt does not match %.c, so finding it proves the VPATH list is in use before the
  // clearing.
  ASSERT_NE(vpath_search("readme.txt", nullptr, nullptr, nullptr), nullptr);
  // Unlike construct_vpath_list with two nulls, this also empties the lists made from VPATH and
  // GPATH.
  vpath_clear_lists();
  EXPECT_EQ(dump(),
            "\n# VPATH Search Paths\n\n# No `vpath' search paths.\n"
            "\n# No general (`VPATH' variable) search path.\n");
  EXPECT_EQ(vpath_search("t.c", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(vpath_search("readme.txt", nullptr, nullptr, nullptr), nullptr);
  std::string d2 = r("d2/x.c");
  EXPECT_EQ(gpath_search(d2.c_str(), (unsigned int)r("d2").size()), 0);
  undefine_variable_global("VPATH", 5, origin_file);
  undefine_variable_global("GPATH", 5, origin_file);
}

}  // namespace
