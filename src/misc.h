// Messages, memory and text helpers shared by every module.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <type_traits>

// Message catalogue lookup for every user-visible text.
#define _(msgid) gettext(msgid)
#define N_(msgid) msgid

#define streq(a, b) (strcmp((a), (b)) == 0)
#define strneq(a, b, n) (strncmp((a), (b), (n)) == 0)
#define STRING_SIZE_TUPLE(s) (s), (sizeof(s) - 1)

#define ISBLANK(c) ((c) == ' ' || (c) == '\t')
#define ISDIGIT(c) ((unsigned)(c) - '0' <= 9)
#define ISSPACE(c) isspace((unsigned char)(c))

// Where a definition came from: a cached file name (null for none) and line.
struct floc {
  const char *filenm;
  unsigned long lineno;
};
#define NILF ((const floc *)nullptr)
// The location of the rule-file line being read (set by the reader), or
// null: where messages about the text being expanded point.
extern const floc *reading_file;

// ---------------------------------------------------------------------------
// The switches.

// A growable list of strings, always null-terminated.
struct string_list {
  const char **items;
  unsigned int count;
  unsigned int capacity;
};

// How the output of parallel recipes is grouped (-O): not at all, per
// recipe line, or per target.
enum output_sync_mode { OUTPUT_SYNC_NONE = 0, OUTPUT_SYNC_LINE, OUTPUT_SYNC_TARGET };

// Every switch of the command line and of TUNDFLAGS, decoded by the switch
// table of main.cc into these fields, and the debug level they give. One
// object, opts, holds them for the whole run: the driver sets it, every
// module reads it (and .IGNORE and .SILENT turn on two of its flags).
struct tund_options {
  int always_tund_set;                   // -B given
  int always_tund_flag;                  // -B in force (not after a restart)
  int debug_flag;                        // -d
  int env_overrides;                     // -e
  int print_usage_flag;                  // -h
  int ignore_errors_flag;                // -i
  int keep_going_flag;                   // -k
  int check_symlink_flag;                // -L
  int just_print_flag;                   // -n
  int print_data_base_flag;              // -p
  int question_flag;                     // -q
  int no_builtin_rules_flag;             // -r
  int no_builtin_variables_flag;         // -R
  int silent_flag;                       // -s
  int touch_flag;                        // -t
  int print_version_flag;                // -v
  int print_directory_flag;              // -w
  int inhibit_print_directory_flag;      // --no-print-directory
  int warn_undefined_variables_flag;     // --warn-undefined-variables
  int track_recipes_flag;                // --track-recipes
  int progress_flag;                     // --progress
  int explain_flag;                      // --explain
  unsigned int job_slots;                // -j: 1 default, 0 = no limit
  double max_load_average;               // -l: negative = no limit

  string_list *db_flags;                 // --debug words
  string_list *directories;              // -C
  string_list *tundfiles;                // -f
  string_list *include_directories;      // -I
  string_list *jobserver_fds;            // --jobserver-fds
  string_list *old_files;                // -o
  string_list *new_files;                // -W
  string_list *verbosity_flags;          // --verbosity
  string_list *eval_strings;             // --eval
  // --compile-commands[=FILE]: the file names ("-": standard output); the
  // last counts.
  string_list *compile_commands_files;
  // --graph[=FILE]: the file names ("-": standard output); the last counts.
  string_list *graph_files;
  // --targets[=all]: the arguments ("" without one); the last counts.
  string_list *targets_flags;
  string_list *output_sync_option;       // -O, --output-sync types

  int db_level;                          // DB_* bits from -d and --debug
  output_sync_mode output_sync;          // from the last -O type
};

// The values before any switch is decoded, copied into opts at start and by
// every reset: 0 and null but for one job slot and no load limit.
inline constexpr tund_options tund_options_start = {
    .job_slots = 1,
    .max_load_average = -1.0,
};

// The switches in force; starts as tund_options_start.
extern tund_options opts;

// Releases the lists of opts and gives every field its starting value
// again (for tests and drivers that decode switches more than once).
void tund_options_reset(void);

// Debug levels (bits of opts.db_level).
#define DB_NONE 0x000
#define DB_BASIC 0x001
#define DB_VERBOSE 0x002
#define DB_JOBS 0x004
#define DB_IMPLICIT 0x008
#define DB_TUNDFILES 0x100
#define DB_ALL 0xfff
#define ISDB(l) ((l) & opts.db_level)
// DB (level, (fmt, args...)): debug trace on stdout, flushed at once.
#define DB(l, x)                \
  do {                          \
    if (ISDB(l)) {              \
      printf x;                 \
      fflush(stdout);           \
    }                           \
  } while (0)

// ---------------------------------------------------------------------------
// Messages.

// The name messages begin with, and the recursion level shown after it in
// brackets when above 0; the driver sets both at start.
extern const char *program;
extern unsigned int tundlevel;

// The driver's orderly exit (die), which fatal and misc_die end the run
// through; set at start. Null leaves through exit.
extern void (*misc_die_hook)(int status);
// Called with 1 before every message is written (the driver prints the
// entering-directory line there); set at start, null for nothing.
extern void (*misc_before_message_hook)(int entering);
// Called before every message is written, first: the progress status line
// of a terminal clears itself there; null for nothing.
extern void (*misc_status_line_hook)(void);
// Ends the run through misc_die_hook (exit when it is null). Never returns.
[[noreturn]] void misc_die(int status);

// Informational line on stdout, "prog: " prefixed when prefix is set; a null
// format only flushes stdout.
void message(int prefix, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Diagnostic on stderr with the location (or program) prefix; run continues.
void error(const floc *flocp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the messages of error to another stream until called with null
// (a job's collected output under -O).
void divert_errors(FILE *to);
#ifdef TUND_FUZZ
#include <csetjmp>
// In fuzzing builds, fatal jumps here instead of ending the process.
extern jmp_buf *fuzz_fatal_jump;
// Code that only puts state back for the next input of a fuzzer: its
// branches are no coverage worth steering inputs by, and cost time.
#define TUND_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define TUND_NO_COVERAGE
#endif
// error(NILF, ...) with only async-signal-safe calls, for the fatal-signal
// handler and a new process before its exec: no stdio, no allocation, no
// catalogue lookup (pass texts looked up beforehand). Knows %s, %d, %u, %lu
// and nothing else; a message of up to 8 KiB is one write.
void signal_safe_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The texts the fatal-signal handler prints, looked up in the message
// catalogue before the handler is installed: the handler may neither look
// them up nor allocate.
struct fatal_signal_texts {
  const char *error;                  // "*** [%s] Error %d"
  const char *error_ignored;          // "[%s] Error %d (ignored)"
  const char *core_dumped;            // " (core dumped)"
  const char *waiting;                // "*** Waiting for unfinished jobs...."
  const char *deleting;               // "*** Deleting file `%s'"
  const char *deleting_for;           // "*** [%s] Deleting file `%s'"
  const char *member_bogus;           // "*** Archive member `%s' may be bogus; ..."
  const char *member_bogus_for;       // "*** [%s] Archive member `%s' may be ..."
  const char *deleting_intermediate;  // "*** Deleting intermediate file `%s'"
  const char *perror;                 // "%s%s: %s", as perror_with_name prints
  const char *stop;                   // ".  Stop." (without the newline)
  const char *signal_names[NSIG];     // strsignal of each signal (owned copies)
};
extern fatal_signal_texts fatal_texts;
// "*** text.  Stop." on stderr, then misc_die(2).
[[noreturn]] void fatal(const floc *flocp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// error(NILF, "%s%s: %s", str, name, strerror(errno)).
void perror_with_name(const char *str, const char *name);
// fatal(NILF, "%s: %s", name, strerror(errno)).
[[noreturn]] void pfatal_with_name(const char *name);

// Ends the run through fatal with "virtual memory exhausted" (status 2).
[[noreturn]] void out_of_memory(void);
// a + b and a * b for the size of an allocation; a result that does not fit
// in size_t ends the run through out_of_memory, as the allocation would.
inline size_t xsize_add(size_t a, size_t b) {
  size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) out_of_memory();
  return sum;
}
inline size_t xsize_mul(size_t a, size_t b) {
  size_t product;
  if (__builtin_mul_overflow(a, b, &product)) out_of_memory();
  return product;
}

// A length as the precision of a "%.*s" conversion, which takes an int:
// past INT_MAX it stays at INT_MAX (a negative one would print up to a NUL
// the text may not have).
inline int printf_precision(size_t len) { return len > INT_MAX ? INT_MAX : (int)len; }

// Allocation never returns null; exhaustion is fatal "virtual memory exhausted".
void *xmalloc(size_t size);
void *xcalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);
// Zeroed storage, 8-byte aligned, for records that live to the end of the
// run and are never passed to free: carved from large blocks, so a record
// carries no heap header of its own (fuzz builds, which release each
// input's records, take them from the heap).
void *xcalloc_permanent(size_t size);

// A growable NUL-terminated text from xmalloc: buf (null until the first
// reserve) holds len bytes and the NUL in cap bytes. The memory is released
// when the buffer goes out of scope, unless misc_buffer_release handed it on.
struct misc_buffer {
  char *buf = nullptr;
  size_t len = 0;
  size_t cap = 0;

  misc_buffer() = default;
  misc_buffer(const misc_buffer &) = delete;
  misc_buffer &operator=(const misc_buffer &) = delete;
  ~misc_buffer() { free(buf); }
};
// Room for extra more bytes and the NUL (200 at first, doubling).
void misc_buffer_reserve(misc_buffer *b, size_t extra);
// Appends n bytes of s and keeps the text terminated.
void misc_buffer_add(misc_buffer *b, const char *s, size_t n);
inline void misc_buffer_addstr(misc_buffer *b, const char *s) { misc_buffer_add(b, s, strlen(s)); }
// The text (heap, now the caller's to free; null if nothing was reserved);
// the buffer is empty again.
char *misc_buffer_release(misc_buffer *b);

// Joins num strings (null = empty) into one shared buffer, valid until the
// next call.
const char *concat(unsigned int num, ...);

// First occurrence of c in [s, limit), or null.
char *lindex(const char *s, const char *limit, int c);
// First blank (space/tab) or the terminating NUL.
char *end_of_token(const char *s);
// First character that is not a blank.
char *next_token(const char *s);
// Next blank-separated token: returns its start (not terminated) and moves
// *ptr past it; null at end of text (ptr unchanged). length may be null.
char *find_next_token(const char **ptr, size_t *lengthptr);
// Skips the rest of a variable reference or function call opened by open
// ('(' or '{'), p just after it: nested openings of the same kind count;
// returns the position after the matching close, or the end of the text.
char *misc_skip_reference(const char *p, char open);
// Writes n spaces to stdout (debug indentation).
void print_spaces(unsigned int n);
// qsort comparison of two const char* pointers.
int alpha_compare(const void *v1, const void *v2);

// Privilege switching; no-ops in this design.
void user_access(void);
void tund_access(void);
void child_access(void);

// atexit handler: closes stdout and reports a write error with status 1.
void close_stdout(void);

// ---------------------------------------------------------------------------
// Deep recursion.
//
// The update walk recurses once per link of a prerequisite chain and
// expansion once per level of nesting, so a long chain needs more stack
// than the limit of the main thread may give (and its hard limit may not be
// raised). The recursion points test stack_short_p(); when less than a
// reserve is left, stack_call continues the recursion on a new thread
// with a large stack while the calling thread waits with every signal
// blocked. Only one thread ever runs the program's code, so the design
// stays single-threaded: signals reach the running thread, which also
// forks and execs, and hands the signal mask on to the next. The stacks
// are made only when needed, so an ordinary build never maps one.

// The stack the running code is on.
struct stack_segment {
  // Below this address less than the reserve is left; 0 while no bounds
  // are known (never short).
  uintptr_t low_water;
  // The reserve: low_water less the lowest address.
  uintptr_t reserve;
  // The address stack_depth counts from on this stack.
  uintptr_t top;
  // The stack in use on the stacks below this one.
  uintptr_t base_depth;
};
extern stack_segment stack_current;

// Records the bounds of the main thread's stack (start-up, after the
// stack limit was raised).
void stack_init(void);
// The position of the stack at the caller (out of line, so that no caller
// needs a frame pointer of its own for it).
uintptr_t stack_position(void);
// True when less than the reserve of stack is left below the caller.
#define stack_short_p() (stack_position() < stack_current.low_water)
// Runs fn(arg) on a new stack while the calling thread waits. When no
// thread can be made it runs fn here while a quarter of the reserve is
// left, and ends the run through fatal ("virtual memory exhausted") after.
void stack_run(void (*fn)(void *), void *arg);
// stack_run for a lambda: a recursion point does
//   if (stack_short_p()) { int r = 0; stack_call([&] { r = itself(...); }); return r; }
template <class F>
inline void stack_call(F &&fn) {
  stack_run([](void *p) { (*static_cast<std::remove_reference_t<F> *>(p))(); }, &fn);
}
// Bytes of stack in use below the point where counting began, over every
// stack of the run. Only differences mean anything: they are exact modulo
// 2^64 even where no start was recorded.
inline uintptr_t stack_depth(void) {
  return stack_current.base_depth + (stack_current.top - stack_position());
}

// ---------------------------------------------------------------------------
// Worker threads for system calls.
//
// Reading many included rule files and asking the times of many files wait
// mostly on the kernel, which serves different files at once on different
// cores. For those two batches (the read-ahead of included files in read,
// the time prefetch in dir) helper threads make the calls ahead of the main
// thread. A worker makes system calls and copies into memory it owns
// (plain malloc), nothing else: no rule-file logic, no messages, none of the
// program's tables. Workers start with every signal blocked, so signals
// reach the main thread as before; they start only for a batch large
// enough to repay them, so a small tree never starts one; and every batch is
// joined and its results dropped (workers_quiesce) before a recipe or
// $(shell) starts, before tund writes or touches a file and at exit, so
// process creation, the jobserver and the signal handling see one thread,
// and no result read ahead predates a change the run made.

// At most this many workers serve one batch.
#define WORKERS_MAX 8

// TUND_PREFETCH, a testing aid read once: "on" gives every batch workers,
// however small; "off" none; anything else (or unset) decides by size.
enum worker_policy { workers_auto, workers_on, workers_off };
worker_policy workers_policy(void);
// Sets the policy instead (tests and benchmarks).
void workers_set_policy(worker_policy policy);
// The workers a batch of items gets: 0 (the caller does the work itself)
// below threshold items or with one core, else one per per_worker items,
// at most the cores online less one and WORKERS_MAX. At least one when
// TUND_PREFETCH is "on", none when "off".
unsigned int workers_for(size_t items, size_t threshold, size_t per_worker);

// The threads of one batch.
struct worker_group {
  unsigned long ids[WORKERS_MAX];  // pthread_t
  unsigned int count;
};
// Starts up to n threads (at most WORKERS_MAX) running fn(arg), every
// signal blocked in them; the number started is in g->count (0 when none
// could be made: the caller then does the work itself).
void workers_start(worker_group *g, unsigned int n, void *(*fn)(void *), void *arg);
// Waits for every thread of g; g->count is 0 after.
void workers_join(worker_group *g);
// Registers a function that joins its module's workers and drops what they
// read (at most a few, at start-up or first use).
void workers_on_quiesce(void (*fn)(void));
// Calls every registered one.
void workers_quiesce(void);
