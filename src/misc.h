// Messages, memory and text helpers shared by every module.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <libintl.h>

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

// Informational line on stdout, "prog: " prefixed when prefix is set; a null
// format only flushes stdout.
void message(int prefix, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Diagnostic on stderr with the location (or program) prefix; run continues.
void error(const floc *flocp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#ifdef TUND_FUZZ
#include <csetjmp>
// In fuzzing builds, fatal jumps here instead of ending the process.
extern jmp_buf *fuzz_fatal_jump;
#endif
// error(NILF, ...) with only async-signal-safe calls, for the fatal-signal
// handler and a new process before its exec: no stdio, no allocation, no
// catalogue lookup (pass texts looked up beforehand). Knows %s, %d, %u, %lu
// and nothing else; a message of up to 8 KiB is one write.
void signal_safe_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "*** text.  Stop." on stderr, then die(2).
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
