/*
 * Checks the round trip of the switches: words decoded into opts, goals and command_variables,
 * then written back by define_tundflags as the text a recursive invocation will decode. The decode
 * helper plays the command line and decode_env the environment, which treats bad or unwanted words
 * more leniently. Both act on process-wide state, so a test that needs a clean start halfway calls
 * SetUp again. Debug and output-sync words take two steps: decoding stores them, and
 * decode_debug_flags or decode_output_sync then turns them into opts.db_level or opts.output_sync.
 */
#include "main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expand.h"
#include "file.h"
#include "hash.h"
#include "misc.h"
#include "strcache.h"
#include "test_support.h"
#include "variable.h"

namespace {

class MainTest : public TundTest {
 protected:
  // Runs before each test and again between cases inside one. Expected values such as a lone "k"
  // after a case that also set "s" hold only because each run starts from unset switches.
  void SetUp() override {
    TundTest::SetUp();
    current_variable_set_list = &global_setlist;
    // Frees the list nodes but not the variables they point to: some tests hang a static variable
    // on a node.
    while (command_variables != nullptr) {
      command_variable *next = command_variables->next;
      free(command_variables);
      command_variables = next;
    }
    free_dep_chain(goals);
    // lastgoal points into the chain just freed, so it has to be cleared along with goals.
    goals = lastgoal = nullptr;
    undefine_variable_global("TUNDCMDGOALS", 12, origin_override);
    undefine_variable_global("TUNDFLAGS", 9, origin_override);
  }

  // Gives the stored text without expanding it, so a reference such as $(TUNDOVERRIDES) or a
  // doubled dollar shows up literally in comparisons. A missing variable gives "<undefined>",
  // which keeps it distinct from an empty one.
  static std::string value(const char *name) {
    variable *v = lookup_variable(name, strlen(name));
    return v == nullptr ? std::string("<undefined>") : std::string(v->value);
  }

  // Builds an argument vector as main would get it: a program name in front and a null pointer at
  // the end, which the count leaves out. With {"-j", "8"} the vector has four entries and the
  // count is 3.
  static void decode(std::vector<const char *> words) {
    words.insert(words.begin(), "tund");
    words.push_back(nullptr);
    decode_switches((int)words.size() - 1, words.data(), 0);
  }

  // Defines the variable as recursive, so its text goes through one expansion when the decoder
  // reads it: "--eval=a$$b" arrives as "--eval=a$b".
  static void decode_env(const char *text) {
    define_variable_global("TUNDFLAGS", 9, text, origin_environment, 1, NILF);
    decode_env_switches("TUNDFLAGS", 9);
  }
};

// Blanks and backslashes each gain a backslash, while a dollar sign is doubled, because the text
// is later both expanded and split into words.
TEST_F(MainTest, QuoteForEnv) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a b", "a\\ b"},
      {"a\tb", "a\\\tb"},
      {"back\\slash", "back\\\\slash"},
      {"$(x)", "$$(x)"},
      {"x = $y z", "x\\ =\\ $$y\\ z"},
  };
  for (const auto &c : cases) {
    char buf[64];
    // The result is the position after the last character written; the test puts the terminator
    // there itself before comparing.
    char *end = quote_for_env(buf, c.in);
    *end = '\0';
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// In getopt's notation one colon marks a required argument and two an optional one, so j, l and O
// may stand alone. The leading dash makes getopt hand over other words in the order they appear,
// which is how goals and assignments reach the decoder.
TEST_F(MainTest, ShortOptionString) {
  EXPECT_STREQ(switches_short_options(), "-bBC:def:hiI:j::kl::LmnO::o:pqrRsStvwW:");
}

// TFLAGS and TUNDFLAGS carry the same switches in two forms. TUNDFLAGS drops the leading dash, so
// "-sk" becomes "sk" and "- --x" becomes " --x", and it alone carries the reference to the
// assignments.
TEST_F(MainTest, TundflagsWorkedValues) {
  // Static for two reasons: lambdas without captures can still use it, as conversion to a plain
  // function pointer requires, and it outlives the call that links it into command_variables.
  static variable v1 = {};
  const struct {
    const char *what;
    void (*set)();
    const char *tflags, *tundflags;
  } cases[] = {
      {"nothing", [] {}, "", ""},
      {"-k -s", [] { opts.keep_going_flag = opts.silent_flag = 1; }, "-sk", "sk"},
      {"-k -s V=1",
       [] {
         opts.keep_going_flag = opts.silent_flag = 1;
         v1.name = const_cast<char *>("V");
         v1.value = const_cast<char *>("1");
         // Allocated on the heap because the next SetUp frees each node of the list.
         command_variable *cv = static_cast<command_variable *>(xmalloc(sizeof *cv));
         cv->next = nullptr;
         cv->variable = &v1;
         command_variables = cv;
       },
       "-sk", "sk -- $(TUNDOVERRIDES)"},
      {"--no-print-directory -k",
       [] { opts.inhibit_print_directory_flag = opts.keep_going_flag = 1; },
       "- --no-print-directory -k", " --no-print-directory -k"},
      {"-I inc", [] { decode({"-I", "inc"}); }, "-I inc", "I inc"},
      {"jobserver",
       [] {
         decode({"--jobserver-fds=3,4"});
         // Zero slots are written as a bare "-j". The starting value is 1, which would not give
         // that.
         opts.job_slots = 0;
       },
       "- --jobserver-fds=3,4 -j", " --jobserver-fds=3,4 -j"},
      {"jobserver -k",
       [] {
         decode({"--jobserver-fds=3,4", "-k"});
         opts.job_slots = 0;
       },
       "-k --jobserver-fds=3,4 -j", "k --jobserver-fds=3,4 -j"},
      {"-j4 -l 2.5", [] { decode({"-j4", "-l", "2.5"}); }, "-l 2.5 -j 1", "l 2.5 -j 1"},
      {"--debug=b x", [] { decode({"--debug=b x", "-n"}); }, "-n --debug=b\\ x", "n --debug=b\\ x"},
      // A dollar sign survives both expansions of TUNDFLAGS (into the
      // environment, then in the decoder), once those of TFLAGS.
      {"-I a$b", [] { decode({"-I", "a$b"}); }, "-I a$$b", "I a$$$$b"},
      // A load limit gets the digits it needs to arrive unchanged.
      {"-l 1.2345678", [] { decode({"-l", "1.2345678"}); }, "-l 1.2345678", "l 1.2345678"},
      {"-l 888888888888", [] { decode({"-l", "888888888888"}); }, "-l 888888888888",
       "l 888888888888"},
      {"-l 0.1", [] { decode({"-l", "0.1"}); }, "-l 0.1", "l 0.1"},
      {"-l-0", [] { decode({"-l-0"}); }, "-l 0", "l 0"},
      // An argument ending in a dash, or in a blank and a dash, is kept
      // whole, and the assignments still follow a word "--" of their own.
      {"-I i- V=1",
       [] {
         decode({"-I", "i-"});
         v1.name = const_cast<char *>("V");
         v1.value = const_cast<char *>("1");
         command_variable *cv = static_cast<command_variable *>(xmalloc(sizeof *cv));
         cv->next = nullptr;
         cv->variable = &v1;
         command_variables = cv;
       },
       "-I i-", "I i- -- $(TUNDOVERRIDES)"},
      {"-I 'a -'", [] { decode({"-I", "a -"}); }, "-I a\\ -", "I a\\ -"},
      // With no switch to precede them, assignments go after "--" when one
      // of them begins with a dash (the decoder would take it for switches).
      {"-- -x=1",
       [] {
         v1.name = const_cast<char *>("-x");
         v1.value = const_cast<char *>("1");
         command_variable *cv = static_cast<command_variable *>(xmalloc(sizeof *cv));
         cv->next = nullptr;
         cv->variable = &v1;
         command_variables = cv;
       },
       "", "-- $(TUNDOVERRIDES)"},
      // A switch given twice keeps its arguments in their order.
      {"-I x -I y -k", [] { decode({"-I", "x", "-I", "y", "-k"}); }, "-kI x -I y", "kI x -I y"},
      // -O takes its type only attached: a separate word would be a goal.
      {"-Oline", [] { decode({"-Oline"}); }, "-Oline", "Oline"},
      {"-O -k", [] { decode({"-O", "-k"}); }, "-Otarget -k", "Otarget -k"},
      {"--progress --explain",
       [] { decode({"--progress", "--explain"}); },
       "- --explain - --progress", " --explain - --progress"},
  };
  for (const auto &c : cases) {
    SetUp();
    c.set();
    // The first argument asks for switches with arguments to be included, the second says whether
    // tundfiles are being rebuilt. The result must be the same text as the variable, leading blank
    // included.
    const char *ret = define_tundflags(1, 0);
    EXPECT_EQ(value("TFLAGS"), c.tflags) << c.what;
    EXPECT_EQ(value("TUNDFLAGS"), c.tundflags) << c.what;
    EXPECT_STREQ(ret, c.tundflags) << c.what;
  }
}

// Plays both sides in one process: it builds the flags as the parent would, expands them once as
// for a recipe's environment, clears the state and decodes the text as the child would.
TEST_F(MainTest, TundflagsReachARecursiveInvocationWhole) {
  // Assignment values and names are expanded once more by the definition
  // in the recursive invocation (a name always, a value after :=).
  // A name that ends like an operator keeps its end.
  decode({"-I", "a$b c", "--verbosity=$$", "-k", "V=$x", "W:=$$x", "N$$N=1", "P+ = 2",
          "Q? = 3", "--eval=$(y)"});
  char *text = command_variables_text();
  define_variable_cname("-*-command-variables-*-", text, origin_automatic, 0);
  free(text);
  // Recursive, so the assignments are looked up only when $(TUNDFLAGS) is expanded below; the
  // variable it names must be defined by then.
  define_variable_cname("TUNDOVERRIDES", "${-*-command-variables-*-}", origin_environment, 1);
  text = eval_flags_text();
  define_variable_cname("-*-eval-flags-*-", text, origin_automatic, 0);
  free(text);
  define_tundflags(1, 0);
  // What a recipe's environment gets.
  char *env = allocated_variable_expand("$(TUNDFLAGS)");
  std::string passed = env;
  free(env);

  SetUp();
  // SetUp does not remove these, and values left from the first decoding would satisfy the checks
  // below even if nothing had been passed on.
  for (const char *name : {"V", "W", "N$N", "P+", "Q?"})
    undefine_variable_global(name, (unsigned int)strlen(name), origin_override);
  decode_env(passed.c_str());
  EXPECT_EQ(opts.keep_going_flag, 1);
  ASSERT_NE(opts.include_directories, nullptr);
  ASSERT_EQ(opts.include_directories->count, 1u);
  EXPECT_STREQ(opts.include_directories->items[0], "a$b c");
  ASSERT_NE(opts.verbosity_flags, nullptr);
  EXPECT_STREQ(opts.verbosity_flags->items[0], "$$");
  ASSERT_NE(opts.eval_strings, nullptr);
  EXPECT_STREQ(opts.eval_strings->items[0], "$(y)");
  // V keeps its text unexpanded, while W was expanded when it was defined, turning "$$x" into
  // "$x". Both end with the same stored text, so W's dollar had to be doubled again on the way.
  EXPECT_EQ(value("V"), "$x");
  EXPECT_EQ(value("W"), "$x");
  EXPECT_EQ(value("N$N"), "1");
  EXPECT_EQ(value("P+"), "2");
  EXPECT_EQ(value("Q?"), "3");
}

TEST_F(MainTest, TundflagsKeepANameThatBeginsWithATilde) {
  // "-I ./~x" is kept as "~x"; passed on as it stands, the recursive
  // invocation would expand it as a home directory when it decodes it and
  // hold another list of directories than this one.
  decode({"-I", "./~", "-I", "./~x/y"});
  define_tundflags(1, 0);
  // The stored text can be used without expanding it first, since these names contain no dollar
  // sign.
  std::string passed = value("TUNDFLAGS");

  SetUp();
  // A known home directory makes a wrongly expanded tilde visible: the first item would then be
  // this path instead of "~".
  define_variable_cname("HOME", "/home-of-the-test", origin_file, 0);
  decode_env(passed.c_str());
  ASSERT_NE(opts.include_directories, nullptr) << passed;
  ASSERT_EQ(opts.include_directories->count, 2u) << passed;
  EXPECT_STREQ(opts.include_directories->items[0], "~") << passed;
  EXPECT_STREQ(opts.include_directories->items[1], "~x/y") << passed;
}

// While rebuilding, n, q and t are left out of the text but stay set in opts, so the second call,
// with 0, brings them back as "tqnk".
TEST_F(MainTest, TundflagsWhileRebuildingLeavesOutNQT) {
  opts.just_print_flag = opts.question_flag = opts.touch_flag = opts.keep_going_flag = 1;
  define_tundflags(1, 1);
  EXPECT_EQ(value("TUNDFLAGS"), "k");
  define_tundflags(1, 0);
  EXPECT_EQ(value("TUNDFLAGS"), "tqnk");
}

// With a first argument of 0 only switches without arguments are written: "k" stays and "-I inc"
// is missing. The variable is marked for export even at this stage.
TEST_F(MainTest, TundflagsFirstCallOmitsValuedSwitches) {
  decode({"-I", "inc", "-k"});
  define_tundflags(0, 0);
  EXPECT_EQ(value("TUNDFLAGS"), "k");
  EXPECT_EQ(lookup_variable("TUNDFLAGS", 9)->export_mode, export_always);
}

TEST_F(MainTest, EnvSwitchesDecoding) {
  // The first word needs no dash in the environment, which is the form define_tundflags writes.
  decode_env("ks");
  EXPECT_EQ(opts.keep_going_flag, 1);
  EXPECT_EQ(opts.silent_flag, 1);

  SetUp();
  // An assignment from the environment is accepted and counts as given on the command line, but a
  // plain word is dropped instead of becoming a goal.
  decode_env("-k V=1 notagoal");
  EXPECT_EQ(opts.keep_going_flag, 1);
  ASSERT_NE(command_variables, nullptr);
  EXPECT_STREQ(command_variables->variable->name, "V");
  EXPECT_EQ(command_variables->variable->origin, origin_command_line);
  EXPECT_EQ(goals, nullptr);

  SetUp();
  decode_env("--debug=j,b");
  decode_debug_flags();
  EXPECT_EQ(opts.db_level, DB_JOBS | DB_BASIC);

  SetUp();
  // A backslash before a blank keeps it inside the word, so this is two directories, "a b" and
  // "c".
  decode_env("-I a\\ b -I c");
  ASSERT_NE(opts.include_directories, nullptr);
  ASSERT_EQ(opts.include_directories->count, 2u);
  EXPECT_STREQ(opts.include_directories->items[0], "a b");
  EXPECT_STREQ(opts.include_directories->items[1], "c");

  // Switches that may not come from the environment are ignored there.
  SetUp();
  decode_env("-h -fx");
  EXPECT_EQ(opts.print_usage_flag, 0);
  EXPECT_TRUE(opts.tundfiles == nullptr || opts.tundfiles->count == 0);

  // A doubled dollar in the variable's value is one after expansion.
  SetUp();
  decode_env("--eval=a$$b");
  ASSERT_NE(opts.eval_strings, nullptr);
  EXPECT_STREQ(opts.eval_strings->items[0], "a$b");
}

TEST_F(MainTest, CountsAndLoads) {
  decode({"-j", "8"});
  EXPECT_EQ(opts.job_slots, 8u);

  SetUp();
  // A word after -j that is not a number is not its argument: -j counts as bare, stored as 0, and
  // "x" becomes a goal.
  decode({"-j", "x"});
  EXPECT_EQ(opts.job_slots, 0u);
  ASSERT_NE(goals, nullptr);
  EXPECT_STREQ(goals->file->name, "x");
  EXPECT_EQ(value("TUNDCMDGOALS"), "x");

  SetUp();
  decode({"-l", ".5"});
  EXPECT_DOUBLE_EQ(opts.max_load_average, 0.5);
  // Decoded on top of the previous value without a SetUp, so the later limit replaces the earlier
  // one.
  decode({"--max-load=3"});
  EXPECT_DOUBLE_EQ(opts.max_load_average, 3.0);

  // From the environment a bad count is reported and ignored.
  SetUp();
  decode_env("-j0");
  // The slot count keeps its starting value of 1. The same "-j0" on the command line ends the
  // program, as UsageErrorsExitTwo checks.
  EXPECT_EQ(opts.job_slots, 1u);
}

// Moves a wide range of settings away from their starting values first, since a reset checked
// against untouched settings would prove nothing.
TEST_F(MainTest, ResetSwitchesGivesTheStartingValues) {
  decode_env("ikLpqrRstvw -j4 -l 2.5 --debug=b -I inc --jobserver-fds=3,4 --verbosity=x "
             "--eval=x:=1 --no-print-directory --warn-undefined-variables -e -B -d V=1");
  decode({"-C", "/", "-f", "tf", "-o", "old", "-W", "new", "goal"});
  decode_debug_flags();
  opts.always_tund_flag = 1;
  // These confirm that the decoding took effect, so the checks after the reset cannot pass by
  // accident.
  ASSERT_EQ(opts.keep_going_flag, 1);
  ASSERT_EQ(opts.job_slots, 4u);
  ASSERT_NE(command_variables, nullptr);
  ASSERT_NE(goals, nullptr);

  reset_switches();
  int *flags[] = {&opts.always_tund_set, &opts.always_tund_flag, &opts.debug_flag,
                  &opts.env_overrides, &opts.print_usage_flag, &opts.ignore_errors_flag,
                  &opts.keep_going_flag, &opts.check_symlink_flag, &opts.just_print_flag,
                  &opts.print_data_base_flag, &opts.question_flag, &opts.no_builtin_rules_flag,
                  &opts.no_builtin_variables_flag, &opts.silent_flag, &opts.touch_flag,
                  &opts.print_version_flag, &opts.print_directory_flag,
                  &opts.inhibit_print_directory_flag, &opts.warn_undefined_variables_flag,
                  &opts.db_level};
  for (int *f : flags) EXPECT_EQ(*f, 0);
  // The slot count and the load limit do not start at zero, so clearing opts to zero bytes would
  // not be a correct reset.
  EXPECT_EQ(opts.job_slots, 1u);
  EXPECT_EQ(opts.max_load_average, -1.0);
  // The lists must be null, not merely empty.
  for (string_list *sl : {opts.db_flags, opts.directories, opts.tundfiles, opts.include_directories,
                          opts.jobserver_fds, opts.old_files, opts.new_files, opts.verbosity_flags,
                          opts.eval_strings})
    EXPECT_EQ(sl, nullptr);
  EXPECT_EQ(command_variables, nullptr);
  EXPECT_EQ(goals, nullptr);
  EXPECT_EQ(lastgoal, nullptr);

  // Decoding starts afresh.
  decode_env("s -I other");
  EXPECT_EQ(opts.silent_flag, 1);
  EXPECT_EQ(opts.keep_going_flag, 0);
  ASSERT_NE(opts.include_directories, nullptr);
  ASSERT_EQ(opts.include_directories->count, 1u);
  EXPECT_STREQ(opts.include_directories->items[0], "other");
  reset_switches();
}

// Leading "./" and extra slashes are stripped from goals, except that "./" alone stays, as nothing
// would be left of it. A repeated goal is kept twice, but the repeated assignment V=1 leaves a
// single entry in command_variables.
TEST_F(MainTest, GoalsAndAssignments) {
  decode({"./x", "././y", ".//z", "./", "V=1", "V=1", "x"});
  std::vector<std::string> names;
  for (dep *d = goals; d != nullptr; d = d->next) names.push_back(d->file->name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z", "./", "x"}));
  EXPECT_TRUE(lookup_file("x")->command_line_target);
  EXPECT_EQ(value("TUNDCMDGOALS"), "x y z ./ x");
  ASSERT_NE(command_variables, nullptr);
  EXPECT_EQ(command_variables->next, nullptr);
  EXPECT_EQ(value("V"), "1");
}

// Words separated by commas add up, and each level tried here includes DB_BASIC: "i,j" gives
// DB_BASIC, DB_IMPLICIT and DB_JOBS together.
TEST_F(MainTest, DebugWords) {
  const struct {
    std::vector<const char *> args;
    int level;
  } cases[] = {
      {{"--debug"}, DB_BASIC},
      {{"--debug=v"}, DB_BASIC | DB_VERBOSE},
      {{"--debug=i,j"}, DB_BASIC | DB_IMPLICIT | DB_JOBS},
      {{"--debug=M"}, DB_BASIC | DB_TUNDFILES},
      {{"--debug=all"}, DB_ALL},
      {{"-d"}, DB_ALL},
  };
  for (const auto &c : cases) {
    SetUp();
    decode(c.args);
    decode_debug_flags();
    EXPECT_EQ(opts.db_level, c.level) << c.args[0];
  }
}

TEST_F(MainTest, OutputSyncTypes) {
  const struct {
    std::vector<const char *> args;
    output_sync_mode mode;
  } cases[] = {
      {{}, OUTPUT_SYNC_NONE},
      {{"-O"}, OUTPUT_SYNC_TARGET},
      {{"--output-sync"}, OUTPUT_SYNC_TARGET},
      {{"-Oline"}, OUTPUT_SYNC_LINE},
      {{"--output-sync=none"}, OUTPUT_SYNC_NONE},
      {{"-Oline", "-Otarget"}, OUTPUT_SYNC_TARGET},  // the last one counts
      {{"-Otarget", "--output-sync=none"}, OUTPUT_SYNC_NONE},
  };
  for (const auto &c : cases) {
    SetUp();
    decode(c.args);
    // Decoding only collects the types given; this step picks the last one, so "-Oline -Otarget"
    // ends as OUTPUT_SYNC_TARGET.
    decode_output_sync();
    EXPECT_EQ(opts.output_sync, c.mode) << (c.args.empty() ? "none given" : c.args.back());
  }
  SetUp();
  decode_env("Oline");
  decode_output_sync();
  EXPECT_EQ(opts.output_sync, OUTPUT_SYNC_LINE);
  SetUp();
  // Decoding accepts an unknown type without complaint. The error comes from decode_output_sync,
  // so only that call is in the exit check.
  decode({"-Oword"});
  EXPECT_EXIT(decode_output_sync(), testing::ExitedWithCode(2),
              "unknown output-sync type `word'");
}

// EXPECT_EXIT runs its statement in a child process and matches the child's standard error. What
// one case decodes therefore never reaches the next, and no SetUp is needed between them.
TEST_F(MainTest, UsageErrorsExitTwo) {
  EXPECT_EXIT(decode({"-j0"}), testing::ExitedWithCode(2),
              "the `-j' option requires a positive integral argument");
  EXPECT_EXIT(decode({"-j2x"}), testing::ExitedWithCode(2), "Usage: tund \\[options\\]");
  EXPECT_EXIT(decode({"--debug="}), testing::ExitedWithCode(2),
              "the `--debug' option requires a non-empty string argument");
  EXPECT_EXIT(decode({"-f", ""}), testing::ExitedWithCode(2),
              "the `-f' option requires a non-empty string argument");
  EXPECT_EXIT(decode({"--nonesuch"}), testing::ExitedWithCode(2), "unrecognized option");
  // The comma at the end leaves an empty word after "basic", which is why the message quotes
  // nothing. It is found by decode_debug_flags, so both calls run in the child.
  EXPECT_EXIT(
      {
        decode({"--debug=basic,"});
        decode_debug_flags();
      },
      testing::ExitedWithCode(2), "unknown debug level specification `'");
  EXPECT_EXIT(expand_command_line_file(""), testing::ExitedWithCode(2),
              "empty string invalid as file name");
}

// Each spelling of the file switch must keep its own form while the name "old" is replaced by the
// one in opts.tundfiles. Joined forms need a new string; a separate name only needs its pointer
// changed.
TEST_F(MainTest, RewriteEverySpellingOfF) {
  const char *spellings[][3] = {
      {"-f", "old", nullptr},  {"-fold", nullptr, nullptr},  {"--file=old", nullptr, nullptr},
      {"--file", "old", nullptr}, {"--tundfile=old", nullptr, nullptr}, {"-sf", "old", nullptr},
      {"-sfold", nullptr, nullptr}, {"--tundf=old", nullptr, nullptr},
  };
  // Matched to spellings by index, so an entry added to one table needs its partner at the same
  // place in the other.
  const char *expect[][2] = {
      {"-f", "/tmp/ItAAAAAA"}, {"-f/tmp/ItAAAAAA", nullptr}, {"--file=/tmp/ItAAAAAA", nullptr},
      {"--file", "/tmp/ItAAAAAA"}, {"--tundfile=/tmp/ItAAAAAA", nullptr},
      {"-sf", "/tmp/ItAAAAAA"}, {"-sf/tmp/ItAAAAAA", nullptr},
      {"--tundf=/tmp/ItAAAAAA", nullptr},
  };
  for (size_t i = 0; i < sizeof spellings / sizeof spellings[0]; ++i) {
    SetUp();
    string_list sl;
    const char *items[2] = {"/tmp/ItAAAAAA", nullptr};
    sl.items = items;
    sl.count = 1;
    sl.capacity = 2;
    string_list *saved = opts.tundfiles;
    // Points at a list on the stack. The saved pointer must be put back before this round ends, or
    // the next SetUp would find a list that no longer exists.
    opts.tundfiles = &sl;
    std::vector<char *> argv0, argv = {const_cast<char *>("tund"), const_cast<char *>("-j"),
                                const_cast<char *>("4"), const_cast<char *>("goal")};
    for (const char *w : spellings[i])
      if (w != nullptr) argv.push_back(const_cast<char *>(w));
    argv.push_back(const_cast<char *>("--"));
    argv.push_back(const_cast<char *>("-fnot"));
    // Counts the words without the final null pointer. With "-f old" there are 8, so the spelling
    // starts at index 4 and "-fnot" is at index 7.
    size_t before = argv.size();
    argv.push_back(nullptr);
    // Keeps the original pointers, so that the words replaced by the call can be told apart
    // afterwards.
    argv0 = argv;
    rewrite_tundfile_args((int)before, argv.data());
    opts.tundfiles = saved;
    EXPECT_STREQ(argv[4], expect[i][0]) << spellings[i][0];
    if (expect[i][1] != nullptr) {
      EXPECT_STREQ(argv[5], expect[i][1]) << spellings[i][0];
    }
    // After "--" a word is no longer a switch, so "-fnot" must stay as it was. Likewise "4", the
    // argument of -j, must not be taken for a file name.
    EXPECT_STREQ(argv[before - 1], "-fnot");
    EXPECT_STREQ(argv[2], "4");
    // Frees only strings created by the call. A pointer that did not change is a literal or
    // belongs to the tables, and items[0] is the new name itself, placed there without a copy.
    for (size_t k = 0; k < before; ++k)
      if (argv[k] != argv0[k] && argv[k] != items[0]) free(argv[k]);
  }
}

// The name must equal the template except in its last six characters, the ones filled in to make
// it unique.
TEST_F(MainTest, OpenTmpfile) {
  char *name = nullptr;
  std::string tmpl = std::string(testing::TempDir()) + "/ItXXXXXX";
  FILE *f = open_tmpfile(&name, tmpl.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(strlen(name), tmpl.size());
  EXPECT_EQ(strncmp(name, tmpl.c_str(), tmpl.size() - 6), 0);
  EXPECT_NE(strcmp(name, tmpl.c_str()), 0);
  fclose(f);
  // Succeeds only if a file really exists under the returned name, and also removes it.
  EXPECT_EQ(unlink(name), 0);
  free(name);
}

// Calls the handler directly, without raising a signal. From 0 it switches to DB_BASIC; from
// DB_ALL it goes to 0, so the earlier level is not remembered.
TEST_F(MainTest, DebugSignalToggles) {
  opts.db_level = 0;
  debug_signal_handler(SIGUSR1);
  EXPECT_EQ(opts.db_level, DB_BASIC);
  opts.db_level = DB_ALL;
  debug_signal_handler(SIGUSR1);
  EXPECT_EQ(opts.db_level, 0);
}

}  // namespace
