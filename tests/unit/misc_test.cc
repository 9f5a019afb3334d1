#include "misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "main.h"
#include "test_support.h"

namespace {

using Misc = TundTest;
using MiscDeathTest = TundTest;

TEST_F(Misc, FindNextToken) {
  const char *p = "  ab\tcd";
  size_t len = 0;
  char *t = find_next_token(&p, &len);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(t, len), "ab");
  EXPECT_EQ(*p, '\t');
  const char *blank = " \t ";
  EXPECT_EQ(find_next_token(&blank, nullptr), nullptr);
}

TEST_F(Misc, Concat) {
  EXPECT_STREQ(concat(3, nullptr, nullptr, nullptr), "");
  std::string a(100, 'a'), b(50, 'b');
  EXPECT_EQ(std::string(concat(2, a.c_str(), b.c_str())), a + b);
  EXPECT_STREQ(concat(3, "x", nullptr, "y"), "xy");
  // The shared buffer grows for every string past its size and keeps
  // earlier texts whole.
  std::string big(5000, 'c'), joined = a + big + b + big;
  EXPECT_EQ(std::string(concat(4, a.c_str(), big.c_str(), b.c_str(), big.c_str())), joined);
  EXPECT_STREQ(concat(1, "short"), "short");
}

// Sizes past 4 GiB add and multiply exactly; only a result past the range
// of size_t ends the run, as an allocation of that size would.
TEST_F(Misc, SizeArithmetic) {
  const size_t four_gib = size_t{1} << 32;
  EXPECT_EQ(xsize_add(four_gib - 1, 1), four_gib);
  EXPECT_EQ(xsize_add(four_gib - 10, 26), four_gib + 16);
  EXPECT_EQ(xsize_add(SIZE_MAX - 5, 5), SIZE_MAX);
  EXPECT_EQ(xsize_mul(four_gib - 4, 2), 2 * four_gib - 8);
  EXPECT_EQ(xsize_mul(four_gib, four_gib / 2), SIZE_MAX / 2 + 1);
  EXPECT_EQ(xsize_mul(0, SIZE_MAX), 0u);
}

TEST_F(Misc, PrintfPrecision) {
  EXPECT_EQ(printf_precision(0), 0);
  EXPECT_EQ(printf_precision(7), 7);
  EXPECT_EQ(printf_precision(INT_MAX), INT_MAX);
  EXPECT_EQ(printf_precision((size_t)INT_MAX + 1), INT_MAX);
  EXPECT_EQ(printf_precision((size_t{1} << 32) + 3), INT_MAX);
  EXPECT_EQ(printf_precision(SIZE_MAX), INT_MAX);
  char buf[8];
  snprintf(buf, sizeof buf, "%.*s", printf_precision(3), "abcdef");
  EXPECT_STREQ(buf, "abc");
}

TEST_F(MiscDeathTest, SizeOverflowIsExhaustion) {
  program = "tund";
  tundlevel = 0;
  volatile size_t big = SIZE_MAX - 5;
  EXPECT_EXIT(xsize_add(big, 6), testing::ExitedWithCode(2),
              "^tund: \\*\\*\\* virtual memory exhausted.  Stop.\n$");
  EXPECT_EXIT(xsize_mul(SIZE_MAX / 2 + 1, 2), testing::ExitedWithCode(2),
              "virtual memory exhausted");
  EXPECT_EXIT(xsize_mul(size_t{1} << 32, size_t{1} << 32), testing::ExitedWithCode(2),
              "virtual memory exhausted");
}

TEST_F(Misc, AllocationAndCompare) {
  void *p = xmalloc(0);
  EXPECT_NE(p, nullptr);
  free(p);
  char *d = xstrndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  free(d);
  const char *x = "apple", *y = "apricot";
  EXPECT_LT(alpha_compare(&x, &y), 0);
  EXPECT_EQ(alpha_compare(&x, &x), 0);
  EXPECT_EQ(lindex(x, x + 5, 'l'), x + 3);
  EXPECT_EQ(lindex(x, x + 2, 'l'), nullptr);
}

// The reset puts back one job slot, no load limit and zero elsewhere, and
// releases the lists decoding made (a list left behind would show as a
// leak, one freed twice as a sanitizer error).
TEST_F(Misc, OptionsResetGivesStartingValues) {
  std::vector<const char *> words = {"", "-k", "-j3", "-l", "2", "-I", "inc", "--eval=x"};
  decode_switches((int)words.size(), words.data(), 0);
  opts.db_level = DB_ALL;
  opts.always_tund_flag = 1;
  ASSERT_NE(opts.include_directories, nullptr);
  ASSERT_NE(opts.eval_strings, nullptr);
  tund_options_reset();
  EXPECT_EQ(opts.keep_going_flag, 0);
  EXPECT_EQ(opts.always_tund_flag, 0);
  EXPECT_EQ(opts.db_level, 0);
  EXPECT_EQ(opts.job_slots, 1u);
  EXPECT_EQ(opts.max_load_average, -1.0);
  EXPECT_EQ(opts.include_directories, nullptr);
  EXPECT_EQ(opts.eval_strings, nullptr);
  // Decoding after a reset starts new lists.
  words = {"", "-I", "other"};
  decode_switches((int)words.size(), words.data(), 0);
  ASSERT_NE(opts.include_directories, nullptr);
  ASSERT_EQ(opts.include_directories->count, 1u);
  EXPECT_STREQ(opts.include_directories->items[0], "other");
}

// Permanent records come zeroed, aligned for pointers and times, and
// never overlap, across the end of a block and for sizes too large for one.
TEST_F(Misc, PermanentRecords) {
  // Kept reachable to the end, as the records of a run are.
  static std::vector<unsigned char *> &kept = *new std::vector<unsigned char *>;
  const size_t sizes[] = {1, 8, 13, 168, 4000};
  for (int round = 0; round < 600; ++round)
    for (size_t n : sizes) {
      unsigned char *p = static_cast<unsigned char *>(xcalloc_permanent(n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << n;
      memset(p, 0xff, n);
      kept.push_back(p);
    }
  unsigned char *big = static_cast<unsigned char *>(xcalloc_permanent(1 << 20));
  EXPECT_EQ(big[0] | big[(1 << 20) - 1], 0);
  kept.push_back(big);
}

TEST_F(Misc, MessagePrefixes) {
  program = "tund";
  tundlevel = 0;
  testing::internal::CaptureStderr();
  floc none = {nullptr, 7};
  error(&none, "no location");
  floc here = {"tundfile", 3};
  error(&here, "located %d", 1);
  tundlevel = 3;
  error(NILF, "level");
  tundlevel = 0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tund: no location\ntundfile:3: located 1\ntund[3]: level\n");
}

// The handler's writer prints what error would, for the conversions it
// knows; a text longer than its buffer still comes out whole.
TEST_F(Misc, SignalSafeErrorMatchesError) {
  const char *saved_program = program;
  unsigned int saved_level = tundlevel;
  program = "tund";
  std::string longname(20000, 'n');
  const char *fmt_s = "*** [%s] Deleting file `%s'";
  for (unsigned int level : {0u, 12u}) {
    tundlevel = level;
    testing::internal::CaptureStderr();
    error(NILF, fmt_s, "t", longname.c_str());
    error(NILF, "*** [%s] Error %d", "t", -2147483647 - 1);
    error(NILF, "%u %lu %d%% %s", 4294967295u, 18446744073709551615UL, 0, "");
    std::string want = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    signal_safe_error(fmt_s, "t", longname.c_str());
    signal_safe_error("*** [%s] Error %d", "t", -2147483647 - 1);
    signal_safe_error("%u %lu %d%% %s", 4294967295u, 18446744073709551615UL, 0, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << level;
  }
  program = saved_program;
  tundlevel = saved_level;
}

TEST_F(MiscDeathTest, FatalStops) {
  program = "tund";
  floc here = {"tundfile", 9};
  EXPECT_EXIT(fatal(&here, "bad thing"), testing::ExitedWithCode(2),
              "tundfile:9: \\*\\*\\* bad thing.  Stop.");
}

// The buffer grows past its first allocation keeping its text whole and
// terminated; release hands the text on and leaves the buffer empty (the
// sanitizer sees a double free or a leak otherwise).
TEST_F(Misc, BufferGrowsAndReleases) {
  misc_buffer b;
  EXPECT_EQ(b.buf, nullptr);
  misc_buffer_reserve(&b, 0);
  ASSERT_NE(b.buf, nullptr);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    misc_buffer_addstr(&b, "abcdefgh");
    want += "abcdefgh";
  }
  misc_buffer_add(&b, "xyz", 2);
  want += "xy";
  EXPECT_EQ(b.len, want.size());
  EXPECT_GT(b.cap, b.len);
  EXPECT_STREQ(b.buf, want.c_str());
  char *text = misc_buffer_release(&b);
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.len, 0u);
  EXPECT_STREQ(text, want.c_str());
  free(text);
  misc_buffer_addstr(&b, "again");
  EXPECT_STREQ(b.buf, "again");
}

// fatal and misc_die end the run through the driver's hook, which sees the
// status; without a hook they leave through exit with it. Every message
// calls the before-message hook first.
TEST_F(MiscDeathTest, ExitAndMessageHooks) {
  program = "tund";
  static int hooked_status;
  struct saved_hooks {
    void (*die)(int) = misc_die_hook;
    void (*before)(int) = misc_before_message_hook;
    ~saved_hooks() {
      misc_die_hook = die;
      misc_before_message_hook = before;
    }
  } saved;
  misc_die_hook = [](int status) {
    fprintf(stderr, "hooked %d\n", status);
    exit(status + 40);
  };
  EXPECT_EXIT(misc_die(3), testing::ExitedWithCode(43), "hooked 3");
  EXPECT_EXIT(fatal(NILF, "stop"), testing::ExitedWithCode(42), "stop.  Stop.\nhooked 2");
  misc_die_hook = nullptr;
  EXPECT_EXIT(misc_die(5), testing::ExitedWithCode(5), "");

  hooked_status = 0;
  misc_before_message_hook = [](int entering) { hooked_status += entering; };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  error(NILF, "one");
  message(1, "two");
  message(0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tund: one\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tund: two\n");
  EXPECT_EQ(hooked_status, 3);
}

// A message that cannot be written to standard output is a write error at
// exit, even though it bypasses the stream's buffer.
TEST_F(MiscDeathTest, CloseStdoutSeesFailedMessages) {
  program = "tund";
  auto write_to_full = [] {
    if (freopen("/dev/full", "w", stdout) == nullptr) _exit(3);
    message(0, "lost");
    close_stdout();
    _exit(0);
  };
  EXPECT_EXIT(write_to_full(), testing::ExitedWithCode(1), "tund: write error");
}

// A recursion that tests for a short stack at every level, as the update
// walk and expansion do; each level holds a block of stack.
struct deep_walk {
  unsigned int left;
  unsigned long sum;
  int threads;  // levels that found themselves on another thread than the last
  pthread_t last;
};

static void deep_level(deep_walk *w) {
  if (stack_short_p()) {
    stack_call([&] { deep_level(w); });
    return;
  }
  volatile char block[200];
  block[0] = (char)w->left;
  if (!pthread_equal(w->last, pthread_self())) {
    ++w->threads;
    w->last = pthread_self();
  }
  if (w->left-- > 0) deep_level(w);
  w->sum += (unsigned char)block[0];
}

// Saves and puts back the stack record and the signal mask.
struct StackTest : testing::Test {
  stack_segment saved = stack_current;
  sigset_t mask;
  StackTest() { pthread_sigmask(SIG_SETMASK, nullptr, &mask); }
  ~StackTest() override {
    stack_current = saved;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
};

// 300,000 levels take far more than the main thread's stack: the walk goes
// on new stacks and comes back with every level done.
TEST_F(StackTest, DeepRecursionMovesToNewStacks) {
  stack_init();
  stack_segment first = stack_current;
  deep_walk w = {300000, 0, 0, pthread_self()};
  deep_level(&w);
  unsigned long want = 0;
  for (unsigned long i = 0; i <= 300000; ++i) want += (unsigned char)(char)i;
  EXPECT_EQ(w.sum, want);
  EXPECT_GT(w.threads, 1);
  // Back on the first stack, its record is the one before.
  EXPECT_EQ(stack_current.top, first.top);
  EXPECT_EQ(stack_current.low_water, first.low_water);
}

// The new stack counts on from the caller's depth, runs with the caller's
// signal mask, and hands back the mask it ends with.
TEST_F(StackTest, NewStackKeepsDepthAndSignalMask) {
  stack_init();
  stack_segment before = stack_current;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  uintptr_t outer = stack_depth();
  uintptr_t inner = 0;
  int usr2_blocked = 0;
  pthread_t thread = pthread_self();
  stack_call([&] {
    inner = stack_depth();
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    usr2_blocked = sigismember(&now, SIGUSR2);
    thread = pthread_self();
    sigset_t more;
    sigemptyset(&more);
    sigaddset(&more, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &more, nullptr);
  });
  EXPECT_FALSE(pthread_equal(thread, pthread_self()));
  // Depths are differences modulo 2^64: inner lies a little below outer.
  EXPECT_LT(inner - outer, (uintptr_t)64 << 10);
  EXPECT_EQ(usr2_blocked, 1);
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  EXPECT_EQ(stack_current.top, before.top);
  EXPECT_EQ(stack_current.low_water, before.low_water);
}

// fatal on a new stack ends the process as anywhere else.
TEST(StackDeathTest, FatalOnNewStack) {
  program = "tund";
  EXPECT_EXIT(stack_call([] { fatal(NILF, "deep"); }), testing::ExitedWithCode(2),
              "tund: \\*\\*\\* deep.  Stop.");
}

// How many workers a batch gets under each policy.
TEST(Workers, CountByPolicy) {
  worker_policy saved = workers_policy();
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned int most = cores - 1 < WORKERS_MAX ? static_cast<unsigned int>(cores - 1) : WORKERS_MAX;
  workers_set_policy(workers_off);
  EXPECT_EQ(workers_for(1000000, 10, 10), 0u);
  workers_set_policy(workers_on);
  EXPECT_EQ(workers_for(0, 10, 10), 0u);
  EXPECT_EQ(workers_for(1, 10, 10), 1u);
  EXPECT_EQ(workers_for(1000000, 10, 10), most < 1 ? 1u : most);
  workers_set_policy(workers_auto);
  EXPECT_EQ(workers_for(9, 10, 10), 0u);
  EXPECT_EQ(workers_for(10, 10, 10), most < 1 ? 0u : 1u);
  EXPECT_EQ(workers_for(1000000, 10, 10), most);
  workers_set_policy(saved);
}

// Workers run on threads of their own with every signal blocked, and the
// caller's mask is as it was.
TEST(Workers, ThreadsBlockEverySignal) {
  struct seen {
    std::atomic<int> runs{0};
    std::atomic<int> unblocked{0};
    pthread_t caller;
    std::atomic<int> on_caller{0};
  } s;
  s.caller = pthread_self();
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  worker_group g;
  workers_start(&g, 3, [](void *p) -> void * {
    seen *s = static_cast<seen *>(p);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE})
      if (!sigismember(&now, sig)) ++s->unblocked;
    if (pthread_equal(pthread_self(), s->caller)) ++s->on_caller;
    ++s->runs;
    return nullptr;
  }, &s);
  unsigned int started = g.count;
  workers_join(&g);
  EXPECT_EQ(g.count, 0u);
  EXPECT_EQ(s.runs.load(), static_cast<int>(started));
  EXPECT_EQ(s.unblocked.load(), 0);
  EXPECT_EQ(s.on_caller.load(), 0);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

// Registered drops run at every quiesce, each once however often it was
// registered.
int quiesce_calls;
void count_quiesce(void) { ++quiesce_calls; }
TEST(Workers, QuiesceCallsEachHookOnce) {
  quiesce_calls = 0;
  workers_on_quiesce(count_quiesce);
  workers_on_quiesce(count_quiesce);
  workers_quiesce();
  EXPECT_EQ(quiesce_calls, 1);
  workers_quiesce();
  EXPECT_EQ(quiesce_calls, 2);
}

}  // namespace
