/*
 * Checks at the byte level how archives are scanned and how a member's date is rewritten in place.
 * Some archives come from the system's ar; others are put together from header() strings, which
 * allows damage and name styles chosen byte by byte. collect() records what ar_scan reports in a
 * vector, and the tests compare that with the bytes they wrote. The last test holds the
 * allocation-free date lookup against an answer worked out through ar_scan itself.
 */
#include "arscan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// What one callback was told, with the name copied so that it can be read after the scan has
// ended.
struct member_seen {
  std::string name;
  int truncated;
  long hdrpos, datapos, size, date;
  int mode;
};

// Returns 0 because a nonzero result would end the scan at this member. The cast back from const
// is allowed since scan() passes a vector that is not const itself.
long collect(int desc, const char *mem, int truncated, long hdrpos, long datapos, long size,
             long date, int uid, int gid, int mode, const void *arg) {
  auto *v = static_cast<std::vector<member_seen> *>(const_cast<void *>(arg));
  v->push_back({mem, truncated, hdrpos, datapos, size, date, mode});
  return 0;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One header: name, date, size, padded as the archive format wants.
std::string header(const std::string &name, long date, long size) {
  // The fields take 16+12+6+6+8+10 bytes and the trailer 2, which makes 60; the 61st byte is
  // snprintf's terminator, which must not get into the archive. The widths are minimums, so a name
  // over 16 characters would push every later field out of place.
  char buf[61];
  snprintf(buf, sizeof buf, "%-16s%-12ld%-6d%-6d%-8o%-10ld`\n", name.c_str(), date, 0, 0, 0644,
           size);
  return std::string(buf, 60);
}

class ArScan : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    dir_ = scratch_dir();
  }
  // Builds lib.a in the temp dir with the system archiver, keeping dates.
  std::string build(const std::vector<std::string> &members) {
    // Each member holds "data-", its own name and a newline, so its size follows from its name.
    // All get the same date, which the tests expect back.
    std::string cmd = "cd " + dir_ + " && ";
    for (auto &m : members)
      cmd += "echo data-" + m + " > " + m + " && touch -d @1000000000 " + m + " && ";
    cmd += "ar rcU lib.a";
    for (auto &m : members) cmd += " " + m;
    cmd += " 2>/dev/null";
    // An ASSERT can't be used here, as it returns no value from a function that must return one.
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dir_ + "/lib.a";
  }
  std::vector<member_seen> scan(const std::string &ar, long *rc = nullptr) {
    std::vector<member_seen> v;
    long r = ar_scan(ar.c_str(), collect, &v);
    if (rc) *rc = r;
    return v;
  }
  std::string dir_;
};

TEST_F(ArScan, ShortAndLongNamesFromTheArchiver) {
  std::string ar =
      build({"a.o", "b.o", "a_member_name_longer_than_fifteen.o", "another_long_member_name.o"});
  // The scan isn't expected to give -9, so a result that was never stored would show.
  long rc = -9;
  std::vector<member_seen> seen = scan(ar, &rc);
  EXPECT_EQ(rc, 0);
  std::vector<std::string> names;
  // In the ar format "/" names the symbol table, not a file, so it is left out of the comparison,
  // as are empty names.
  for (auto &m : seen)
    if (m.name != "/" && !m.name.empty()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.o", "b.o", "a_member_name_longer_than_fifteen.o",
                                             "another_long_member_name.o"}));
  for (auto &m : seen) {
    if (m.name == "a.o") {
      // The flag is set even for a name as short as a.o: it marks a name read from the fixed
      // header field, which might have been cut. A name from the long-name table is whole and gets
      // 0, as checked below.
      EXPECT_EQ(m.truncated, 1);
      EXPECT_EQ(m.date, 1000000000);
      EXPECT_EQ(m.size, 9);  // "data-a.o\n"
      EXPECT_EQ(m.datapos, m.hdrpos + 60);
      struct stat st;
      ASSERT_EQ(stat((dir_ + "/a.o").c_str(), &st), 0);
      EXPECT_EQ(m.mode & 0777, (int)(st.st_mode & 0777));
    }
    if (m.name == "another_long_member_name.o") {
      EXPECT_EQ(m.truncated, 0);
    }
  }
}

TEST_F(ArScan, LongNamesAfterHashOneSlash) {
  std::string body = "!<arch>\n";
  // After "#1/20" the name is the first 20 bytes of the data and counts in the size, so 4 bytes of
  // content give a size of 24.
  body += header("#1/20", 1234, 20 + 4) + "a_bsd_style_name.ooo" + "DATA";
  body += header("x.o/", 99, 3) + "xyz" + "\n";  // odd size: padded
  body += header("y.o/", 77, 2) + "yy";
  spit(dir_ + "/bsd.a", body);
  long rc = -9;
  std::vector<member_seen> seen = scan(dir_ + "/bsd.a", &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "a_bsd_style_name.ooo");
  EXPECT_EQ(seen[0].truncated, 0);
  EXPECT_EQ(seen[0].size, 24);
  EXPECT_EQ(seen[0].date, 1234);
  EXPECT_EQ(seen[1].name, "x.o");
  EXPECT_EQ(seen[1].truncated, 1);
  EXPECT_EQ(seen[2].name, "y.o");
  // 8 bytes of magic, 60+24 for the first member and 60+4 for the second put this header at 156.
  // The 4 is 3 bytes of data and the pad byte, which the size field leaves out.
  EXPECT_EQ(seen[2].hdrpos, 8 + 60 + 24 + 60 + 4);
}

TEST_F(ArScan, DamagedArchives) {
  std::string good = header("ok.o/", 5, 2) + "ok";
  struct {
    const char *what;
    std::string text;
    long want;
  } cases[] = {
      {"empty archive", "!<arch>\n", 0},
      {"shorter than the magic", "!<ar", -2},
      {"other magic", "<bogus>\nxxxxxxxxx", -2},
      {"short header", "!<arch>\n" + good + header("a.o/", 1, 1).substr(0, 30), -2},
      {"wrong trailer", "!<arch>\n" + header("a.o/", 1, 1).substr(0, 58) + "xx" + "a", -2},
      {"member runs past the end", "!<arch>\n" + header("a.o/", 1, 500) + "short", -2},
      {"size is no number", "!<arch>\n" + header("a.o/", 1, 0).replace(48, 10, "-5        "), -2},
      {"#1/ name longer than the member", "!<arch>\n" + header("#1/40", 1, 4) + "abcd", -2},
      {"name table offset outside the table",
       "!<arch>\n" + header("//", 0, 4) + "ab/\n" + header("/77", 1, 2) + "zz", -2},
  };
  // Bad contents give -2, whereas a file that can't be opened gives -1, as checked after the loop.
  // An archive with the magic and no members is valid. The size case overwrites the 10 bytes at
  // offset 48, where the size field starts (16+12+6+6+8), and the trailer case replaces bytes 58
  // and 59.
  for (auto &c : cases) {
    spit(dir_ + "/bad.a", c.text);
    long rc = -9;
    scan(dir_ + "/bad.a", &rc);
    EXPECT_EQ(rc, c.want) << c.what;
  }
  long rc = -9;
  scan(dir_ + "/missing.a", &rc);
  EXPECT_EQ(rc, -1);
}

TEST_F(ArScan, CallbackResultStopsTheScan) {
  std::string ar = build({"a.o", "b.o"});
  auto stop_at_b = [](int, const char *mem, int, long hdrpos, long, long, long, int, int, int,
                      const void *) -> long { return std::string(mem) == "b.o" ? hdrpos : 0; };
  // The first header sits at 8, right after the magic, so a larger result must be the position of
  // b.o handed back by the callback. Errors are negative and can't pass either.
  EXPECT_GT(ar_scan(ar.c_str(), stop_at_b, nullptr), 8);
}

using ArNameEqual = TundTest;

TEST_F(ArNameEqual, Table) {
  struct {
    const char *sought, *mem;
    int truncated, want;
  } cases[] = {
      {"util.o", "util.o", 0, 1},
      {"dir/util.o", "util.o", 0, 1},
      {"util.o", "util.c", 0, 0},
      {"a_very_long_name_x.o", "a_very_long_nam", 1, 1},
      {"a_very_long_name_x.o", "a_very_long_nam", 0, 0},
      {"a.o", "a.o.x", 1, 0},
  };
  // The flag lets the 15 stored characters a_very_long_nam stand for the longer name sought;
  // without it the same pair differs. It doesn't make a.o match a.o.x. A directory in the sought
  // name is skipped.
  for (auto &c : cases)
    EXPECT_EQ(ar_name_equal(c.sought, c.mem, c.truncated), c.want) << c.sought << " " << c.mem;
}

TEST_F(ArScan, TouchRewritesOnlyTheDateField) {
  std::string ar = build({"a.o", "b.o", "a_member_name_longer_than_fifteen.o"});
  std::string before = slurp(ar);
  EXPECT_EQ(ar_member_touch(ar.c_str(), "a_member_name_longer_than_fifteen.o"), 0);
  std::string after = slurp(ar);
  // The comparisons below use the same offsets in both copies, so the sizes must agree first.
  ASSERT_EQ(before.size(), after.size());

  long pos = -1;
  for (auto &m : scan(ar))
    if (m.name == "a_member_name_longer_than_fifteen.o") pos = m.hdrpos;
  // Without a found header the offsets below would point at the wrong bytes.
  ASSERT_GT(pos, 0);
  struct stat st;
  ASSERT_EQ(stat(ar.c_str(), &st), 0);
  // The date field follows the 16-byte name and is 12 bytes wide, so it covers offsets 16 to 27 of
  // the header.
  std::string field = after.substr(pos + 16, 12);
  // The field is padded with spaces to its full width; a terminator left by string formatting
  // would damage it.
  EXPECT_EQ(field.find('\0'), std::string::npos);
  std::string digits = std::to_string((long)st.st_mtime);
  EXPECT_EQ(field, digits + std::string(12 - digits.size(), ' '));
  // Everything before the field and from offset 28 on must be as it was.
  EXPECT_EQ(before.substr(0, pos + 16), after.substr(0, pos + 16));
  EXPECT_EQ(before.substr(pos + 28), after.substr(pos + 28));

  for (auto &m : scan(ar))
    if (m.name == "a_member_name_longer_than_fifteen.o") {
      EXPECT_EQ(m.date, (long)st.st_mtime);
    }
  // The system archiver still reads the archive and every member.
  std::string cmd = "cd " + dir_ + " && ar tv lib.a > listing 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  std::string listing = slurp(dir_ + "/listing");
  EXPECT_NE(listing.find("a_member_name_longer_than_fifteen.o"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.o"), std::string::npos) << listing;
}

TEST_F(ArScan, TouchFailures) {
  std::string ar = build({"a.o"});
  // The results differ by cause: 1 for a member not found, -1 for an archive that can't be opened,
  // -2 for a file that is no archive. The last check shows that such a file isn't written to.
  EXPECT_EQ(ar_member_touch(ar.c_str(), "nosuch.o"), 1);
  EXPECT_EQ(ar_member_touch((dir_ + "/missing.a").c_str(), "a.o"), -1);
  spit(dir_ + "/bad.a", "not an archive at all");
  EXPECT_EQ(ar_member_touch((dir_ + "/bad.a").c_str(), "a.o"), -2);
  EXPECT_EQ(slurp(dir_ + "/bad.a"), "not an archive at all");
}

}  // namespace

namespace {

// The date ar_scan finds for member: that of the first member of that name
// whose date is not 0 (what a member's date lookup asks of it).
long date_by_scan(const std::string &ar, const char *member) {
  // A matching member with date 0 returns 0, just like one that doesn't match, so the scan goes on
  // to a later member of the same name. The lambda captures nothing, as it must convert to a plain
  // function pointer; the name sought travels through arg.
  auto first_dated = [](int, const char *mem, int truncated, long, long, long, long date, int, int,
                        int, const void *arg) -> long {
    return ar_name_equal(static_cast<const char *>(arg), mem, truncated) ? date : 0;
  };
  return ar_scan(ar.c_str(), first_dated, member);
}

// The handler's allocation-free lookup reads every kind of name as ar_scan
// does: short and truncated ones, the long-name table, names after "#1/",
// members with a zero date, damage.
TEST_F(ArScan, MemberDateWithoutAllocationAgreesWithTheScan) {
  std::string sys = build({"a.o", "b.o", "a_member_name_longer_than_fifteen.o",
                           "another_long_member_name.o", "x"});
  // Entries at 0, 26 and 39; the table is padded to an even size.
  std::string table = "long_name_in_the_table.o/\nsecond_entry\n/x\n";
  std::string body = "!<arch>\n";
  body += header("//", 0, (long)table.size()) + table;
  // The three entries take 26+13+3 = 42 bytes, so no pad is added as the table stands; it matters
  // once an entry changes the size to an odd one.
  if (table.size() % 2 != 0) body += "\n";
  body += header("/0", 11, 2) + "aa";
  body += header("/26", 12, 2) + "bb";
  body += header("/39", 13, 2) + "cc";
  body += header("#1/20", 14, 24) + "a_bsd_style_name.oooDATA";
  // The explicit length keeps the bytes after the embedded NUL. The name field is 8 bytes long,
  // but the name ends at the NUL, so it is looked up as nul.
  body += header("#1/8", 15, 8) + std::string("nul\0pad!", 8);
  // Two members share a name and the first has no date, so the lookup must pass it and give 16.
  body += header("zero.o/", 0, 2) + "zz";
  body += header("zero.o/", 16, 2) + "zz";
  // The name and its slash fill the 16-byte field exactly, so this entry can also stand for a
  // longer name with the same 15 characters.
  body += header("fifteen_chars_x/", 17, 2) + "ff";
  body += header("plain.o", 18, 2) + "pp";
  spit(dir_ + "/made.a", body);
  spit(dir_ + "/bad.a", "!<arch>\n" + header("//", 0, 4) + "ab/\n" + header("/77", 1, 2) + "zz");
  const struct {
    std::string ar;
    const char *member;
  } cases[] = {
      {sys, "a.o"}, {sys, "dir/b.o"}, {sys, "a_member_name_longer_than_fifteen.o"},
      {sys, "another_long_member_name.o"}, {sys, "a_member_name_l"}, {sys, "x"}, {sys, "none.o"},
      {dir_ + "/made.a", "long_name_in_the_table.o"}, {dir_ + "/made.a", "long_name_in_the_table"},
      {dir_ + "/made.a", "second_entry"}, {dir_ + "/made.a", "second"},
      {dir_ + "/made.a", "/x"}, {dir_ + "/made.a", "a_bsd_style_name.ooo"},
      {dir_ + "/made.a", "a_bsd_style_name.oo"}, {dir_ + "/made.a", "nul"},
      {dir_ + "/made.a", "zero.o"}, {dir_ + "/made.a", "fifteen_chars_x_and_more"},
      {dir_ + "/made.a", "fifteen_chars_x"}, {dir_ + "/made.a", "plain.o"},
      {dir_ + "/made.a", "sub/plain.o"}, {dir_ + "/made.a", "with\nnewline"},
      {dir_ + "/bad.a", "a.o"}, {dir_ + "/missing.a", "a.o"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ar_scan_member_date(c.ar.c_str(), c.member), date_by_scan(c.ar, c.member))
        << c.ar << " " << c.member;
  // Agreement alone would miss a mistake that both lookups share, so some dates are also checked
  // against the values written above.
  EXPECT_EQ(ar_scan_member_date(sys.c_str(), "another_long_member_name.o"), 1000000000);
  EXPECT_EQ(ar_scan_member_date((dir_ + "/made.a").c_str(), "long_name_in_the_table.o"), 11);
  EXPECT_EQ(ar_scan_member_date((dir_ + "/made.a").c_str(), "zero.o"), 16);
  EXPECT_EQ(ar_scan_member_date((dir_ + "/made.a").c_str(), "second_entry"), 12);
  EXPECT_EQ(ar_scan_member_date((dir_ + "/made.a").c_str(), "nul"), 15);
}

}  // namespace
