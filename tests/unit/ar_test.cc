/*
 * Checks how archive members are named, globbed, dated and touched, against archives that the
 * system's ar writes. The suite setup builds them once in a temporary directory, next to a plain
 * text file named bad.a, and the tests reach them through r(). The test that touches a member
 * successfully does so on its own copy, so the shared archives keep the dates and members the
 * other tests count on. Tests of name parsing need no files and run on the bare base fixture.
 */
#include "ar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dir.h"
#include "file.h"
#include "main.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

class Ar : public TundTest {
 protected:
  static void SetUpTestSuite() {
    test_tables_once();
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tund-ar.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // lib.a keeps real dates; det.a is written in deterministic mode (zero
    // dates), as some archivers do by default.
    std::string cmd = "cd " + root_ +
                      " && for m in b.o a.o z.o c.h a_member_name_longer_than_fifteen.o; do"
                      " echo $m > $m; touch -d @1000000000 $m; done"
                      " && ar rcU lib.a b.o a.o z.o c.h a_member_name_longer_than_fifteen.o"
                      " && ar rcD det.a a.o && echo not an archive > bad.a";
    // The members go in as b.o, a.o, z.o, so a sorted glob can't come from archive order. A
    // failing ar breaks the && chain and so fails this assertion.
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { system(("rm -rf " + root_).c_str()); }
  static std::string r(const std::string &rel) { return root_ + "/" + rel; }
  static std::string root_;
};
std::string Ar::root_;

using ArName = TundTest;

TEST_F(ArName, Recognition) {
  struct {
    const char *name;
    int want;
  } cases[] = {
      {"lib.a(x)", 1}, {"lib.a(dir/x.o)", 1}, {"lib.a()", 0}, {"(x)", 0},
      {"lib.a", 0},    {"lib.a(x", 0},        {"a(b)c", 0},   {"a(b)", 1},
  };
  for (auto &c : cases) EXPECT_EQ(ar_name(c.name), c.want) << c.name;
  // The call ends the process with status 2, so it runs in a child. The backslashes keep the
  // parentheses literal in the pattern.
  EXPECT_EXIT(ar_name("lib.a((entry))"), testing::ExitedWithCode(2),
              "attempt to use unsupported feature: `lib.a\\(\\(entry\\)\\)'");
}

TEST_F(ArName, Parse) {
  char *arname, *memname;
  ar_parse_name("lib.a(dir/x.o)", &arname, &memname);
  EXPECT_STREQ(arname, "lib.a");
  EXPECT_STREQ(memname, "dir/x.o");
  free(arname);
}

TEST_F(Ar, GlobSortsMatchingMembers) {
  std::string lib = r("lib.a");
  nameseq *n = ar_glob(lib.c_str(), "*.o", sizeof(nameseq));
  std::vector<std::string> got;
  for (nameseq *p = n; p != nullptr; p = p->next) got.push_back(p->name);
  EXPECT_EQ(got,
            (std::vector<std::string>{lib + "(a.o)", lib + "(a_member_name_longer_than_fifteen.o)",
                                      lib + "(b.o)", lib + "(z.o)"}));
  // Two char pointers are compared by address here: the name must be the string cache's own copy,
  // not just equal text. That is why the cleanup below frees the nodes and leaves the names alone.
  EXPECT_EQ(n->name, strcache_add((lib + "(a.o)").c_str()));
  EXPECT_EQ(ar_glob(lib.c_str(), "a.o", sizeof(nameseq)), nullptr);    // no wildcard
  EXPECT_EQ(ar_glob(lib.c_str(), "\\*.o", sizeof(nameseq)), nullptr);  // quoted
  EXPECT_EQ(ar_glob(lib.c_str(), "*.x", sizeof(nameseq)), nullptr);    // no match
  EXPECT_EQ(ar_glob(r("none.a").c_str(), "*", sizeof(nameseq)), nullptr);
  // The third argument is the size of each node, so a caller can ask for records larger than a
  // nameseq and still walk them as one.
  nameseq *all = ar_glob(lib.c_str(), "[a-c]*", sizeof(dep));
  int count = 0;
  for (nameseq *p = all; p != nullptr; p = p->next) ++count;
  EXPECT_EQ(count, 4);  // a.o, the long one, b.o, c.h; never the symbol table
  for (nameseq *lists[] = {n, all}; nameseq * l : lists)
    while (l != nullptr) {
      // The link is read before its node is freed.
      nameseq *next = l->next;
      free(l);
      l = next;
    }
}

TEST_F(Ar, MemberDates) {
  struct {
    std::string name;
    time_t want;
  } cases[] = {
      {r("lib.a(a.o)"), 1000000000},
      {r("lib.a(dir/a.o)"), 1000000000},
      {r("lib.a(a_member_name_longer_than_fifteen.o)"), 1000000000},
      {r("lib.a(nosuch.o)"), -1},
      {r("det.a(a.o)"), -1},  // date 0: no date
      {r("none.a(a.o)"), -1},
      {r("bad.a(a.o)"), -1},
  };
  // A directory in the member name doesn't count, so dir/a.o finds a.o. A lost member, a zero
  // date, a missing archive and a damaged one all give -1.
  for (auto &c : cases) EXPECT_EQ(ar_member_date(c.name.c_str()), c.want) << c.name;
  EXPECT_EQ(file_exists_p(r("lib.a(z.o)").c_str()), 1);
  EXPECT_EQ(file_exists_p(r("lib.a(y.o)").c_str()), 0);
}

TEST_F(Ar, TouchKeepsTheArchiveReadable) {
  std::string cmd = "cp " + r("lib.a") + " " + r("t.a");
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Taken before the touch, this is the lowest date the member may get.
  time_t before = time(nullptr);
  EXPECT_EQ(ar_touch(r("t.a(b.o)").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(r("t.a").c_str(), &st), 0);
  // The member gets the archive's time as it was read during the touch; the
  // header's own write may move the archive's time on into the next second.
  time_t date = ar_member_date(r("t.a(b.o)").c_str());
  EXPECT_GE(date, before);
  EXPECT_LE(date, st.st_mtime);
  EXPECT_EQ(ar_member_date(r("t.a(a.o)").c_str()), 1000000000);
  // ar itself must still list the copy and extract b.o, whose content is its own name on one line;
  // grep -x wants that whole line.
  cmd = "cd " + root_ + " && ar tv t.a >/dev/null 2>&1 && ar p t.a b.o | grep -qx b.o";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Ar, TouchFailuresAreReported) {
  struct {
    std::string name, message;
  } cases[] = {
      {r("lib.a(nosuch.o)"),
       "tund: touch: Member `nosuch.o' does not exist in `" + r("lib.a") + "'\n"},
      {r("none.a(a.o)"), "tund: touch: Archive `" + r("none.a") + "' does not exist\n"},
      {r("bad.a(a.o)"), "tund: touch: `" + r("bad.a") + "' is not a valid archive\n"},
  };
  // Each failure returns 1, so just the message tells them apart. The capture is restarted per
  // case to compare one message at a time.
  for (auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ar_touch(c.name.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
