// Messages, allocation and the token scanners.
#include "misc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cstring>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>


#ifdef TUND_FUZZ
jmp_buf *fuzz_fatal_jump = nullptr;
#endif

tund_options opts = tund_options_start;

const floc *reading_file = nullptr;
fatal_signal_texts fatal_texts;
const char *program = "tund";
unsigned int tundlevel = 0;
void (*misc_die_hook)(int status) = nullptr;
void (*misc_before_message_hook)(int entering) = nullptr;

void misc_die(int status) {
  if (misc_die_hook != nullptr) misc_die_hook(status);
  exit(status);
}

void tund_options_reset(void) {
  string_list **lists[] = {
      &opts.db_flags,      &opts.directories, &opts.tundfiles, &opts.include_directories,
      &opts.jobserver_fds, &opts.old_files,   &opts.new_files, &opts.verbosity_flags,
      &opts.eval_strings,  &opts.compile_commands_files, &opts.graph_files, &opts.targets_flags,
      &opts.output_sync_option,
  };
  for (string_list **l : lists) {
    if (*l == nullptr) continue;
    free((*l)->items);
    free(*l);
  }
  opts = tund_options_start;
}

// Each message is formatted into one buffer and written with one call, so
// lines from parallel processes sharing a terminal or pipe never interleave.
// Memory comes from malloc, not xmalloc: the out-of-memory message itself
// goes through here. A text that cannot be buffered is written in pieces.
struct msgbuf {
  char small[1024];
  char *text;
  size_t len, cap;
  FILE *out;
};

// Set when a message could not be written to standard output: the write
// bypasses the stream, whose error flag close_stdout would otherwise check.
static int stdout_write_failed;

static void msg_flush(msgbuf *b) {
  size_t off = 0;
  int fd = fileno(b->out);
  while (off < b->len) {
    ssize_t w = write(fd, b->text + off, b->len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (b->out == stdout) stdout_write_failed = 1;
      break;
    }
    off += (size_t)w;
  }
  b->len = 0;
}

static void msg_vadd(msgbuf *b, const char *fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(b->text + b->len, b->cap - b->len, fmt, args);
  if (n >= 0 && b->len + (size_t)n + 1 > b->cap) {
    size_t cap = (b->len + (size_t)n + 1) * 2;
    char *bigger = static_cast<char *>(malloc(cap));
    if (bigger != nullptr) {
      memcpy(bigger, b->text, b->len);
      if (b->text != b->small) free(b->text);
      b->text = bigger;
      b->cap = cap;
      vsnprintf(b->text + b->len, b->cap - b->len, fmt, again);
    } else {
      // Write what is buffered, then this piece on its own.
      msg_flush(b);
      fflush(b->out);
      vfprintf(b->out, fmt, again);
      fflush(b->out);
      n = 0;
    }
  }
  va_end(again);
  if (n > 0) b->len += (size_t)n;
}

static void msg_add(msgbuf *b, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  msg_vadd(b, fmt, args);
  va_end(args);
}

static void msg_start(msgbuf *b, FILE *out) {
  b->text = b->small;
  b->cap = sizeof b->small;
  b->len = 0;
  b->out = out;
  // Anything the stream still buffers goes first.
  fflush(out);
}

static void msg_end(msgbuf *b) {
  msg_flush(b);
  if (b->text != b->small) free(b->text);
}

static void print_prefix(msgbuf *b, const floc *flocp, const char *marker) {
  if (flocp != nullptr && flocp->filenm != nullptr)
    msg_add(b, "%s:%lu: ", flocp->filenm, flocp->lineno);
  else if (tundlevel == 0)
    msg_add(b, "%s: ", program);
  else
    msg_add(b, "%s[%u]: ", program, tundlevel);
  if (marker) msg_add(b, "%s", marker);
}

void (*misc_status_line_hook)(void) = nullptr;

// One whole message: the prefix (none, the program, or a location), the
// marker, the text and the trailer, in one write.

static void emit(FILE *out, int prefix, const floc *flocp, const char *marker,
                 const char *trailer, const char *fmt, va_list args) {
  if (misc_status_line_hook != nullptr) misc_status_line_hook();
  if (misc_before_message_hook != nullptr) misc_before_message_hook(1);
  msgbuf b;
  msg_start(&b, out);
  if (prefix) print_prefix(&b, flocp, marker);
  msg_vadd(&b, fmt, args);
  msg_add(&b, "%s", trailer);
  msg_end(&b);
}

void message(int prefix, const char *fmt, ...) {
  if (fmt == nullptr) {
    if (misc_before_message_hook != nullptr) misc_before_message_hook(1);
  } else {
    va_list args;
    va_start(args, fmt);
    emit(stdout, prefix, NILF, nullptr, "\n", fmt, args);
    va_end(args);
  }
  fflush(stdout);
}

static FILE *diverted_errors = nullptr;

void divert_errors(FILE *to) { diverted_errors = to; }

void error(const floc *flocp, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(diverted_errors != nullptr ? diverted_errors : stderr, 1, flocp, nullptr, "\n", fmt, args);
  va_end(args);
}

void fatal(const floc *flocp, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(stderr, 1, flocp, "*** ", _(".  Stop.\n"), fmt, args);
  va_end(args);
#ifdef TUND_FUZZ
  if (fuzz_fatal_jump != nullptr) longjmp(*fuzz_fatal_jump, 1);
#endif
  misc_die(2);
}

// The buffer of signal_safe_error: on the stack, written out when full and
// at the end, so a message that fits is one write.
struct safe_msgbuf {
  char text[8192];
  size_t len;
};

static void safe_flush(safe_msgbuf *b) {
  size_t off = 0;
  while (off < b->len) {
    ssize_t w = write(2, b->text + off, b->len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += (size_t)w;
  }
  b->len = 0;
}

static void safe_put(safe_msgbuf *b, const char *s) {
  for (; *s != '\0'; ++s) {
    if (b->len == sizeof b->text) safe_flush(b);
    b->text[b->len++] = *s;
  }
}

static void safe_put_number(safe_msgbuf *b, unsigned long v, int negative) {
  char num[24];
  int i = sizeof num - 1;
  num[i] = '\0';
  do num[--i] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  if (negative) num[--i] = '-';
  safe_put(b, num + i);
}

void signal_safe_error(const char *fmt, ...) {
  // errno is the interrupted code's, or the caller's to report.
  int saved_errno = errno;
  safe_msgbuf b;
  b.len = 0;
  safe_put(&b, program != nullptr ? program : "tund");
  if (tundlevel > 0) {
    safe_put(&b, "[");
    safe_put_number(&b, tundlevel, 0);
    safe_put(&b, "]");
  }
  safe_put(&b, ": ");
  va_list args;
  va_start(args, fmt);
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      char one[2] = {*p, '\0'};
      safe_put(&b, one);
      continue;
    }
    switch (*++p) {
      case 's': {
        const char *s = va_arg(args, const char *);
        safe_put(&b, s != nullptr ? s : "(null)");
        break;
      }
      case 'd': {
        int v = va_arg(args, int);
        safe_put_number(&b, v < 0 ? 0UL - (unsigned long)(long)v : (unsigned long)v, v < 0);
        break;
      }
      case 'u':
        safe_put_number(&b, va_arg(args, unsigned int), 0);
        break;
      case 'l':
        if (p[1] == 'u') {
          ++p;
          safe_put_number(&b, va_arg(args, unsigned long), 0);
          break;
        }
        [[fallthrough]];
      case '%':
        safe_put(&b, "%");
        break;
      default: {
        // Only the conversions above are known; anything else is printed
        // as written.
        char two[3] = {'%', *p, '\0'};
        safe_put(&b, two);
        if (*p == '\0') --p;
        break;
      }
    }
  }
  va_end(args);
  safe_put(&b, "\n");
  safe_flush(&b);
  errno = saved_errno;
}

void perror_with_name(const char *str, const char *name) {
  const char *err = strerror(errno);
  error(NILF, _("%s%s: %s"), str, name, err);
}

void pfatal_with_name(const char *name) {
  const char *err = strerror(errno);
  fatal(NILF, _("%s: %s"), name, err);
}

void out_of_memory(void) { fatal(NILF, _("virtual memory exhausted")); }

// operator new failures end the run the same way.
static struct install_new_handler {
  install_new_handler() { std::set_new_handler(out_of_memory); }
} new_handler_installer;

void *xmalloc(size_t size) {
  void *result = malloc(size ? size : 1);
  if (result == nullptr) out_of_memory();
  return result;
}

void *xcalloc(size_t size) {
  // Small records (a dep, a name list node) are cleared inline, which costs
  // less than the library's clearing path; large blocks keep calloc, which
  // leaves fresh pages untouched.
  if (size <= 256) {
    void *result = malloc(size ? size : 1);
    if (result == nullptr) out_of_memory();
    memset(result, 0, size);
    return result;
  }
  void *result = calloc(size, 1);
  if (result == nullptr) out_of_memory();
  return result;
}

// Blocks large enough for the library to map them on their own: pages a
// small tree never reaches are never touched.
enum { PERMANENT_BLOCK = 1 << 20 };
static char *permanent_next;
static size_t permanent_left;

void *xcalloc_permanent(size_t size) {
#ifdef TUND_FUZZ
  // The fuzz targets release what each input made, record by record.
  return xcalloc(size);
#else
  size = (xsize_add(size, 7)) & ~(size_t)7;
  if (size > PERMANENT_BLOCK / 4) return xcalloc(size);
  if (size > permanent_left) {
    permanent_next = static_cast<char *>(calloc(PERMANENT_BLOCK, 1));
    if (permanent_next == nullptr) out_of_memory();
    permanent_left = PERMANENT_BLOCK;
  }
  void *result = permanent_next;
  permanent_next += size;
  permanent_left -= size;
  return result;
#endif
}

void *xrealloc(void *ptr, size_t size) {
  if (!size) size = 1;
  void *result = ptr ? realloc(ptr, size) : malloc(size);
  if (result == nullptr) out_of_memory();
  return result;
}

char *xstrdup(const char *s) {
  char *result = strdup(s);
  if (result == nullptr) out_of_memory();
  return result;
}

char *xstrndup(const char *s, size_t n) {
  char *result = static_cast<char *>(xmalloc(n + 1));
  size_t len = strnlen(s, n);
  memcpy(result, s, len);
  result[len] = '\0';
  return result;
}

const char *concat(unsigned int num, ...) {
  static size_t rlen = 0;
  static char *result = nullptr;
  size_t ri = 0;
  va_list args;
  va_start(args, num);
  while (num-- > 0) {
    const char *s = va_arg(args, const char *);
    size_t l = s ? strlen(s) : 0;
    if (l == 0) continue;
    if (xsize_add(ri, l) > rlen) {
      rlen = xsize_mul(xsize_add(rlen ? rlen : 60, l), 2);
      result = static_cast<char *>(xrealloc(result, rlen));
    }
    memcpy(result + ri, s, l);
    ri += l;
  }
  va_end(args);
  if (ri >= rlen) {
    rlen = xsize_mul(rlen ? rlen : 60, 2);
    result = static_cast<char *>(xrealloc(result, rlen));
  }
  result[ri] = '\0';
  return result;
}

char *lindex(const char *s, const char *limit, int c) {
  while (s < limit)
    if (*s++ == c) return const_cast<char *>(s - 1);
  return nullptr;
}

char *end_of_token(const char *s) {
  while (*s != '\0' && !ISBLANK(*s)) ++s;
  return const_cast<char *>(s);
}

char *next_token(const char *s) {
  while (ISBLANK(*s)) ++s;
  return const_cast<char *>(s);
}

char *find_next_token(const char **ptr, size_t *lengthptr) {
  const char *p = next_token(*ptr);
  if (*p == '\0') return nullptr;
  *ptr = end_of_token(p);
  if (lengthptr != nullptr) *lengthptr = (size_t)(*ptr - p);
  return const_cast<char *>(p);
}

char *misc_skip_reference(const char *p, char open) {
  char close = open == '(' ? ')' : '}';
  long count = 0;
  for (; *p != '\0'; ++p) {
    if (*p == open) {
      ++count;
    } else if (*p == close && count-- == 0) {
      return const_cast<char *>(p + 1);
    }
  }
  return const_cast<char *>(p);
}

void misc_buffer_reserve(misc_buffer *b, size_t extra) {
  size_t need = xsize_add(xsize_add(b->len, extra), 1);
  if (need <= b->cap) return;
  size_t cap = b->cap ? b->cap : 200;
  while (need > cap) cap = xsize_mul(cap, 2);
  b->buf = static_cast<char *>(xrealloc(b->buf, cap));
  b->cap = cap;
}

void misc_buffer_add(misc_buffer *b, const char *s, size_t n) {
  misc_buffer_reserve(b, n);
  memcpy(b->buf + b->len, s, n);
  b->len += n;
  b->buf[b->len] = '\0';
}

char *misc_buffer_release(misc_buffer *b) {
  char *text = b->buf;
  b->buf = nullptr;
  b->len = b->cap = 0;
  return text;
}

void print_spaces(unsigned int n) {
  while (n-- > 0) putchar(' ');
}

int alpha_compare(const void *v1, const void *v2) {
  const char *s1 = *static_cast<const char *const *>(v1);
  const char *s2 = *static_cast<const char *const *>(v2);
  if (*s1 != *s2) return (unsigned char)*s1 - (unsigned char)*s2;
  return strcmp(s1, s2);
}

void user_access(void) {}
void tund_access(void) {}
void child_access(void) {}

void close_stdout(void) {
  int prev_fail = ferror(stdout) || stdout_write_failed;
  int fclose_fail = fclose(stdout);
  if (prev_fail || fclose_fail) {
    if (fclose_fail)
      error(NILF, _("write error: %s"), strerror(errno));
    else
      error(NILF, _("write error"));
    _exit(1);
  }
}

// ---------------------------------------------------------------------------
// Deep recursion: new stacks on threads that run one at a time (misc.h says
// why).

// The reserve; a new stack's size, halved down to 4 reserves while none
// can be made; and the most of any stack that is used. AddressSanitizer's
// frames are larger, and it warns of a stack switch when it finds more than
// 64 MiB of one in use. ThreadSanitizer's call stack of each thread holds
// 64 Ki frames.
#if defined(__SANITIZE_ADDRESS__)
static const uintptr_t STACK_RESERVE = (uintptr_t)4 << 20;
static const size_t STACK_SEGMENT = (size_t)60 << 20;
#elif defined(__SANITIZE_THREAD__)
static const uintptr_t STACK_RESERVE = (uintptr_t)2 << 20;
static const size_t STACK_SEGMENT = (size_t)8 << 20;
#else
static const uintptr_t STACK_RESERVE = (uintptr_t)1 << 20;
static const size_t STACK_SEGMENT = (size_t)60 << 20;
#endif

stack_segment stack_current = {0, 0, 0, 0};

[[gnu::noinline]] uintptr_t stack_position(void) {
  return (uintptr_t)__builtin_frame_address(0);
}

// The lowest address of the calling thread's stack, or 0 when unknown.
static uintptr_t stack_lowest(void) {
  uintptr_t low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *addr;
    size_t size;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = (uintptr_t)addr;
    pthread_attr_destroy(&attr);
  }
  return low;
}

void stack_init(void) {
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  uintptr_t low = stack_lowest();
  if (low == 0 || low >= here) {
    // The arguments and the environment above take at most a quarter.
    uintptr_t limit = (uintptr_t)8 << 20;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
    limit = limit / 4 * 3;
    low = here > limit ? here - limit : 0;
  }
  if (here - low > STACK_SEGMENT) low = here - STACK_SEGMENT;
  // A small main stack keeps three quarters for ordinary builds.
  uintptr_t reserve = (here - low) / 4 < STACK_RESERVE ? (here - low) / 4 : STACK_RESERVE;
  stack_current.low_water = low + reserve;
  stack_current.reserve = reserve;
  stack_current.top = here;
  stack_current.base_depth = 0;
}

namespace {
struct stack_job {
  void (*fn)(void *);
  void *arg;
  // The caller's signal mask; the thread's own when it ends.
  sigset_t mask;
  // The caller's stack_depth, and the size of the new stack.
  uintptr_t base_depth;
  size_t size;
};
}  // namespace

static void *stack_thread(void *p) {
  stack_job *job = static_cast<stack_job *>(p);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  uintptr_t low = stack_lowest();
  if (low == 0 || low >= here) low = here - job->size + STACK_RESERVE;
  stack_current.low_water = low + STACK_RESERVE;
  stack_current.reserve = STACK_RESERVE;
  stack_current.top = here;
  stack_current.base_depth = job->base_depth;
  pthread_sigmask(SIG_SETMASK, &job->mask, nullptr);
  job->fn(job->arg);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &job->mask);
  return nullptr;
}

void stack_run(void (*fn)(void *), void *arg) {
  stack_job job;
  job.fn = fn;
  job.arg = arg;
  job.base_depth = stack_depth();
  stack_segment saved = stack_current;
  // Every signal stays blocked here until the thread has ended: it starts
  // with them blocked and takes the caller's mask itself.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &job.mask);
  pthread_t thread;
  int made = 0;
  for (job.size = STACK_SEGMENT; !made && job.size >= 4 * STACK_RESERVE; job.size /= 2) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    made = pthread_attr_setstacksize(&attr, job.size) == 0 &&
           pthread_create(&thread, &attr, stack_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (made) {
    pthread_join(thread, nullptr);
    stack_current = saved;
  }
  pthread_sigmask(SIG_SETMASK, &job.mask, nullptr);
  if (made) return;
  if ((uintptr_t)__builtin_frame_address(0) < saved.low_water - saved.reserve / 4 * 3)
    out_of_memory();
  fn(arg);
}

// ---------------------------------------------------------------------------
// Worker threads for system calls (misc.h says what they may do).

static int policy = -1;

void workers_set_policy(worker_policy p) { policy = p; }

worker_policy workers_policy(void) {
  if (policy < 0) {
    const char *v = getenv("TUND_PREFETCH");
    policy = workers_auto;
    if (v != nullptr && streq(v, "on")) policy = workers_on;
    if (v != nullptr && streq(v, "off")) policy = workers_off;
  }
  return static_cast<worker_policy>(policy);
}

unsigned int workers_for(size_t items, size_t threshold, size_t per_worker) {
#ifdef TUND_FUZZ
  // A fuzz input runs the same way every time: on this thread alone.
  return 0;
#endif
  worker_policy policy = workers_policy();
  if (policy == workers_off || items == 0) return 0;
  // Before asking for the cores, which reads a file of the system's.
  if (policy == workers_auto && items < threshold) return 0;
  static long cores = 0;
  if (cores == 0) {
    cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) cores = 1;
  }
  size_t most = cores - 1 < WORKERS_MAX ? static_cast<size_t>(cores - 1) : WORKERS_MAX;
  if (policy == workers_on) {
    size_t n = per_worker > 0 ? items / per_worker : items;
    return static_cast<unsigned int>(n < 1 ? 1 : n > most ? (most < 1 ? 1 : most) : n);
  }
  if (most == 0) return 0;
  size_t n = per_worker > 0 ? items / per_worker : items;
  return static_cast<unsigned int>(n < 1 ? 1 : n > most ? most : n);
}

void workers_start(worker_group *g, unsigned int n, void *(*fn)(void *), void *arg) {
  g->count = 0;
  if (n > WORKERS_MAX) n = WORKERS_MAX;
  // The threads inherit the mask in force when they are made.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  for (unsigned int i = 0; i < n; ++i) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    // The workers' frames are small: a small stack keeps the address
    // space of a memory-limited run.
    pthread_attr_setstacksize(&attr, (size_t)256 << 10);
    pthread_t t;
    int made = pthread_create(&t, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!made) break;
    g->ids[g->count++] = static_cast<unsigned long>(t);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void workers_join(worker_group *g) {
  for (unsigned int i = 0; i < g->count; ++i) pthread_join(static_cast<pthread_t>(g->ids[i]), nullptr);
  g->count = 0;
}

static void (*quiesce_hooks[4])(void);
static unsigned int quiesce_count;

void workers_on_quiesce(void (*fn)(void)) {
  for (unsigned int i = 0; i < quiesce_count; ++i)
    if (quiesce_hooks[i] == fn) return;
  if (quiesce_count < sizeof quiesce_hooks / sizeof quiesce_hooks[0]) quiesce_hooks[quiesce_count++] = fn;
}

void workers_quiesce(void) {
  for (unsigned int i = 0; i < quiesce_count; ++i) quiesce_hooks[i]();
}
