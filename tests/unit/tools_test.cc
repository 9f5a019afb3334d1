// The inspection tools: shell words, compile commands, JSON and dot text,
// the comments above rules, the target list, the graph text and the
// atomic output.
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "file.h"
#include "job.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "retund.h"
#include "rule.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

// Every piece of state these tests touch is a process global, so the fixture puts it into a known
// state before each test and undoes it after. The static helpers take over the heap strings the
// tools return and hand back std::string values, which keeps the tests free of ownership code.
class ToolsTest : public TundTest {
 protected:
  void SetUp() override {
    // The base must run first: it creates the global tables once and empties the global variable
    // scope, and the steps below build on both.
    TundTest::SetUp();
    fresh_files_table();
    read_tundfiles = nullptr;
    default_file = nullptr;
    // One test points starting_directory into a local string that is gone by the time TearDown
    // runs, so the old pointer is kept here and put back there.
    saved_start_ = starting_directory;
    tools_reset();
    tools_mode = tools_none;
    tools_recording_targets = 0;
    tools_install_hooks();
  }

  void TearDown() override {
    tools_reset();
    tools_mode = tools_none;
    tools_recording_targets = 0;
    // The hooks are globals that outlive the fixture. Clearing them keeps tests of other fixtures
    // in the same process from going through the tools.
    read_rule_text_hook = nullptr;
    read_target_hook = nullptr;
    commands_take_job_hook = nullptr;
    job_recipe_command_hook = nullptr;
    starting_directory = saved_start_;
    // The chain is freed before the pointer is cleared, and both happen before the base TearDown,
    // which fixtures call last.
    free_dep_chain(read_tundfiles);
    read_tundfiles = nullptr;
    TundTest::TearDown();
  }

  // Splits text with tools_shell_words and copies the null-terminated result before the array is
  // freed, so the returned strings own their text. An empty command gives an empty vector.
  static std::vector<std::string> words(const char *text) {
    char **w = tools_shell_words(text);
    std::vector<std::string> out;
    for (char **p = w; *p != nullptr; ++p) out.emplace_back(*p);
    free(w);
    return out;
  }

  // Takes ownership of s and frees it. A null result becomes "<null>", so a test can tell "no
  // result" from an empty string.
  static std::string take(char *s) {
    std::string out = s != nullptr ? s : "<null>";
    free(s);
    return out;
  }

  // The compile entry of a command given as shell text.
  static std::string entry(const char *command) {
    // The words stay the caller's after tools_compile_entry, so they are freed here, once the
    // entry has been copied out. The null file means that only global variables can name a
    // compiler.
    char **w = tools_shell_words(command);
    std::string out = take(tools_compile_entry("/d", w, nullptr));
    free(w);
    return out;
  }

  // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
  // empty string, so a missing output shows up as a failed comparison.
  static std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Replaces whatever the file held. The stream closes on return, so the text can be read back at
  // once.
  static void write_file(const std::string &name, const std::string &text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
  }

  char *saved_start_ = nullptr;
};

// Two cases are easy to misread. In "cc -c x.c 2> err -o x.o" the 2 belongs to the redirection and
// goes with it and err, while -o x.o after it still counts. In "cc a#b.c" the # is inside a word
// and starts no comment.
TEST_F(ToolsTest, ShellWordsOfTheFirstSimpleCommand) {
  const struct {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"cc -c x.c", {"cc", "-c", "x.c"}},
      {"  cc \t -c   x.c  ", {"cc", "-c", "x.c"}},
      {"", {}},
      // Quoting.
      {"cc 'a b.c' \"c d.c\" e\\ f.c", {"cc", "a b.c", "c d.c", "e f.c"}},
      {"cc -DV=\\\"1\\\" \"-DW=\\\"2\\\"\" '-DX=\\3'", {"cc", "-DV=\"1\"", "-DW=\"2\"", "-DX=\\3"}},
      {"cc \"a\\b\" x'y'\"z\"", {"cc", "a\\b", "xyz"}},
      {"'' x \"\"", {"", "x", ""}},
      {"cc 'unterminated x", {"cc", "unterminated x"}},
      {"cc -c x.c \\\n  -o x.o", {"cc", "-c", "x.c", "-o", "x.o"}},
      // The command ends at an unquoted operator, newline or comment.
      {"cc -c x.c && echo done", {"cc", "-c", "x.c"}},
      {"cc -c x.c || true", {"cc", "-c", "x.c"}},
      {"cc -c x.c; rm y", {"cc", "-c", "x.c"}},
      {"cc -c x.c | tee log", {"cc", "-c", "x.c"}},
      {"cc -c x.c & wait", {"cc", "-c", "x.c"}},
      {"cc -c x.c\nrm x", {"cc", "-c", "x.c"}},
      {"cc -c x.c # a comment", {"cc", "-c", "x.c"}},
      {"cc a#b.c 'x;y' \"p|q\"", {"cc", "a#b.c", "x;y", "p|q"}},
      {"(cd sub && cc -c x.c)", {}},
      {"cd sub && cc -c x.c", {"cd", "sub"}},
      // Redirections are left out, with the word they name.
      {"cc -c x.c >log 2>&1", {"cc", "-c", "x.c"}},
      {"cc -c x.c 2> err -o x.o", {"cc", "-c", "x.c", "-o", "x.o"}},
      {"cc < in -c x.c", {"cc", "-c", "x.c"}},
      {"cc x.c>out", {"cc", "x.c"}},
      // Assignments stay words; substitutions stay as written.
      {"A=1 B='x y' cc", {"A=1", "B=x y", "cc"}},
      {"cc $(pkg-config --cflags 'g lib'; echo) -c x.c",
       {"cc", "$(pkg-config --cflags 'g lib'; echo)", "-c", "x.c"}},
      {"cc ${FLAGS} `echo -O2 | cat` \"$(echo a b)\" x.c",
       {"cc", "${FLAGS}", "`echo -O2 | cat`", "$(echo a b)", "x.c"}},
      {"cc $HOME/x.c", {"cc", "$HOME/x.c"}},
  };
  for (const auto &c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

// A command counts as a compilation when its first word, after assignments and wrappers, names a
// compiler and a source file follows. For "distcc ccache /usr/bin/cc -c x.c" both wrappers and the
// directory are passed over, leaving cc and x.c. A version suffix is accepted, as in gcc-12, but
// gcc-x and gcc-ar are other programs.
TEST_F(ToolsTest, CompilerWords) {
  // The file of the entry, or <null> when the command is no compilation.
  const struct {
    const char *command;
    const char *file;
  } cases[] = {
      {"cc -c x.c", "x.c"},
      {"gcc x.c", "x.c"},
      {"clang -c x.m", "x.m"},
      {"g++ -c x.cc", "x.cc"},
      {"c++ -c x.cxx", "x.cxx"},
      {"clang++ -c x.c++", "x.c++"},
      {"as -o x.o x.s", "x.s"},
      {"gcc-12 -c x.c", "x.c"},
      {"clang++-15.0 -c x.cpp", "x.cpp"},
      {"/usr/bin/x86_64-linux-gnu-gcc-12 -c x.c", "x.c"},
      {"arm-none-eabi-as x.S", "x.S"},
      {"ccache gcc -c x.C", "x.C"},
      {"distcc ccache /usr/bin/cc -c x.c", "x.c"},
      {"CCACHE_DIR=/tmp/c ccache cc -c x.i", "x.i"},
      {"gcc-ar rcs lib.a x.o x.c", "<null>"},
      {"c++filt x.c", "<null>"},
      {"clang-cl x.c", "<null>"},
      {"tcc -c x.c", "<null>"},
      {"distcc", "<null>"},
      {"gcc-x -c x.c", "<null>"},
      {"echo cc -c x.c", "<null>"},
      {"ld -o prog x.o", "<null>"},
      // The source: the last one, never an option or an option's argument.
      {"cc -o prog x.o", "<null>"},
      {"cc -c x.c y.c", "y.c"},
      {"cc -E x.c -o x.i", "x.c"},
      {"cc -include pre.c -x c x.txt", "<null>"},
      {"cc -c x.c -MF dep.c", "x.c"},
      {"cc -c -Wa,x.s dir.c/", "<null>"},
      {"cc -c .c", "<null>"},
  };
  for (const auto &c : cases) {
    char **w = tools_shell_words(c.command);
    char *e = tools_compile_entry("/d", w, nullptr);
    std::string file = "<null>";
    if (e != nullptr) {
      const char *f = strstr(e, "\"file\": \"");
      // The key with its opening quote is 9 characters long, so f + 9 is the start of the name and
      // the next quote ends it. This holds as long as no name in the table contains a quote, which
      // would be escaped in the entry.
      file = std::string(f + 9, strchr(f + 9, '"'));
    }
    // For a rejected command e is null, and free does nothing.
    free(e);
    free(w);
    EXPECT_EQ(file, c.file) << c.command;
  }
}

TEST_F(ToolsTest, CompilerOfTheVariables) {
  // The first word of CC, CXX or AS after wrappers, whatever its name; the
  // file's own value counts.
  define_variable_global("CC", 2, "ccache mycc --driver", origin_file, 0, NILF);
  // The value is matched as written: the full path is found below, the bare name xlC is not. From
  // the value of CC the word after the wrapper counts, so mycc is a compiler but ccache alone is
  // not.
  define_variable_global("CXX", 3, "/opt/bin/xlC", origin_file, 0, NILF);
  EXPECT_NE(entry("mycc -c x.c"), "<null>");
  EXPECT_NE(entry("/opt/bin/xlC -c x.C"), "<null>");
  EXPECT_EQ(entry("xlC -c x.C"), "<null>");
  EXPECT_EQ(entry("ccache -c x.c"), "<null>");

  file *f = enter_file(strcache_add("t.o"));
  // The file needs a variable set of its own before a variable can be defined in it.
  initialize_file_variables(f, 0);
  define_variable_for_file("AS", 2, "myas", origin_file, 0, f);
  char **w = tools_shell_words("myas -o t.o t.s");
  EXPECT_NE(take(tools_compile_entry("/d", w, f)), "<null>");
  // The same words without the file give no entry, because AS was set to myas only for t.o. This
  // shows that the match above came from the file's own value.
  EXPECT_EQ(take(tools_compile_entry("/d", w, nullptr)), "<null>");
  free(w);
}

TEST_F(ToolsTest, CompileEntryText) {
  // The arguments start at the compiler: the assignment and the wrapper are left out. The quoted
  // name stays one argument.
  EXPECT_EQ(entry("LANG=C ccache gcc -O2 'a b.c' -o a.o"),
            "  {\n"
            "    \"directory\": \"/d\",\n"
            "    \"file\": \"a b.c\",\n"
            "    \"arguments\": [\"gcc\", \"-O2\", \"a b.c\", \"-o\", \"a.o\"],\n"
            "    \"output\": \"a.o\"\n"
            "  }");
  // Without -o there is no output key, and the arguments line, now the last, has no trailing
  // comma.
  EXPECT_EQ(entry("cc -c x.c"),
            "  {\n"
            "    \"directory\": \"/d\",\n"
            "    \"file\": \"x.c\",\n"
            "    \"arguments\": [\"cc\", \"-c\", \"x.c\"]\n"
            "  }");
  // The last -o counts, in either form.
  EXPECT_NE(entry("cc -o a.o -c x.c -ob.o").find("\"output\": \"b.o\""), std::string::npos);
}

TEST_F(ToolsTest, JsonStrings) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", "\"\""},
      {"plain/name.c", "\"plain/name.c\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\t\n\r\x01\x1f", "\"\\u0009\\u000a\\u000d\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      // Well-formed UTF-8 stays; other bytes become the character of their
      // value.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\u00ff\""},
      {"x\xc3", "\"x\\u00c3\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
  };
  for (const auto &c : cases) EXPECT_EQ(take(tools_json_string(c.in)), c.out) << c.in;
}

// Names are always quoted, so the punctuation of dot needs no escape of its own. A backslash is
// doubled, since one at the end of a name would otherwise escape the closing quote. A newline
// becomes \n and the other control character here a question mark.
TEST_F(ToolsTest, DotIds) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"main.o", "\"main.o\""},
      {"lib.a(x.o)", "\"lib.a(x.o)\""},
      {"say\"hi", "\"say\\\"hi\""},
      {"back\\slash\\", "\"back\\\\slash\\\\\""},
      {"two\nlines\x01", "\"two\\nlines?\""},
      {"a -> b; {c}", "\"a -> b; {c}\""},
  };
  for (const auto &c : cases) EXPECT_EQ(take(tools_dot_id(c.in)), c.out) << c.in;
}

TEST_F(ToolsTest, CommentsAboveRules) {
  enter_scratch_dir();
  write_file("rules.tf",
             "# Blank lines end a block.\n"
             "\n"
             "# One.\r\n"
             "one: ; @:\r\n"
             "#\n"
             "#####\n"
             "#  Two, after rules of #s.  \n"
             "# (more)\n"
             "two: ; @:\n"
             "VAR = a \\\n"
             "  b\n"
             "# Continued \\\n"
             "comment\n"
             "three \\\n"
             "  four: ; @:\n"
             "  # Indented.\n"
             "five six: ; @:\n"
             "seven:\n"
             "\t# a recipe line\n"
             "eight: ; @:\n"
             "# Not above a rule.\n"
             "X = 1\n"
             "nine: ; @:\n"
             "#\tTen.\n"
             "ten: one\n"
             "# Later.\n"
             "ten: two\n");
  // This must be set before the file is read, since comments and targets are noted during reading
  // and cannot be recovered afterwards.
  tools_recording_targets = 1;
  ASSERT_EQ(eval_tundfile("rules.tf", 0), 1);
  const char *name = strcache_add("rules.tf");
  EXPECT_STREQ(tools_comment_above(name, 4), "One.");
  EXPECT_STREQ(tools_comment_above(name, 9), " Two, after rules of #s.");
  EXPECT_EQ(tools_comment_above(name, 10), nullptr);
  // A continued rule is known by its first line, 14. The comment is continued too, but only its
  // first line is used, without the backslash.
  EXPECT_STREQ(tools_comment_above(name, 14), "Continued");
  EXPECT_STREQ(tools_comment_above(name, 17), "Indented.");
  EXPECT_EQ(tools_comment_above(name, 18), nullptr);
  EXPECT_EQ(tools_comment_above(name, 23), nullptr);
  // Targets come in the order they were read, each once. Targets of one rule share its comment, as
  // three and four do. The line above eight starts with a tab and belongs to the recipe of seven,
  // so eight has no comment. For ten the comment of the first rule wins over "Later.".
  EXPECT_EQ(take(tools_targets_text(0, nullptr)),
            "one\tOne.\n"
            "two\t Two, after rules of #s.\n"
            "three\tContinued\n"
            "four\tContinued\n"
            "five\tIndented.\n"
            "six\tIndented.\n"
            "seven\n"
            "eight\n"
            "nine\n"
            "ten\tTen.\n");
}

TEST_F(ToolsTest, NothingNotedUnlessListing) {
  enter_scratch_dir();
  write_file("rules.tf", "# A.\na: ; @:\n");
  // The fixture left tools_recording_targets at 0, so the hooks are in place but must note
  // nothing, even though a comment stands right above the rule.
  ASSERT_EQ(eval_tundfile("rules.tf", 0), 1);
  EXPECT_EQ(tools_comment_above(strcache_add("rules.tf"), 2), nullptr);
  EXPECT_EQ(take(tools_targets_text(0, nullptr)), "");
}

// A graph built by hand: one file of each kind.
TEST_F(ToolsTest, GraphText) {
  enter_scratch_dir();
  // Only here.c exists on disk. Neither it nor gen.c is given a time below, so the graph text has
  // to find out for itself: here.c is drawn plain and gen.c dashed.
  write_file("here.c", "");
  auto mk = [](const char *name) { return enter_file(strcache_add(name)); };
  // Appends at the end of the chain, so prerequisites keep the order of the calls; the expected
  // edges depend on it.
  auto link = [](file *from, file *to, int order_only) {
    dep *d = alloc_dep();
    d->file = to;
    d->order_only = order_only;
    dep **p = &from->deps;
    while (*p != nullptr) p = &(*p)->next;
    *p = d;
  };
  file *all = mk("all"), *prog = mk("prog"), *obj = mk("o\"dd.o"), *src = mk("here.c"),
       *gen = mk("gen.c"), *dir = mk("dir");
  all->phony = 1;
  gen->intermediate = 1;
  link(all, prog, 0);
  link(prog, obj, 0);
  link(prog, gen, 0);
  link(prog, obj, 1);  // the same prerequisite again: one edge, normal
  link(prog, dir, 1);
  link(obj, src, 0);
  link(gen, src, 0);
  // Times set by hand stand for files already looked up, so prog counts as missing and the object
  // and dir as present, whatever is on disk.
  prog->initial_mtime = NONEXISTENT_MTIME;
  obj->initial_mtime = ORDINARY_MTIME_MIN + 5;
  dir->initial_mtime = ORDINARY_MTIME_MIN + 5;

  // prog and gen.c would be remade.
  prog->cmds = gen->cmds = static_cast<commands *>(xcalloc(sizeof(commands)));
  // prog and gen.c share one commands record, so filling and chopping it once serves both.
  prog->cmds->text = xstrdup("x");
  chop_commands(prog->cmds);
  tools_mode = tools_graph;
  // A result of 1 means the recipe was taken and will not run. The call also marks the target as
  // out of date, which is what fills its box below.
  EXPECT_EQ(tools_take_job(prog), 1);
  EXPECT_EQ(prog->command_state, cs_finished);
  EXPECT_EQ(tools_take_job(gen), 1);

  dep *goals = alloc_dep();
  goals->file = all;
  // Nodes come first, in depth-first order from the goal, each once although here.c is reached by
  // two paths. The edges follow, grouped by target in the same order. The double link from prog to
  // the object gives one solid edge, because the normal link outweighs the order-only one.
  EXPECT_EQ(take(tools_graph_text(goals)),
            "// The files reached from the goals, as the update engine found them.\n"
            "// Boxes are files, ellipses phony targets; rounded: intermediate,\n"
            "// dashed: missing, filled: out of date (its recipe would run).\n"
            "// An edge goes from a target to a prerequisite; dashed: order-only.\n"
            "digraph \"tund\" {\n"
            "  node [shape=box];\n"
            "  \"all\" [shape=ellipse];\n"
            "  \"prog\" [style=\"dashed,filled\", fillcolor=\"#ffd27f\"];\n"
            "  \"o\\\"dd.o\";\n"
            "  \"here.c\";\n"
            "  \"gen.c\" [style=\"rounded,dashed,filled\", fillcolor=\"#ffd27f\"];\n"
            "  \"dir\";\n"
            "  \"all\" -> \"prog\";\n"
            "  \"prog\" -> \"o\\\"dd.o\";\n"
            "  \"prog\" -> \"gen.c\";\n"
            "  \"prog\" -> \"dir\" [style=dashed];\n"
            "  \"o\\\"dd.o\" -> \"here.c\";\n"
            "  \"gen.c\" -> \"here.c\";\n"
            "}\n");

  // A name that is not UTF-8 asks for another character set.
  file *odd = mk("caf\xe9");
  odd->initial_mtime = ORDINARY_MTIME_MIN;
  // The goal entry is reused, so the second graph starts from this one file.
  goals->file = odd;
  EXPECT_NE(take(tools_graph_text(goals)).find("  charset=\"latin1\";\n"), std::string::npos);
  free_dep(goals);
}

TEST_F(ToolsTest, RecipesStartUnlessTaken) {
  file *f = enter_file(strcache_add("t"));
  f->cmds = static_cast<commands *>(xcalloc(sizeof(commands)));
  f->cmds->text = xstrdup("cc -c t.c");
  chop_commands(f->cmds);
  // In the mode tools_none the recipe is left to run as usual.
  EXPECT_EQ(tools_take_job(f), 0);
  tools_mode = tools_compile_commands;
  // Here too the recipe must go ahead: its commands are looked at one by one in
  // tools_recipe_command, which needs them to be expanded and split first.
  EXPECT_EQ(tools_take_job(f), 0);
  rebuilding_tundfiles = 1;
  // While rule files are being rebuilt the recipe is taken whole instead, and its target counts as
  // updated successfully.
  EXPECT_EQ(tools_take_job(f), 1);
  // The fixture does not reset this flag, so the test has to.
  rebuilding_tundfiles = 0;
  EXPECT_EQ(f->command_state, cs_finished);
  EXPECT_EQ(f->update_status, 0);
}

TEST_F(ToolsTest, RecipeCommandsKeptAndDropped) {
  std::string d = enter_scratch_dir();
  // d must outlive every use of this pointer; TearDown restores the old one after d is gone.
  starting_directory = const_cast<char *>(d.c_str());
  tools_mode = tools_compile_commands;
  file *f = enter_file(strcache_add("t.o"));
  f->cmds = static_cast<commands *>(xcalloc(sizeof(commands)));
  f->cmds->text = xstrdup("cc -c t.c\n+cc -c u.c\n$(TUND) x\n+$(TUND) y\ncc -c 'v w.c' >log\n");
  // Splits the recipe into lines and sets line_flags, which the loop below passes on for each
  // command.
  chop_commands(f->cmds);
  child c = {};
  c.file = f;
  // Each command as start_job_command passes it: the text after the
  // prefix characters, the words split as they would run.
  const struct {
    const char *text;
    // Only the + prefix lets a command run. The line with $(TUND) alone is dropped like the
    // others, and "cc -c u.c" is both run and recorded.
    int kept;
  } lines[] = {{"cc -c t.c", 0}, {"cc -c u.c", 1}, {"tund x", 0}, {"tund y", 1}, {"cc -c 'v w.c' >log", 0}};
  for (unsigned int i = 0; i < 5; ++i) {
    // line_index is one past the command in hand: for the first command it is 1, while its flags
    // are at index 0.
    c.line_index = i + 1;
    char *copy = xstrdup(lines[i].text);
    char *end = nullptr;
    char **argv = construct_command_argv_internal(copy, &end, nullptr, "-c", nullptr, 0, nullptr);
    // argv goes in by address because dropping a command means setting it to null. A kept command
    // comes back with its words and is freed below, first the block at argv[0], then the array.
    tools_recipe_command(&c, copy, f->cmds->line_flags[i], &argv);
    EXPECT_EQ(argv != nullptr, lines[i].kept != 0) << lines[i].text;
    if (argv != nullptr) {
      free(argv[0]);
      free(argv);
    }
    free(copy);
  }

  const char *argv[] = {"tund", "--compile-commands=db.json", nullptr};
  // The count leaves out the closing null. The switch is decoded only now, as its file name is not
  // needed until tools_finish writes the entries collected above.
  decode_switches(2, argv, 0);
  ASSERT_NE(opts.compile_commands_files, nullptr);
  EXPECT_EQ(tools_finish(0), 0);
  std::string dir = "\"directory\": \"" + d + "\"";
  std::string db = read_file("db.json");
  EXPECT_EQ(db.substr(0, 2), "[\n");
  EXPECT_NE(db.find("\"file\": \"t.c\""), std::string::npos) << db;
  EXPECT_NE(db.find("\"file\": \"u.c\""), std::string::npos) << db;
  EXPECT_NE(db.find("\"file\": \"v w.c\""), std::string::npos) << db;
  // Entries keep the order in which the commands were seen.
  EXPECT_LT(db.find("t.c"), db.find("u.c"));
  EXPECT_NE(db.find(dir), std::string::npos) << db;
}

TEST_F(ToolsTest, SetupPutsTheImpliedSwitchesInForce) {
  const struct {
    const char *arg;
    tools_kind mode;
    int n, s, k, B;
  } cases[] = {
      {"--compile-commands", tools_compile_commands, 1, 1, 1, 1},
      {"--graph=g.dot", tools_graph, 1, 1, 1, 0},
      {"--targets=all", tools_all_targets, 1, 1, 1, 0},
      {"--targets", tools_targets, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // Each case needs fresh switches, so the fixture is run again around it, on top of the SetUp
    // the framework has already done.
    SetUp();
    // Both are set beforehand so that a mode which implies -n can be seen to clear the question
    // flag, while plain --targets must leave it at 1.
    opts.question_flag = opts.touch_flag = 1;
    const char *argv[] = {"tund", c.arg, nullptr};
    decode_switches(2, argv, 0);
    tools_setup();
    EXPECT_EQ(tools_mode, c.mode) << c.arg;
    EXPECT_EQ(opts.just_print_flag, c.n) << c.arg;
    EXPECT_EQ(opts.silent_flag, c.s) << c.arg;
    EXPECT_EQ(opts.keep_going_flag, c.k) << c.arg;
    EXPECT_EQ(opts.always_tund_set, c.B) << c.arg;
    EXPECT_EQ(opts.question_flag, c.n ? 0 : 1) << c.arg;
    EXPECT_EQ(opts.inhibit_print_directory_flag, 1) << c.arg;
    // Both target modes need recording on before any rule file is read.
    EXPECT_EQ(tools_recording_targets, c.mode == tools_targets || c.mode == tools_all_targets);
    TearDown();
  }
  // The last round ended with TearDown, and the framework will call it once more; this gives that
  // call a state to undo.
  SetUp();
}

// Decodes the switches of a command line and sets the mode up.
void set_up_with(std::vector<const char *> words) {
  words.insert(words.begin(), "tund");
  // The argument vector ends in null like that of main, and the count passed on leaves it out: one
  // word gives a size of 3 and a count of 2.
  words.push_back(nullptr);
  decode_switches((int)words.size() - 1, words.data(), 0);
  tools_setup();
}

TEST_F(ToolsTest, SetupRefusals) {
  // Must stand before the first death test, as it sets their style; the old style returns at the
  // end of the scope.
  FreshDeathTests fresh;
  EXPECT_EXIT(set_up_with({"--targets=some"}), testing::ExitedWithCode(2),
              "the `--targets' option takes `all' or no argument");
  EXPECT_EXIT(set_up_with({"--graph", "--compile-commands"}), testing::ExitedWithCode(2),
              "the `--compile-commands' and `--graph' options cannot be given together");
}

TEST_F(ToolsTest, OutputReplacesTheFileWhole) {
  std::string d = enter_scratch_dir();
  const std::string text = "[\n]\n";
  // A new file: the permissions of a new file.
  mode_t mask = umask(022);
  // A new file gets 0666 less the umask, so with 022 the result is 0644. The umask is fixed for
  // this call because the expected value depends on it, and put back since it holds for the whole
  // process.
  EXPECT_EQ(tools_write_output("new.json", text.data(), text.size()), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat("new.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file("new.json"), text);

  // An old one keeps its permissions; a link to it stays a link.
  write_file("old.json", "old and longer than the new text\n");
  // 0640 differs from the 0644 a new file gets, so the check below can tell kept permissions from
  // fresh ones.
  ASSERT_EQ(chmod("old.json", 0640), 0);
  ASSERT_EQ(symlink("old.json", "link.json"), 0);
  EXPECT_EQ(tools_write_output("link.json", text.data(), text.size()), 0);
  // lstat looks at the link itself; stat would follow it and hide that it had been replaced by a
  // plain file.
  ASSERT_EQ(lstat("link.json", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("old.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file("old.json"), text);

  // Nothing is left behind: no temporary files.
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename());
  // The iterator gives names in no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.json", "new.json", "old.json"}));

  // A file that cannot be written is reported and changes nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tools_write_output("missing/db.json", text.data(), text.size()), -1);
  // Here a plain file stands where a directory is needed, which gives a different error from the
  // missing directory above.
  EXPECT_EQ(tools_write_output("old.json/x", text.data(), text.size()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing/db.json: No such file or directory"), std::string::npos) << err;
  EXPECT_NE(err.find("old.json/x: Not a directory"), std::string::npos) << err;
  // The failed write used old.json as part of its path, yet its contents must be untouched.
  EXPECT_EQ(read_file("old.json"), text);
}

}  // namespace
