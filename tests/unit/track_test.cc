// Recipe tracking: the log's format and compaction, which targets are
// tracked, the recipe hash, and the decision with a log on disk.
#include "track.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "file.h"
#include "hash.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "rule.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

// Rules stay reachable: the program never frees them either.
std::vector<rule *> &kept_rules() {
  static auto *v = new std::vector<rule *>;
  return *v;
}

void forget_pattern_rules() {
  for (rule *r = pattern_rules; r != nullptr; r = r->next) kept_rules().push_back(r);
  pattern_rules = last_pattern_rule = nullptr;
  num_pattern_rules = 0;
}

class TrackTest : public TundTest {
 protected:
  void SetUp() override {
    TundTest::SetUp();
    fresh_files_table();
    read_tundfiles = nullptr;
    default_file = nullptr;
    forget_pattern_rules();
    track_reset();
  }

  void TearDown() override {
    track_reset();
    opts.track_recipes_flag = 0;
    forget_pattern_rules();
    TundTest::TearDown();
  }

  static void ev(const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    eval_buffer(buf.data());
  }

  static file *file_named(const char *name) { return lookup_file(name); }

  static std::string slurp(const char *name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void write_file(const char *name, const std::string &text) {
    std::ofstream(name, std::ios::binary) << text;
  }

  static std::string record(const char *name, uint64_t h) {
    char *r = track_format_record(name, h);
    std::string s = r;
    free(r);
    return s;
  }

  // The records of a log text as "name=hash" joined by spaces, or "bad N".
  static std::string parsed(const std::string &text) {
    std::string out;
    unsigned long bad = 0;
    auto fn = [](const char *name, size_t len, uint64_t hash, void *arg) {
      std::string *o = static_cast<std::string *>(arg);
      if (!o->empty()) *o += ' ';
      char hex[20];
      snprintf(hex, sizeof hex, "%llx", (unsigned long long)hash);
      *o += std::string(name, len) + "=" + hex;
    };
    if (!track_parse_log(text.data(), text.size(), fn, &out, &bad))
      return "bad " + std::to_string(bad);
    return out;
  }
};

const std::string header = TRACK_LOG_HEADER;

TEST_F(TrackTest, RecordFormat) {
  EXPECT_EQ(record("obj/a.o", 0x0123456789abcdefULL), "0123456789abcdef obj/a.o\n");
  EXPECT_EQ(record("lib.a(m.o)", 1), "0000000000000001 lib.a(m.o)\n");
  EXPECT_EQ(parsed(header + record("a b", ~0ULL) + record("x", 0)), "a b=ffffffffffffffff x=0");
}

// Whole logs, and the ways a log is torn or corrupt: each is detected at
// its line, never read in part.
TEST_F(TrackTest, ParseLog) {
  struct {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {header, ""},
      {header + "00000000000000ff a\n00000000000000ee a\n", "a=ff a=ee"},
      // Torn: the last record without its newline, the header cut short.
      {header + "00000000000000ff a\n00000000000000ee b", "bad 3"},
      {header + "00000000000000ff", "bad 2"},
      {header.substr(0, 7), "bad 1"},
      // Another format or version.
      {"# tund recipe log 2\n", "bad 1"},
      {"00000000000000ff a\n", "bad 1"},
      // Bad records.
      {header + "00000000000000FF a\n", "bad 2"},
      {header + "00000000000000ff\n", "bad 2"},
      {header + "00000000000000ff \n", "bad 2"},
      {header + "0000000000000ff a\n", "bad 2"},
      {header + "00000000000000ffa\n", "bad 2"},
      {header + "00000000000000ff a\n\n", "bad 3"},
      {header + std::string("00000000000000ff a\0b\n", 21), "bad 2"},
      {header + std::string(40, '\0'), "bad 2"},
  };
  for (const auto &c : cases) EXPECT_EQ(parsed(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(TrackTest, StaleAndCompaction) {
  EXPECT_FALSE(track_stale_p(0, 0));
  EXPECT_FALSE(track_stale_p(10, 5));
  EXPECT_TRUE(track_stale_p(10, 4));
  EXPECT_TRUE(track_stale_p(3, 1));
  EXPECT_FALSE(track_stale_p(3, 2));

  std::string log = header + record("a", 1) + record("b", 2) + record("a", 3) + record("c", 4) +
                    record("b", 5) + record("a", 6);
  size_t len = 0;
  char *text = track_compact_text(log.data(), log.size(), &len);
  EXPECT_EQ(std::string(text, len), header + record("a", 6) + record("b", 5) + record("c", 4));
  free(text);
}

// Which targets .TRACK_RECIPES and --track-recipes select.
TEST_F(TrackTest, Selection) {
  ev("a b c: ; true\n"
     "%.o: %.c ; cc -c $<\n"
     "%.x: %.y ; conv $<\n"
     "d:: ; true\n");
  file *a = file_named("a"), *b = file_named("b"), *d = file_named("d");
  file *o = enter_file(strcache_add("m.o")), *x = enter_file(strcache_add("m.x"));
  for (rule *r = pattern_rules; r != nullptr; r = r->next) {
    if (streq(r->targets[0], "%.o")) o->cmds = r->cmds;
    if (streq(r->targets[0], "%.x")) x->cmds = r->cmds;
  }
  file *none = enter_file(strcache_add("plain"));

  track_setup();
  EXPECT_FALSE(track_enabled);
  EXPECT_FALSE(track_p(a));

  ev(".TRACK_RECIPES: a %.o\n");
  track_setup();
  EXPECT_TRUE(track_enabled);
  EXPECT_TRUE(track_p(a));
  EXPECT_FALSE(track_p(b));
  EXPECT_TRUE(track_p(o));
  EXPECT_FALSE(track_p(x));

  track_reset();
  opts.track_recipes_flag = 1;
  track_setup();
  EXPECT_TRUE(track_p(b));
  EXPECT_TRUE(track_p(x));
  // No recipe, or a double-colon entry: never tracked.
  EXPECT_FALSE(track_p(none));
  EXPECT_FALSE(track_p(d));
}

TEST_F(TrackTest, SelectAllWithoutPrerequisites) {
  ev("a: ; true\n.TRACK_RECIPES:\n");
  track_setup();
  EXPECT_TRUE(track_p(file_named("a")));
}

// The hash covers the expanded text: a variable's value and the automatic
// variables count, the newer prerequisites ($?) do not.
TEST_F(TrackTest, RecipeHash) {
  ev("CFLAGS = -O2\n"
     "p.o: p.c q.h\n"
     "\tcc $(CFLAGS) -c $< -o $@\n"
     "lib.a: x.o y.o\n"
     "\tar rv $@ $?\n"
     "two: ; @echo one\n"
     "two2: ; @echo one; echo two\n");
  file *p = file_named("p.o"), *lib = file_named("lib.a");
  uint64_t h = track_recipe_hash(p);
  EXPECT_EQ(track_recipe_hash(p), h);
  std::string want = "cc -O2 -c p.c -o p.o\n";
  EXPECT_EQ(h, hash_xxh64(want.data(), want.size(), 0));
  ev("CFLAGS = -O0\n");
  EXPECT_NE(track_recipe_hash(p), h);

  uint64_t before = track_recipe_hash(lib);
  lib->deps->outcome = 1;  // x.o is newer
  EXPECT_EQ(track_recipe_hash(lib), before);
  want = "ar rv lib.a x.o y.o\n";
  EXPECT_EQ(before, hash_xxh64(want.data(), want.size(), 0));
  EXPECT_NE(track_recipe_hash(file_named("two")), track_recipe_hash(file_named("two2")));
}

// The common recipes are put together without the expansion engine: the
// text must be the engine's, byte for byte, or a record written by one way
// would not match the other. Each recipe is hashed both ways.
TEST_F(TrackTest, AssembledRecipeIsTheExpandedOne) {
  ev("CC = cc\n"
     "CFLAGS := -O2 -g\n"
     "EMPTY =\n"
     "LATER = $(CC) -E\n"
     "obj/%.o: src/%.c ; $(CC) $(CFLAGS) -c -o $@ $< # $* ${CC}$(EMPTY)x $$HOME $$$$\n"
     "a.o: a.c b.h\n"
     "\t@$(CC) -c $<\n"
     "\t-echo '$@ done' \\\n"
     "\t  and more\n"
     "\n"
     "\t+true\n"
     "none: ; echo $< [$*]\n"
     "late.o: late.c ; $(LATER) $<\n"
     "undef.o: ; $(NOPE) x\n"
     "func.o: ; $(subst a,b,$@)\n"
     "x.o: x.c | dir ; cc $<\n");
  file *obj = enter_file(strcache_add("obj/m.o"));
  for (rule *r = pattern_rules; r != nullptr; r = r->next)
    if (streq(r->targets[0], "obj/%.o")) obj->cmds = r->cmds;
  obj->stem = strcache_add("m");
  dep *d = alloc_dep();
  d->name = strcache_add("src/m.c");
  obj->deps = d;
  const char *names[] = {"obj/m.o", "a.o", "none", "late.o", "undef.o", "func.o", "x.o"};
  for (const char *name : names) {
    file *f = file_named(name);
    ASSERT_NE(f, nullptr) << name;
    uint64_t assembled = track_recipe_hash(f);
    target_variables_defined = 1;
    uint64_t expanded = track_recipe_hash(f);
    target_variables_defined = 0;
    EXPECT_EQ(assembled, expanded) << name;
  }
  std::string want = " cc -O2 -g -c -o obj/m.o src/m.c # m ccx $HOME $$\n";
  EXPECT_EQ(track_recipe_hash(obj), hash_xxh64(want.data(), want.size(), 0));
  // A value changed after the recipe was parsed.
  ev("CFLAGS := -O0\n");
  want = " cc -O0 -c -o obj/m.o src/m.c # m ccx $HOME $$\n";
  EXPECT_EQ(track_recipe_hash(obj), hash_xxh64(want.data(), want.size(), 0));
}

// The decision against a log on disk; a corrupt log is read as empty,
// reported once, and moved aside only by a run that may write.
TEST_F(TrackTest, Decision) {
  enter_scratch_dir();
  ev(".TRACK_RECIPES:\nCFLAGS = -O2\np.o: p.c ; cc $(CFLAGS) -c p.c\nq.o: q.c ; cc -c q.c\n");
  track_setup();
  file *p = file_named("p.o"), *q = file_named("q.o");
  uint64_t h = track_recipe_hash(p);

  // No log, then a log without a record of q.o (the log is read when the
  // tracking is set up).
  EXPECT_FALSE(recipe_changed_p(p));
  write_file(TRACK_LOG_NAME, header + record("p.o", h ^ 1) + record("p.o", h));
  track_reset();
  track_setup();
  EXPECT_FALSE(recipe_changed_p(p));
  EXPECT_FALSE(recipe_changed_p(q));
  ev("CFLAGS = -O0\n");
  EXPECT_TRUE(recipe_changed_p(p));

  // Corrupt under -n: one warning, nothing moved.
  for (int writing = 0; writing <= 1; ++writing) {
    opts.just_print_flag = !writing;
    std::string torn = header + record("p.o", h ^ 1) + "00000000";
    write_file(TRACK_LOG_NAME, torn);
    testing::internal::CaptureStderr();
    track_reset();
    track_setup();
    EXPECT_FALSE(recipe_changed_p(p));
    EXPECT_FALSE(recipe_changed_p(q));
    std::string err = testing::internal::GetCapturedStderr();
    if (writing) {
      EXPECT_EQ(err,
                "tund: warning: .tund_log is corrupt at line 3: its records are ignored, and it "
                "is kept as .tund_log.bad\n");
      EXPECT_NE(access(TRACK_LOG_NAME, F_OK), 0);
      EXPECT_EQ(slurp(TRACK_LOG_BAD_NAME), torn);
    } else {
      EXPECT_EQ(err, "tund: warning: .tund_log is corrupt at line 3: its records are ignored\n");
      EXPECT_EQ(slurp(TRACK_LOG_NAME), torn);
    }
  }
}

// A remembered hash is appended once the recipe succeeded, to a new log
// with its header; a failed recipe and -n append nothing.
TEST_F(TrackTest, RecordAfterSuccess) {
  enter_scratch_dir();
  ev(".TRACK_RECIPES:\np.o: ; cc -c p.c\nq.o: ; cc -c q.c\nr.o: ; cc -c r.c\n");
  track_setup();
  file *p = file_named("p.o"), *q = file_named("q.o"), *r = file_named("r.o");
  uint64_t hp = track_recipe_hash(p);
  track_recipe_started(p);
  track_recipe_started(q);
  opts.just_print_flag = 1;
  track_recipe_started(r);
  opts.just_print_flag = 0;
  q->update_status = 2;
  track_recipe_finished(q);
  p->update_status = 0;
  track_recipe_finished(p);
  r->update_status = 0;
  track_recipe_finished(r);
  EXPECT_EQ(slurp(TRACK_LOG_NAME), header + record("p.o", hp));
  track_finish();
  EXPECT_EQ(slurp(TRACK_LOG_NAME), header + record("p.o", hp));
}

// At the end, a log more than half stale is rewritten compactly, the
// records of other invocations kept.
TEST_F(TrackTest, CompactAtEnd) {
  enter_scratch_dir();
  ev(".TRACK_RECIPES:\np.o: ; cc -c p.c\n");
  file *p = file_named("p.o");
  uint64_t hp = track_recipe_hash(p);
  write_file(TRACK_LOG_NAME, header + record("other", 1) + record("p.o", 7) + record("p.o", 8) +
                                 record("other", 2));
  track_setup();
  ASSERT_TRUE(recipe_changed_p(p));
  p->update_status = 0;
  track_recipe_finished(p);
  track_finish();
  EXPECT_EQ(slurp(TRACK_LOG_NAME), header + record("other", 2) + record("p.o", hp));
}

}  // namespace
