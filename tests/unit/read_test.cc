// The rule-file reader: line reading, continuations, comments, unquoting,
// name lists, conditionals, definitions, statements and rule recording.
#include "read.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dir.h"
#include "expand.h"
#include "file.h"
#include "hash.h"
#include "job.h"
#include "main.h"
#include "retund.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"

namespace {

// Fixture for the rule-file reader. Each test starts with an empty file table and no goal, pattern
// rule, pattern variable or read-file record. The helpers feed text in and turn results into
// strings: ev evaluates rule-file lines, val and deps_of read back what was recorded, and collapse
// and names run single parsing steps. Variables are not cleared in this SetUp, so tests that
// depend on one being unset or empty arrange that themselves.
class ReadTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    const char *home = getenv("HOME");
    had_home_ = home != nullptr;
    // The value is copied because the pointer from getenv may go stale once a test calls setenv.
    // The flag keeps an unset HOME distinct from an empty one.
    if (had_home_) saved_home_ = home;
    fresh_files_table();
    // These globals point at file records. Left alone, they could name entries of the table just
    // replaced, so tests that need them enter the targets again.
    suffix_file = nullptr;
    default_file = nullptr;
    read_tundfiles = nullptr;
    pattern_rules = last_pattern_rule = nullptr;
    num_pattern_rules = 0;
    pattern_vars = nullptr;
  }

  // Tilde expansion is tried with other homes.
  void TearDown() override {
    if (had_home_)
      setenv("HOME", saved_home_.c_str(), 1);
    else
      unsetenv("HOME");
    TundTest::TearDown();
  }

  // Evaluates text as rule-file lines.
  static void ev(const std::string &text) {
    // The parser takes a writable, NUL-terminated buffer, so the text is copied and the terminator
    // added by hand. That lets callers pass literals.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    eval_buffer(buf.data());
  }

  // The raw value of a global variable, or "<undef>".
  static std::string val(const char *name) {
    variable *v = lookup_variable(name, strlen(name));
    // A missing variable gives a marker instead of an empty string, so a test can tell undefined
    // from defined as empty.
    return v == nullptr ? "<undef>" : v->value;
  }

  static std::string collapse(const std::string &s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    collapse_continuations(buf.data());
    return buf.data();
  }

  // The names of parse_file_seq over text, joined by '|'; *rest gets the
  // text where parsing stopped.
  static std::string names(const std::string &text, int stop = 0, int flags = 0,
                           const char *prefix = nullptr, std::string *rest = nullptr) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *p = buf.data();
    // The call moves p to where parsing stopped, which is how the caller learns about unread text.
    nameseq *ns = PARSE_FILE_SEQ(&p, nameseq, stop, prefix, flags);
    std::string r;
    while (ns != nullptr) {
      if (!r.empty()) r += "|";
      r += ns->name;
      // The link is read before the node is freed. With PARSE_NO_CACHE the names belong to the
      // caller and are freed here; otherwise they stay with the string cache.
      nameseq *next = ns->next;
      if (flags & PARSE_NO_CACHE) free(const_cast<char *>(ns->name));
      free(ns);
      ns = next;
    }
    // p points into buf, which dies with this function, so the remainder is copied out.
    if (rest != nullptr) *rest = p;
    return r;
  }

  static std::string deps_of(const char *name) {
    file *f = lookup_file(name);
    std::string r;
    // A name not in the table gives a marker, while a known file without prerequisites gives an
    // empty string. Order-only prerequisites carry the suffix (oo).
    if (f == nullptr) return "<nofile>";
    for (dep *d = f->deps; d != nullptr; d = d->next) {
      if (!r.empty()) r += " ";
      r += dep_name(d);
      if (d->order_only) r += "(oo)";
    }
    return r;
  }

  // Writes text to a fresh file in a scratch directory and returns its name.
  std::string temp_file(const std::string &text) {
    // The directory is made on first use and shared by later files of the same test.
    if (temp_dir_.empty()) temp_dir_ = scratch_dir();
    std::string name = temp_dir_ + "/read_test.XXXXXX";
    // mkstemp overwrites the six X characters inside name, so name holds the real path afterwards.
    int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0);
    // Writing by size rather than as a C string lets text with embedded NUL bytes reach the file
    // whole.
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    return name;
  }

  bool had_home_ = false;
  std::string saved_home_;
  std::string temp_dir_;
};

TEST_F(ReadTest, CollapseContinuations) {
  // Backslashes before a newline are halved, and an odd one left over joins the lines. Three give
  // one backslash plus a join, so the result is x, a blank, one backslash, a blank and y; two give
  // one backslash and the newline stays. A join swallows the blanks on both sides and leaves a
  // single space.
  struct {
    const char *in, *out;
  } cases[] = {
      {"no newline", "no newline"},
      {"a \\\n   b", "a b"},
      {"a\\\nb", "a b"},
      {"a\t \\\n\t c \\\n d", "a c d"},
      {"x \\\\\\\ny", "x \\ y"},       // three backslashes keep one
      {"x\\\\\ny", "x\\\ny"},          // two: no continuation, one kept
      {"a\\b\\\nc", "a\\b c"},        // inner backslashes untouched
      {"a\n b", "a\n b"},
  };
  for (auto &c : cases) EXPECT_EQ(collapse(c.in), c.out) << c.in;
}

TEST_F(ReadTest, RemoveCommentsAndUnquote) {
  // One backslash makes the # literal and disappears. Two collapse to one, and the # then starts a
  // comment. A # inside a variable reference starts a comment as well, so $(x#y) is cut to $(x.
  struct {
    const char *in, *out;
  } comments[] = {
      {"a = b # c", "a = b "},
      {"a\\#b", "a#b"},
      {"a\\\\#b", "a\\"},
      {"$(x#y)", "$(x"},
      {"plain", "plain"},
  };
  for (auto &c : comments) {
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
    remove_comments(buf.data());
    EXPECT_STREQ(buf.data(), c.out) << c.in;
  }

  // Stop characters, blanks, and references skipped whole.
  char t1[] = "a$(x;y);b";
  // The last argument makes the scan step over $(...) as a unit, so the semicolon inside the
  // parentheses is passed and the one after them is found.
  EXPECT_STREQ(find_char_unquote(t1, ';', 0, 0, 1), ";b");
  char t2[] = "a\\;b;c";
  // Unquoting edits the buffer in place: dropping the backslash shifts the rest left by one, and
  // the returned pointer refers to the shifted text.
  char *p = find_char_unquote(t2, ';', 0, 0, 0);
  EXPECT_STREQ(t2, "a;b;c");
  EXPECT_STREQ(p, ";c");
  char t3[] = "a\\ b c";
  // With no stop characters and blank stopping on, the escaped blank becomes part of the word and
  // the next one ends it.
  EXPECT_STREQ(find_char_unquote(t3, 0, 0, 1, 0), " c");
  EXPECT_STREQ(t3, "a b c");
  char t4[] = "a$";
  // A lone $ at the end must not carry the scan beyond the terminator. In the case after it, an
  // unclosed reference swallows the rest, so its semicolon does not count.
  EXPECT_EQ(find_char_unquote(t4, ';', 0, 0, 1), nullptr);
  char t5[] = "x$(unclosed;";
  EXPECT_EQ(find_char_unquote(t5, ';', 0, 0, 1), nullptr);
  char t6[] = "a#b;c";
  EXPECT_STREQ(find_char_unquote(t6, ';', '#', 0, 0), "#b;c");
}

TEST_F(ReadTest, FindPercentCached) {
  const char *s = strcache_add("a%b");
  const char *orig = s;
  // Without a backslash there is nothing to unquote, so s stays the same pointer and the result
  // points into that very string.
  EXPECT_EQ(find_percent_cached(&s), orig + 1);
  EXPECT_EQ(s, orig);

  s = strcache_add("a\\%b");
  // An escaped percent is not a pattern character, hence the null result. The unquoted text is a
  // different cached string and s is redirected to it, so callers must use s afterwards and not
  // the pointer they passed.
  EXPECT_EQ(find_percent_cached(&s), nullptr);
  EXPECT_STREQ(s, "a%b");
  EXPECT_TRUE(strcache_iscached(s));

  s = strcache_add("a\\\\%b");
  const char *pp = find_percent_cached(&s);
  EXPECT_STREQ(s, "a\\%b");
  ASSERT_NE(pp, nullptr);
  // Two backslashes become one and the percent stays live. In the new text a is at 0, the
  // backslash at 1 and the percent at 2.
  EXPECT_EQ(pp, s + 2);

  char t[] = "x\\%y%z";
  // The uncached form rewrites the caller's buffer: the first percent loses its backslash and is
  // skipped, and the second is returned.
  EXPECT_STREQ(find_percent(t), "%z");
  EXPECT_STREQ(t, "x%y%z");
}

TEST_F(ReadTest, ParseFileSeq) {
  // Leading ./ is stripped repeatedly with extra slashes, but a bare ./ is kept because nothing
  // would be left of it. An archive list is spread over its members, so lib(a b c) gives three
  // names; without a closing parenthesis the words stay as written. A wildcard without matches
  // stays literal unless PARSE_EXISTING_ONLY drops it. With PARSE_NO_GLOB the tilde is left alone
  // too.
  struct {
    const char *in;
    int stop, flags;
    const char *out;
  } cases[] = {
      {"a b\\ c", 0, 0, "a|b c"},
      {"./foo ././foo .//x ./", 0, 0, "foo|foo|x|./"},
      {"./foo", 0, PARSE_NO_STRIP, "./foo"},
      {"lib(a b c)", 0, 0, "lib(a)|lib(b)|lib(c)"},
      {"lib( a b )", 0, 0, "lib(a)|lib(b)"},
      {"lib(a b c)", 0, PARSE_NO_ARCHIVE, "lib(a|b|c)"},
      {"x( y", 0, 0, "x(|y"},
      {"", 0, 0, ""},
      {"| a", '|', 0, ""},
      {"nomatch-*.zz", 0, 0, "nomatch-*.zz"},
      {"nomatch-*.zz", 0, PARSE_EXISTING_ONLY, ""},
      {"~/x", 0, PARSE_NO_GLOB, "~/x"},
  };
  for (auto &c : cases) EXPECT_EQ(names(c.in, c.stop, c.flags), c.out) << c.in;

  std::string rest;
  EXPECT_EQ(names("a b | c", '|', 0, nullptr, &rest), "a|b");
  // Parsing ends on the stop character and does not consume it, so the caller can see which
  // separator it met.
  EXPECT_EQ(rest, "| c");
  EXPECT_EQ(names("a b", 0, PARSE_NO_GLOB, "d/"), "d/a|d/b");
  EXPECT_EQ(names("h c", 0, PARSE_NO_CACHE), "h|c");

  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(names("~/x ~"), "/home/someone/x|/home/someone");
}

TEST_F(ReadTest, ParseFileSeqGlob) {
  std::string d = scratch_dir();
  for (const char *n : {"/a.c", "/b.c", "/c.h"}) fclose(fopen((d + n).c_str(), "w"));
  std::string got = names(d + "/*.c");
  // Either order of the matches is accepted, so the test does not tie the reader to a sorted
  // expansion.
  EXPECT_TRUE(got == d + "/a.c|" + d + "/b.c" || got == d + "/b.c|" + d + "/a.c") << got;
  EXPECT_EQ(names(d + "/*.c", 0, PARSE_NO_GLOB), d + "/*.c");
  // PARSE_EXISTING_ONLY also filters names without wildcards: none.h was not created and is
  // dropped.
  EXPECT_EQ(names(d + "/c.h " + d + "/none.h", 0, PARSE_EXISTING_ONLY), d + "/c.h");
}

TEST_F(ReadTest, ReadlineFromFileText) {
  // The result of readline is the number of physical lines it consumed, which keeps line numbers
  // right across continuations. Line ends lose their CR. The two backslashes after c are an even
  // count, so that line ends there and d starts the next one.
  char text[] = "a\r\nb \\\nc\\\\\nd\\\r\ne\r\nlast";
  line_source src = {};
  src.start = src.next = text;
  src.size = strlen(text);
  src.from_file = 1;

  EXPECT_EQ(readline(&src), 1);
  EXPECT_STREQ(src.line, "a");
  EXPECT_EQ(readline(&src), 2);
  EXPECT_STREQ(src.line, "b \\\nc\\\\");
  EXPECT_EQ(readline(&src), 2);  // CR LF after a backslash continues the line
  EXPECT_STREQ(src.line, "d\\\ne");
  EXPECT_EQ(readline(&src), 1);  // no final newline
  EXPECT_STREQ(src.line, "last");
  EXPECT_EQ(readline(&src), -1);

  // A continuation at the very end, and an empty last line.
  char tail[] = "x \\\n";
  // The source is reset completely so that no position from the first text carries over.
  src = {};
  src.start = src.next = tail;
  src.size = strlen(tail);
  src.from_file = 1;
  // There is no following line to join, so one line is counted and the backslash and newline stay
  // in the text.
  EXPECT_EQ(readline(&src), 1);
  EXPECT_STREQ(src.line, "x \\\n");
  EXPECT_EQ(readline(&src), -1);
}

TEST_F(ReadTest, RuleFileTimeKeptFromReading) {
  std::string name = temp_file("x = 1\n");
  // The first entry is the access time and the second the modification time. A fixed old time
  // cannot be mistaken for the moment of creation, and the nonzero nanoseconds show whether the
  // fraction survives.
  struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  ASSERT_EQ(eval_tundfile(name.c_str(), 0), 1);
  file *f = lookup_file(name.c_str());
  ASSERT_NE(f, nullptr);
  struct timespec got = {};
  ASSERT_EQ(read_mtime_of(f, &got), 1);
  EXPECT_EQ(got.tv_sec, 1000000000);
  EXPECT_EQ(got.tv_nsec, 123456789);
  // The time kept from reading must convert to the same value as a fresh look at the disk, or
  // comparing the two would show a change that did not happen.
  EXPECT_EQ(f_mtime_known(f, &got), name_mtime(name.c_str()));
  forget_read_mtimes();
  EXPECT_EQ(read_mtime_of(f, &got), 0);
  unlink(name.c_str());
}

TEST_F(ReadTest, NulDropsOnlyTheRestOfItsLine) {
  // Explicit lengths are needed because a literal would end at its first NUL. The file has three
  // lines: x = 1 followed by NUL and junk, a line that begins with NUL, and y = 2. The last
  // assignment shows that reading goes on after both.
  std::string text("x = 1", 5);
  text += std::string("\0junk\n", 6);
  text += std::string("\0lead\n", 6);
  text += "y = 2\n";
  std::string name = temp_file(text);
  testing::internal::CaptureStderr();
  ASSERT_EQ(eval_tundfile(name.c_str(), 0), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(val("x"), "1");
  EXPECT_EQ(val("y"), "2");
  EXPECT_NE(err.find(name + ":1: warning: NUL character seen; rest of line ignored"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(name + ":2: warning: NUL character seen; rest of line ignored"),
            std::string::npos)
      << err;
  unlink(name.c_str());
}

TEST_F(ReadTest, ReadlineInMemory) {
  char text[] = "one\ntwo \\\nthree\\\\\nfour";
  line_source src = {};
  src.line = src.next = src.start = text;
  src.size = strlen(text);
  // Text in memory has no file lines to count, so success is 0 here where a file source gives a
  // positive count; -1 still means the end.
  EXPECT_EQ(readline(&src), 0);
  EXPECT_STREQ(src.line, "one");
  EXPECT_EQ(readline(&src), 0);
  EXPECT_STREQ(src.line, "two \\\nthree\\\\");
  EXPECT_EQ(readline(&src), 0);
  EXPECT_STREQ(src.line, "four");
  EXPECT_EQ(readline(&src), -1);
}

TEST_F(ReadTest, Conditionals) {
  define_variable_global("empty", 5, "", origin_file, 0, NILF);
  // This one is recursive and its stored text is $(empty). ifdef looks at the stored text without
  // expanding it, so ref counts as defined although it expands to nothing, while empty does not.
  define_variable_global("ref", 3, "$(empty)", origin_file, 1, NILF);
  // In the parenthesised form, blanks right after the comma are ignored, but those after the
  // opening or before the closing parenthesis count, so ( a,a) compares unequal. A skipped branch
  // is not checked for syntax, only for nesting: ifeq junk is tolerated there, and a define hides
  // the else and endif in its body.
  struct {
    const char *text;
    const char *r;
  } cases[] = {
      {"ifdef empty\nr = yes\nelse\nr = no\nendif\n", "no"},
      {"ifdef ref\nr = yes\nendif\n", "yes"},
      {"ifndef nothing\nr = yes\nendif\n", "yes"},
      {"ifeq (a, a)\nr = yes\nendif\n", "yes"},
      {"ifeq ( a,a)\nr = yes\nelse\nr = no\nendif\n", "no"},
      {"ifeq (a,a )\nr = yes\nelse\nr = no\nendif\n", "no"},
      {"ifeq \"a\" 'a'\nr = yes\nendif\n", "yes"},
      {"ifneq ($(empty),)\nr = yes\nelse\nr = no\nendif\n", "no"},
      {"ifeq (f(x),f(x))\nr = nested\nendif\n", "nested"},
      {"ifeq (a,b)\nr = 1\nelse ifeq (a,a)\nr = 2\nelse ifdef ref\nr = 3\nelse\nr = 4\nendif\n",
       "2"},
      {"ifeq (a,b)\nr = 1\nelse ifeq (a,c)\nr = 2\nelse\nr = 4\nendif\n", "4"},
      {"ifeq (a,b)\nifeq junk\nr = 1\nendif\nelse\nr = 2\nendif\n", "2"},
      {"ifdef nothing\ndefine d\nelse\nendif\nendef\nr = 1\nendif\nr ?= 5\n", "5"},
      {"ifdef ref\nifdef nothing\nr = 1\nelse\nr = 2\nendif\nendif\n", "2"},
  };
  for (auto &c : cases) {
    // A value left from the case before could satisfy the next one, and it would stop ?= from
    // assigning.
    undefine_variable_global("r", 1, origin_override);
    ev(c.text);
    EXPECT_EQ(val("r"), c.r) << c.text;
  }
}

TEST_F(ReadTest, ConditionalErrors) {
  testing::internal::CaptureStderr();
  // Extra text is reported but does not void the directive: the condition still holds and r is
  // set.
  ev("ifeq (a,a) x\nr = 1\nendif junk\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(val("r"), "1");
  EXPECT_NE(err.find("Extraneous text after `ifeq' directive"), std::string::npos) << err;
  EXPECT_NE(err.find("Extraneous text after `endif' directive"), std::string::npos) << err;

  // An else chained to a malformed conditional leaves no level open.
  testing::internal::CaptureStderr();
  // The malformed condition is taken as a plain else with extra text. Since the first test was
  // false, that branch is active, and the single endif closes everything.
  ev("ifeq (a,b)\nelse ifeq junk\nr = 2\nendif\n");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(val("r"), "2");
  EXPECT_NE(err.find("Extraneous text after `else' directive"), std::string::npos) << err;

  struct {
    const char *text, *msg;
  } fatals[] = {
      {"endif\n", "extraneous `endif'"},
      {"else\n", "extraneous `else'"},
      {"ifdef x\nelse\nelse\nendif\n", "only one `else' per conditional"},
      {"ifdef a b\nendif\n", "invalid syntax in conditional"},
      {"ifeq a b\nendif\n", "invalid syntax in conditional"},
      {"ifeq (a,b\nendif\n", "invalid syntax in conditional"},
      {"ifdef x\n", "missing `endif'"},
  };
  // Each fatal case runs in a child process, so its exit and any half-open conditional do not
  // reach the cases after it.
  for (auto &c : fatals) EXPECT_EXIT(ev(c.text), testing::ExitedWithCode(2), c.msg) << c.text;
}

TEST_F(ReadTest, DefineAndUndefine) {
  define_variable_global("y", 1, "Y", origin_file, 0, NILF);
  // The bodies cover different endings. A plain define keeps its lines raw, := expands at once and
  // joins the continuation, an inner define needs its own endef, and an endef after a tab is body
  // text. The undefine comes last because b still needs y.
  ev("define a\nline1\n  $(y)\nendef\n"
     "define b :=\n$(y) \\\n  joined\nendef\n"
     "define c\ndefine inner\nx\nendef\nendef\n"
     "define e\nendef\n"
     "define t\n\tendef\nendef\n"
     "override define o\nov\nendef\n"
     "undefine y\n");
  EXPECT_EQ(val("a"), "line1\n  $(y)");
  EXPECT_EQ(val("b"), "Y joined");
  EXPECT_EQ(val("c"), "define inner\nx\nendef");
  EXPECT_EQ(val("e"), "");
  EXPECT_EQ(val("t"), "\tendef");
  EXPECT_EQ(lookup_variable("o", 1)->origin, origin_override);
  EXPECT_EQ(val("y"), "<undef>");

  EXPECT_EXIT(ev("define x\nbody\n"), testing::ExitedWithCode(2),
              "missing `endef', unterminated `define'");
  EXPECT_EXIT(ev("define $(nothing)\nendef\n"), testing::ExitedWithCode(2), "empty variable name");
  EXPECT_EXIT(ev("undefine $(nothing)\n"), testing::ExitedWithCode(2), "empty variable name");
}

TEST_F(ReadTest, AssignmentsAndDirectives) {
  // With no rule open, a line starting with a tab is still read as an assignment. The last line
  // assigns to a variable named a!, because != is not an operator here.
  ev("\tx = tab\n"
     "export e1 = 1\n"
     "override export private o := 2\n"
     "export n1 n2\n"
     "unexport u1\n"
     "a!=b\n");
  EXPECT_EQ(val("x"), "tab");
  EXPECT_EQ(lookup_variable("e1", 2)->export_mode, export_always);
  variable *o = lookup_variable("o", 1);
  EXPECT_EQ(o->origin, origin_override);
  EXPECT_TRUE(o->is_private);
  EXPECT_EQ(o->export_mode, export_always);
  // Exporting an unknown name creates it with an empty value, so the export mode has somewhere to
  // be stored.
  EXPECT_EQ(val("n1"), "");
  EXPECT_EQ(lookup_variable("n2", 2)->export_mode, export_always);
  EXPECT_EQ(lookup_variable("u1", 2)->export_mode, export_never);
  EXPECT_EQ(val("a!"), "b");

  ev("export\n");
  EXPECT_EQ(export_all_variables, 1);
  ev("unexport\n");
  EXPECT_EQ(export_all_variables, 0);

  var_modifiers m;
  const char *line = "  export override x";
  // Without an assignment the result points at the first nonblank, modifiers included, so the line
  // can be handled as something else. With one, it points past the modifiers at the variable name.
  EXPECT_EQ(parse_var_assignment(line, &m), line + 2);
  EXPECT_FALSE(m.is_assign);
  line = "private export v += 1";
  EXPECT_STREQ(parse_var_assignment(line, &m), "v += 1");
  EXPECT_TRUE(m.is_assign && m.has_private && m.has_export);
  EXPECT_STREQ(parse_var_assignment("define  foo", &m), "foo");
  EXPECT_TRUE(m.is_assign && m.is_define);
}

TEST_F(ReadTest, StatementErrors) {
  // The messages are regular expressions, hence the escaped punctuation. In the fourth case the
  // assignment x = 2 closes the rule for foo, so the tab line after it has no target to belong to.
  struct {
    const char *text, *msg;
  } fatals[] = {
      {"foo bar\n", "missing separator\\.  Stop"},
      {"a:\n        echo\n", "missing separator \\(did you mean TAB instead of 8 spaces\\?\\)"},
      {"\techo\n", "recipe commences before first target"},
      {"x = 1\nfoo:\nx = 2\n\techo\n", "recipe commences before first target"},
      {"; echo\n", "missing rule before recipe"},
      {"a: : b\n", "missing target pattern"},
      {"a: x% y%: z\n", "multiple target patterns"},
      {"a: x: y\n", "target pattern contains no `%'"},
      {"%.o a: b\n", "mixed implicit and normal rules"},
      {"a %.o: b\n", "mixed implicit and normal rules"},
      {"%.o: %.x: %.c\n", "mixed implicit and static pattern rules"},
      {"a: b\na:: c\n", "target file `a' has both : and :: entries"},
      {"a:: b\na: c\n", "target file `a' has both : and :: entries"},
      {"a: define x\n", "Malformed target-specific variable definition"},
  };
  for (auto &c : fatals) EXPECT_EXIT(ev(c.text), testing::ExitedWithCode(2), c.msg) << c.text;
}

TEST_F(ReadTest, RulesAndRecipes) {
  // Blank and comment lines inside a recipe neither end it nor enter its text. The escaped equals
  // sign keeps the q line a rule with the prerequisite b=c instead of a target variable. A rule
  // whose target list is empty is dropped together with its recipe.
  ev("a b: c\n\techo $@\n\n# comment\n\techo two\n"
     "foo: ; echo hi\n"
     "p: x\np: y\n\tcmd\n"
     "q: a b\\=c\n"
     "oo: n1 | o1\n"
     "v = a: b\n$(v) c\n"
     ": ignored\n\tignored recipe\n");
  file *a = lookup_file("a");
  file *b = lookup_file("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->cmds, nullptr);
  // Targets of one rule share a single recipe record but own separate prerequisite lists, so
  // adding to one target's list leaves the other's alone.
  EXPECT_EQ(a->cmds, b->cmds);
  EXPECT_STREQ(a->cmds->text, "echo $@\necho two\n");
  EXPECT_NE(a->deps, b->deps);
  EXPECT_EQ(deps_of("b"), "c");
  EXPECT_TRUE(a->is_target);
  EXPECT_STREQ(lookup_file("foo")->cmds->text, " echo hi\n");
  EXPECT_EQ(deps_of("p"), "y x");  // a rule with a recipe puts its prerequisites first
  EXPECT_EQ(deps_of("q"), "a b=c");
  EXPECT_EQ(deps_of("oo"), "n1 o1(oo)");
  // The first rule gives c. The line $(v) c expands to a: b c and has no recipe, so its names are
  // appended and the duplicate c stays.
  EXPECT_EQ(deps_of("a"), "c b c");
  EXPECT_EQ(lookup_file("ignored"), nullptr);
}

TEST_F(ReadTest, RecipeWarningsAndSpecialTargets) {
  testing::internal::CaptureStderr();
  std::string name = temp_file("t: x\n\tone\nt: y\n\ttwo\nd d: ; same\n");
  ASSERT_EQ(eval_tundfile(name.c_str(), 0), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(name + ":4: warning: overriding recipe for target `t'"), std::string::npos)
      << err;
  EXPECT_NE(err.find(name + ":2: warning: ignoring old recipe for target `t'"), std::string::npos)
      << err;
  EXPECT_NE(err.find(name + ":5: target `d' given more than once in the same rule."),
            std::string::npos)
      << err;
  EXPECT_STREQ(lookup_file("t")->cmds->text, "two\n");
  EXPECT_EQ(deps_of("t"), "y x");
  unlink(name.c_str());

  suffix_file = enter_file(strcache_add(".SUFFIXES"));
  default_file = enter_file(strcache_add(".DEFAULT"));
  ev(".SUFFIXES: .c .o\n.DEFAULT: ; dflt\n");
  EXPECT_EQ(deps_of(".SUFFIXES"), ".c .o");
  ASSERT_NE(default_file->cmds, nullptr);
  // An empty rule for these two clears instead of adding: .SUFFIXES loses its prerequisites and
  // .DEFAULT its recipe.
  ev(".SUFFIXES:\n.DEFAULT:\n.POSIX:\n.SECONDEXPANSION:\n.ONESHELL:\n");
  EXPECT_EQ(deps_of(".SUFFIXES"), "");
  EXPECT_EQ(default_file->cmds, nullptr);
  EXPECT_TRUE(posix_pedantic && second_expansion && one_shell);
  EXPECT_EQ(val(".SHELLFLAGS"), "-ec");

  // This relies on .SECONDEXPANSION from the step before. The first expansion turns $$ into $, and
  // the rest of the list stays one unsplit entry until the second expansion.
  ev("se: $$(x) plain\n");
  file *se = lookup_file("se");
  ASSERT_NE(se->deps, nullptr);
  EXPECT_TRUE(se->deps->needs_second_expansion);
  EXPECT_STREQ(se->deps->name, "$(x) plain");  // the rule line itself was expanded
}

TEST_F(ReadTest, StaticPatternAndDoubleColon) {
  testing::internal::CaptureStderr();
  // A target that does not match is reported and gets no prerequisites from the pattern, yet it
  // still receives the recipe. For foo.o the stem foo turns %.c into foo.c, while h.h has no
  // percent and is copied.
  ev("foo.o bar.x: %.o: %.c h.h\n\tcc\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("target `bar.x' doesn't match the target pattern"), std::string::npos);
  EXPECT_EQ(deps_of("foo.o"), "foo.c h.h");
  EXPECT_STREQ(lookup_file("foo.o")->stem, "foo");
  EXPECT_EQ(deps_of("bar.x"), "");
  ASSERT_NE(lookup_file("bar.x")->cmds, nullptr);

  ev("dc:: a\n\tone\ndc:: b\n\ttwo\n");
  file *dc = lookup_file("dc");
  ASSERT_NE(dc, nullptr);
  // The first record of a double-colon target heads a chain and points to itself. Later records
  // point back to it, and each keeps its own recipe.
  EXPECT_EQ(dc->double_colon, dc);
  ASSERT_NE(dc->dc_next, nullptr);
  EXPECT_EQ(dc->dc_next->double_colon, dc);
  EXPECT_STREQ(dc->cmds->text, "one\n");
  EXPECT_STREQ(dc->dc_next->cmds->text, "two\n");

  ev("lit\\%x: y\n");
  EXPECT_EQ(deps_of("lit%x"), "y");
  // This must be checked before the next rule is read, as that one does fill the list. An escaped
  // percent makes an ordinary target.
  EXPECT_EQ(pattern_rules, nullptr);
  ev("%.o: %.c\n\tcompile\n");
  ASSERT_NE(pattern_rules, nullptr);
  EXPECT_STREQ(pattern_rules->targets[0], "%.o");
}

TEST_F(ReadTest, TargetAndPatternVariables) {
  define_variable_global("y", 1, "early", origin_file, 1, NILF);
  define_variable_global("cl", 2, "command", origin_command_line, 0, NILF);
  // The line y = late comes last on purpose: values set with := have already been expanded to
  // early, while pr keeps its text for later.
  ev("t1 t2: v := $(y)\n"
     "t1: private export w = 1\n"
     "t1: cl = mine\n"
     "t1: override ov = o\n"
     "%.o: pv := $(y)\n"
     "%.o: pr = $(y)\n"
     "t3: s = a;b\n"
     "y = late\n");
  file *t1 = lookup_file("t1");
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t1->variables, nullptr);
  variable *v = lookup_variable_in_set("v", 1, t1->variables->set);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->value, "early");
  EXPECT_TRUE(v->per_target);
  EXPECT_NE(lookup_variable_in_set("v", 1, lookup_file("t2")->variables->set), nullptr);
  variable *w = lookup_variable_in_set("w", 1, t1->variables->set);
  EXPECT_TRUE(w->is_private);
  EXPECT_EQ(w->export_mode, export_always);
  // Modifiers apply to the assignment that carries them, so exporting w leaves v in the same set
  // at its default.
  EXPECT_EQ(v->export_mode, export_default);
  variable *cl = lookup_variable_in_set("cl", 2, t1->variables->set);
  // A command-line value outranks the one in the rule file, so the target's entry carries the
  // command-line text and origin. Only override gets past that.
  EXPECT_STREQ(cl->value, "command");
  EXPECT_EQ(cl->origin, origin_command_line);
  EXPECT_EQ(lookup_variable_in_set("ov", 2, t1->variables->set)->origin, origin_override);
  // The semicolon belongs to the value. Taking it for the start of a recipe would cut the value to
  // a.
  EXPECT_STREQ(lookup_variable_in_set("s", 1, lookup_file("t3")->variables->set)->value, "a;b");

  // The matches are counted because a loop over an empty list would pass without checking
  // anything.
  int seen = 0;
  for (pattern_var *p = pattern_vars; p != nullptr; p = p->next) {
    EXPECT_STREQ(p->pattern, "%.o");
    if (streq(p->variable.name, "pv")) {
      EXPECT_STREQ(p->variable.value, "early");
      ++seen;
    } else if (streq(p->variable.name, "pr")) {
      EXPECT_STREQ(p->variable.value, "$(y)");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(ReadTest, DefaultGoal) {
  suffix_file = enter_file(strcache_add(".SUFFIXES"));
  // The known suffixes decide what counts as a suffix rule. With x among them, x, .cx, .c.o and
  // .o.c are all suffix rules and cannot be the goal. A name such as sub/.hidden qualifies despite
  // its dot because it contains a slash.
  ev(".SUFFIXES: .c .o x\n");
  struct {
    const char *text, *goal;
  } cases[] = {
      {".PHONY: a\n.c.o:\nfirst second:\n", "first"},
      {"%.o: %.c\nnext:\n", "next"},
      {"%.o %.b:\nlater:\n", "later"},
      {"x .cx .c.o .o.c: y\nsub/.hidden: z\n", "sub/.hidden"},
      {"$(nothing):\nreal: ; true\n", "real"},
  };
  for (auto &c : cases) {
    // A goal is picked only while this variable is empty, so each case clears it first. The final
    // rule is read without clearing, and the goal stays real.
    define_variable_global(".DEFAULT_GOAL", 13, "", origin_file, 0, NILF);
    ev(c.text);
    EXPECT_EQ(val(".DEFAULT_GOAL"), c.goal) << c.text;
  }
  ev("again:\n");
  EXPECT_EQ(val(".DEFAULT_GOAL"), "real");
}

TEST_F(ReadTest, LoadingAndIncludes) {
  std::string d = scratch_dir();
  FILE *f = fopen((d + "/inc.tf").c_str(), "w");
  fputs("included = yes\nifdef nothing\nendif\ninc_rule: ; x\n", f);
  fclose(f);
  std::string missing = d + "/none";
  // The missing directory comes first to show that it is left out of the search path. The check
  // that follows tests for a prefix: the value must begin with the existing directory.
  const char *dirs[] = {missing.c_str(), d.c_str(), nullptr};
  construct_include_path(dirs);
  EXPECT_EQ(val(".INCLUDE_DIRS").rfind(d + " ", 0), 0u) << val(".INCLUDE_DIRS");

  std::string top = temp_file("include inc.tf\n-include nope.tf\nsinclude nope2.tf\n");
  define_variable_global(".DEFAULT_GOAL", 13, "", origin_file, 0, NILF);
  ASSERT_EQ(eval_tundfile(top.c_str(), READ_NO_DEFAULT_GOAL), 1);
  EXPECT_EQ(val("included"), "yes");
  EXPECT_EQ(val(".DEFAULT_GOAL"), "");  // includes of such a file set no goal
  ASSERT_NE(read_tundfiles, nullptr);
  // Newest first: the two optional misses, the include found in dir, top.
  EXPECT_STREQ(dep_name(read_tundfiles), "nope2.tf");
  EXPECT_TRUE(read_tundfiles->optional);
  // The including file's ban on setting a goal is passed down to its includes. The other flags
  // record the search through directories, the skipped tilde expansion and the tolerated absence.
  EXPECT_EQ(read_tundfiles->outcome,
            READ_SEARCH_DIRS | READ_NO_TILDE | READ_DONT_CARE | READ_NO_DEFAULT_GOAL);
  EXPECT_EQ(std::string(dep_name(read_tundfiles->next->next)), d + "/inc.tf");
  EXPECT_EQ(std::string(dep_name(read_tundfiles->next->next->next)), top);
  EXPECT_NE(val("TUNDFILE_LIST").find(d + "/inc.tf"), std::string::npos);

  // A file that cannot be opened is not fatal at this level: the result is 0 and errno tells the
  // caller why.
  EXPECT_EQ(eval_tundfile("/nonexistent/rule/file", 0), 0);
  EXPECT_EQ(errno, ENOENT);

  // An unterminated conditional in an included file is fatal there.
  std::string bad = temp_file("ifdef x\n");
  std::string inc = "include " + bad + "\n";
  EXPECT_EXIT(ev(inc), testing::ExitedWithCode(2), "missing `endif'");
  unlink(bad.c_str());
  unlink(top.c_str());
}

TEST_F(ReadTest, TildeExpand) {
  setenv("HOME", "/h/me", 1);
  char *r = tilde_expand("~");
  EXPECT_STREQ(r, "/h/me");
  // Each expansion is a separate allocation owned by the caller.
  free(r);
  r = tilde_expand("~/a/b");
  EXPECT_STREQ(r, "/h/me/a/b");
  free(r);
  define_variable_global("HOME", 4, "/from/var", origin_file, 0, NILF);
  r = tilde_expand("~/x");
  // A HOME variable set in a rule file takes precedence over the environment.
  EXPECT_STREQ(r, "/from/var/x");
  free(r);
  r = tilde_expand("~root/x");
  EXPECT_STREQ(r, "/root/x");
  free(r);
  // An unknown user gives null, so callers must keep the original name themselves.
  EXPECT_EQ(tilde_expand("~no-such-user-here/x"), nullptr);
}

TEST_F(ReadTest, ReadAllTundfiles) {
  // The working directory moves to a scratch directory so that no rule file of the surrounding
  // tree is picked up.
  std::string dir = enter_scratch_dir();

  // No rule file at all: the default names are listed as optional. Earlier
  // tests in the same process may have left entries in the list.
  read_tundfiles = nullptr;
  dep *d = read_all_tundfiles(nullptr);
  const char *expect[] = {"IXOtundfile", "tundfile", "Tundfile"};
  for (const char *name : expect) {
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(dep_name(d), name);
    EXPECT_TRUE(d->optional);
    EXPECT_EQ(d->outcome, READ_DONT_CARE);
    d = d->next;
  }
  EXPECT_EQ(d, nullptr);

  // A -f name is replaced by the name read, after ~ expansion.
  read_tundfiles = nullptr;
  FILE *f = fopen("x.tf", "w");
  fputs("v = 1\n", f);
  fclose(f);
  // The file was created by a relative name in the working directory. Pointing HOME at the same
  // directory makes ~/x.tf reach it.
  setenv("HOME", dir.c_str(), 1);
  const char *list[] = {"~/x.tf", nullptr};
  read_all_tundfiles(list);
  // The entry in the caller's array is itself rewritten, so the array must be writable and later
  // users see the expanded name.
  EXPECT_EQ(std::string(list[0]), dir + "/x.tf");
  EXPECT_EQ(val("v"), "1");
  EXPECT_EQ(val("TUNDFILE_LIST"), " " + dir + "/x.tf");
}

}  // namespace
