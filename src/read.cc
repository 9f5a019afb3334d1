// The rule-file reader: finding and reading rule files line by line,
// evaluating statements, conditionals and definitions, recording rules and
// target variables, and parsing name lists.
#include "read.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "ar.h"
#include "dir.h"
#include "expand.h"
#include "file.h"
#include "function.h"
#include "misc.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"
#include "vpath.h"

#ifndef TUND_INCLUDEDIR
#define TUND_INCLUDEDIR "/usr/local/include"
#endif

dep *read_tundfiles = nullptr;
void (*read_rule_text_hook)(const line_source *ebuf) = nullptr;
void (*read_target_hook)(const file *f, const floc *flocp) = nullptr;

// Top-level rule files share one conditional record; includes and evaluated
// text install their own.
static conditionals toplevel_conditionals;
conditionals *current_conditionals = &toplevel_conditionals;

static const char *default_include_list[] = {
    TUND_INCLUDEDIR, "/usr/ixo/include", "/usr/local/include", "/usr/include", nullptr};
static const char **default_include_directories = default_include_list;

// The directories searched for included files, built by
// construct_include_path; null until then (no search).
static const char **include_search_list;

// Word kinds of get_next_mword.
enum mword_kind {
  MW_END = 1,
  MW_PLAIN,
  MW_REFERENCE,
  MW_COLON,
  MW_DOUBLE_COLON,
  MW_SEMICOLON,
  MW_ASSIGN
};

// Opens a rule file for reading, retrying an interrupted open. A directory
// opens but fails at the first read (EISDIR), which is fatal like any read
// error. Opened close-on-exec, so recipes never inherit it.
static int open_rule_file(const char *name) {
  int fd;
  do {
    fd = open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads a rule file whole into a NUL-terminated heap text, its length in
// *len. A regular file whose status gives its size is read up to that size,
// without a last read to see the end: one call less for each of many small
// included files. Anything else (a pipe, a device, a file of the proc file
// system, which gives size 0) is read until the end. A read error is fatal.
static char *read_rule_text(int fd, const char *filenm, const struct stat *st, size_t *len) {
  size_t known = 0;
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) known = (size_t)st->st_size;
  size_t cap = known > 0 ? known : 4096;
  char *text = static_cast<char *>(xmalloc(cap + 1));
  size_t got = 0;
  while (known == 0 || got < known) {
    if (got == cap) {
      cap = xsize_mul(cap, 2);
      text = static_cast<char *>(xrealloc(text, xsize_add(cap, 1)));
    }
    ssize_t n = read(fd, text + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      pfatal_with_name(filenm);
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  text[got] = '\0';
  *len = got;
  return text;
}

// The modification times of the rule files as they were read, for the check
// that decides whether to remake them, which then needs no second stat of
// each. The name is the one the time belongs to: a record renamed since
// asks the system again. Kept in reading order, sorted by record at the
// first query.
namespace {
struct read_mtime {
  const file *f;
  const char *name;
  struct timespec mtime;
};
}  // namespace
static std::vector<read_mtime> read_mtimes;
static bool read_mtimes_sorted = false;

static void note_read_mtime(const file *f, const struct timespec &mtime) {
  read_mtimes.push_back(read_mtime{f, f->name, mtime});
  read_mtimes_sorted = false;
}

int read_mtime_of(const file *f, struct timespec *mtime) {
  auto by_file = [](const read_mtime &a, const read_mtime &b) { return a.f < b.f; };
  if (!read_mtimes_sorted) {
    // Stable: of a file read twice, the later time comes last.
    std::stable_sort(read_mtimes.begin(), read_mtimes.end(), by_file);
    read_mtimes_sorted = true;
  }
  auto it = std::upper_bound(read_mtimes.begin(), read_mtimes.end(), read_mtime{f, nullptr, {}}, by_file);
  if (it == read_mtimes.begin() || (it - 1)->f != f || (it - 1)->name != f->name) return 0;
  *mtime = (it - 1)->mtime;
  return 1;
}

void forget_read_mtimes(void) { std::vector<read_mtime>().swap(read_mtimes); }

// Expands text with the undefined-variable warning off; heap result.
static char *expand_quietly(const char *text) {
  int save = opts.warn_undefined_variables_flag;
  opts.warn_undefined_variables_flag = 0;
  char *value = allocated_variable_expand(text);
  opts.warn_undefined_variables_flag = save;
  return value;
}

// ---------------------------------------------------------------------------
// Loading rule files.

// A rule file that does not exist may still be made by a rule, so reading
// goes on; one that exists but cannot be opened (no permission, a loop of
// links, a file where a directory should be) would otherwise be skipped
// silently and the run could succeed without it, so that is fatal.
static void report_unread_file(const char *name) {
  if (errno != ENOENT) pfatal_with_name(name);
  perror_with_name("", name);
}

// Set while read_all_tundfiles runs: the prerequisite lists change only
// through record_files then.
static bool reading_rule_files = false;

void set_reading_rule_files(bool on) { reading_rule_files = on; }

dep *read_all_tundfiles(const char **file_names) {
  unsigned int num_files = 0;
  reading_rule_files = true;

  define_variable_cname("TUNDFILE_LIST", "", origin_file, 0);

  DB(DB_BASIC, (_("Reading tundfiles...\n")));

  {
    char *value = expand_quietly("$(TUNDFILES)");
    const char *p = value;
    size_t length;
    char *name;
    while ((name = find_next_token(&p, &length)) != nullptr) {
      char saved = name[length];
      name[length] = '\0';
      eval_tundfile(name, READ_NO_DEFAULT_GOAL | READ_SEARCH_DIRS | READ_DONT_CARE);
      name[length] = saved;
    }
    free(value);
  }

  if (file_names != nullptr && *file_names != nullptr) {
    for (const char **mp = file_names; *mp != nullptr; ++mp) {
      dep *tail = read_tundfiles;
      if (!eval_tundfile(*mp, 0)) report_unread_file(*mp);
      // The entry pushed for this name is the one just before the old head;
      // entries for files it included stand in front of it.
      dep *d = read_tundfiles;
      while (d != nullptr && d->next != tail) d = d->next;
      if (d != nullptr && d != tail) *mp = dep_name(d);
      ++num_files;
    }
  }

  if (num_files == 0) {
    static const char *default_names[] = {"IXOtundfile", "tundfile", "Tundfile", nullptr};
    const char **p = default_names;
    while (*p != nullptr && !file_exists_p(*p)) ++p;
    if (*p != nullptr) {
      if (!eval_tundfile(*p, 0)) report_unread_file(*p);
    } else {
      // None exists: list them all so that rules may create one.
      dep **tail = &read_tundfiles;
      while (*tail != nullptr) tail = &(*tail)->next;
      for (p = default_names; *p != nullptr; ++p) {
        dep *d = alloc_dep();
        d->file = enter_file(strcache_add(*p));
        d->optional = 1;
        d->outcome = READ_DONT_CARE;
        *tail = d;
        tail = &d->next;
      }
    }
  }

  reading_rule_files = false;
  return read_tundfiles;
}

// ---------------------------------------------------------------------------
// Read-ahead of included files.
//
// An include line that names many files (the dependency files of a project)
// has worker threads (misc.h) open, fstat and read the files ahead, in
// order, while the parser evaluates the first ones. The parse takes each
// file's text in turn, so everything it does is what it does without the
// workers. A worker's open is the one open of a file: a file that is missing
// costs that failed open only. A worker keeps the descriptor open for the
// parser, which holds it while it evaluates the file, as it holds one of its
// own, so at most a window of descriptors is held ahead. Whatever the
// workers cannot do exactly as the parser would (a name that is not a
// regular file, which may be a pipe or a device, a failed allocation, a full
// descriptor table) they leave to the parser, which opens that file itself.

namespace {
// How a worker left one file.
enum ra_result {
  RA_READ,       // read: fd, the time and the text (or read_errno) are set
  RA_MISSING,    // the open failed with open_errno
  RA_PARSER,     // the parser opens the file itself
  RA_SHED,       // the open found the descriptor table full: the parser
                 // closes every descriptor held ahead, then opens it itself
};
struct ra_item {
  const char *name;          // the cached name the include line gives
  int fd;
  int open_errno;
  int read_errno;            // the read failed with this; text is null
  ra_result result;
  struct timespec mtime;     // from the fstat
  char *text;                // malloc'd, NUL-terminated
  size_t len;
  std::atomic<int> state;    // RA_PENDING, ...
};
// An item's state. The parser never waits for a file no worker has begun:
// it claims and opens it itself, so a worker that gets no core (a loaded
// machine) delays nothing. It waits, on the batch's lock, only for a file a
// worker is reading, and a worker waits there for the window to move.
enum { RA_PENDING, RA_WORKING, RA_DONE, RA_TAKEN };
struct ra_batch {
  ra_item *items;
  size_t count;
  size_t taken;                 // items the parser has taken (main thread)
  std::atomic<size_t> next;     // the next item a worker takes
  size_t limit;                 // workers start only items below this (lock)
  int stop;                     // set: workers take no more items (lock)
  int parser_waiting;           // the parser waits for an item (lock)
  std::mutex lock;
  std::condition_variable item_done;
  std::condition_variable window_moved;
  worker_group group;
  ra_batch *outer;              // the batch of an enclosing include line
};
}  // namespace

// Descriptors held ahead of the parser, per include line: RA_WINDOW, or a
// sixteenth of the open-file limit when that is less, so that other opens
// (a directory read, a pipe) find room as they would without the workers.
// The window moves by half of it at a time, so workers wake once a half.
#define RA_WINDOW_MAX 64
static size_t ra_window;
#define RA_WINDOW ra_window
// An include line of fewer names is read by the parser alone: below that a
// thread costs more than the calls it makes in parallel (some 10
// microseconds of calls per file, about 50 to start a thread). One worker
// opens and reads a file in about the time the parser takes to evaluate
// one, so a second worker is added only for a long line, and no more: more
// workers wake and sleep more and slow the parser on a loaded machine.
#define RA_THRESHOLD 64
#define RA_PER_WORKER 4096

// The batches of the include lines being evaluated, innermost first.
static ra_batch *ra_active;

static void ra_fill(ra_item *it) {
  if (it->name[0] == '\0') {
    it->result = RA_PARSER;
    return;
  }
  int fd;
  // Never blocking on a pipe, never a controlling terminal: whatever is not
  // a regular file is left to the parser, which opens it as always.
  do fd = open(it->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    it->open_errno = errno;
    it->result = errno == EMFILE || errno == ENFILE ? RA_SHED : RA_MISSING;
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    it->result = RA_PARSER;
    return;
  }
  // As read_rule_text: a known size is read to that size, else to the end.
  it->mtime = st.st_mtim;
  size_t known = st.st_size > 0 ? (size_t)st.st_size : 0;
  size_t cap = known > 0 ? known : 4096;
  char *text = cap < SIZE_MAX ? static_cast<char *>(malloc(cap + 1)) : nullptr;
  size_t got = 0;
  while (text != nullptr && (known == 0 || got < known)) {
    if (got == cap) {
      char *grown = cap < SIZE_MAX / 2 ? static_cast<char *>(realloc(text, cap * 2 + 1)) : nullptr;
      if (grown == nullptr) {
        free(text);
        text = nullptr;
        break;
      }
      text = grown;
      cap *= 2;
    }
    ssize_t n = read(fd, text + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      it->read_errno = errno;
      break;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  if (text == nullptr) {
    close(fd);
    it->result = RA_PARSER;
    return;
  }
  if (it->read_errno != 0) {
    free(text);
    text = nullptr;
  } else {
    text[got] = '\0';
  }
  it->fd = fd;
  it->text = text;
  it->len = got;
  it->result = RA_READ;
}

static void *ra_worker(void *arg) {
  ra_batch *b = static_cast<ra_batch *>(arg);
  for (;;) {
    size_t i = b->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b->count) return nullptr;
    {
      std::unique_lock<std::mutex> hold(b->lock);
      while (!b->stop && i >= b->limit) b->window_moved.wait(hold);
      if (b->stop) return nullptr;
    }
    ra_item *it = &b->items[i];
    int pending = RA_PENDING;
    if (!it->state.compare_exchange_strong(pending, RA_WORKING, std::memory_order_acquire))
      continue;
    ra_fill(it);
    it->state.store(RA_DONE, std::memory_order_release);
    std::lock_guard<std::mutex> hold(b->lock);
    if (b->parser_waiting) b->item_done.notify_one();
  }
}

// Stops b's workers and joins them; what they read and the parser has not
// taken is dropped (descriptors closed), so the parser opens it itself.
static void ra_stop(ra_batch *b) {
  if (b->group.count == 0) return;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    b->stop = 1;
  }
  b->window_moved.notify_all();
  workers_join(&b->group);
  for (size_t i = b->taken; i < b->count; ++i) {
    ra_item *it = &b->items[i];
    if (it->state.load(std::memory_order_acquire) != RA_DONE) continue;
    if (it->result == RA_READ) {
      close(it->fd);
      free(it->text);
    }
    it->state.store(RA_PENDING, std::memory_order_relaxed);
  }
}

// Stops every batch: before a process starts or a file is written, and
// when the descriptor table is full.
static void ra_quiesce(void) {
  for (ra_batch *b = ra_active; b != nullptr; b = b->outer) ra_stop(b);
}

// A batch reading the names ahead, or null when the line is read without
// workers.
static ra_batch *ra_start(const nameseq *files) {
  size_t n = 0;
  for (const nameseq *f = files; f != nullptr; f = f->next) ++n;
  unsigned int workers = workers_for(n, RA_THRESHOLD, RA_PER_WORKER);
  if (workers == 0) return nullptr;
  if (ra_window == 0) {
    struct rlimit rl;
    ra_window = RA_WINDOW_MAX;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur / 16 < RA_WINDOW_MAX)
      ra_window = rl.rlim_cur / 16 < 2 ? 2 : rl.rlim_cur / 16;
  }
  ra_batch *b = static_cast<ra_batch *>(xcalloc(sizeof(ra_batch)));
  b->items = static_cast<ra_item *>(xcalloc(xsize_mul(n, sizeof(ra_item))));
  b->count = n;
  size_t i = 0;
  for (const nameseq *f = files; f != nullptr; f = f->next, ++i) b->items[i].name = f->name;
  b->limit = n < RA_WINDOW ? n : RA_WINDOW;
  new (&b->lock) std::mutex;
  new (&b->item_done) std::condition_variable;
  new (&b->window_moved) std::condition_variable;
  workers_on_quiesce(ra_quiesce);
  workers_start(&b->group, workers, ra_worker, b);
  if (b->group.count == 0) {
    free(b->items);
    free(b);
    return nullptr;
  }
  b->outer = ra_active;
  ra_active = b;
  return b;
}

// The next item of b as a worker left it, or null for the parser to open
// the file itself.
static ra_item *ra_take(ra_batch *b) {
  ra_item *it = &b->items[b->taken++];
  if (b->group.count != 0) {
    size_t lim = b->taken + RA_WINDOW;
    if (lim > b->count) lim = b->count;
    // Read by the parser alone, so no lock is needed to look.
    if (lim >= b->limit + RA_WINDOW / 2 || (lim == b->count && b->limit < lim)) {
      {
        std::lock_guard<std::mutex> hold(b->lock);
        b->limit = lim;
      }
      b->window_moved.notify_all();
    }
    int pending = RA_PENDING;
    if (it->state.compare_exchange_strong(pending, RA_TAKEN, std::memory_order_acquire))
      return nullptr;
    if (it->state.load(std::memory_order_acquire) != RA_DONE) {
      std::unique_lock<std::mutex> hold(b->lock);
      b->parser_waiting = 1;
      while (it->state.load(std::memory_order_acquire) != RA_DONE) b->item_done.wait(hold);
      b->parser_waiting = 0;
    }
  }
  if (it->state.load(std::memory_order_acquire) != RA_DONE) return nullptr;
  if (it->result == RA_SHED) {
    ra_quiesce();
    return nullptr;
  }
  return it->result == RA_PARSER ? nullptr : it;
}

static void ra_finish(ra_batch *b) {
  ra_stop(b);
  ra_active = b->outer;
  b->lock.~mutex();
  b->item_done.~condition_variable();
  b->window_moved.~condition_variable();
  free(b->items);
  free(b);
}

// pre: the file as a worker read it ahead, or null to open it here.
static int eval_tundfile_1(const char *filename, int flags, ra_item *pre) {
  line_source ebuf;
  memset(&ebuf, 0, sizeof ebuf);
  ebuf.location.filenm = strcache_add(filename);
  ebuf.location.lineno = 1;

  if (ISDB(DB_VERBOSE)) {
    printf(_("Reading tundfile `%s'"), ebuf.location.filenm);
    if (flags & READ_NO_DEFAULT_GOAL) printf("%s", _(" (no default goal)"));
    if (flags & READ_SEARCH_DIRS) printf("%s", _(" (search path)"));
    if (flags & READ_DONT_CARE) printf("%s", _(" (don't care)"));
    if (flags & READ_NO_TILDE) printf("%s", _(" (no ~ expansion)"));
    puts("...");
    fflush(stdout);
  }

  if (filename[0] == '\0') {
    errno = ENOENT;
    return 0;
  }

  char *expanded = nullptr;
  const char *name = filename;
  if (!(flags & READ_NO_TILDE) && name[0] == '~') {
    expanded = tilde_expand(name);
    if (expanded != nullptr) name = expanded;
  }

  int fd;
  int from_pre = pre != nullptr && pre->result == RA_READ;
  if (pre != nullptr) {
    fd = from_pre ? pre->fd : -1;
    errno = pre->open_errno;
  } else {
    fd = open_rule_file(name);
    // Descriptors held ahead for other files must not make this one fail.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && ra_active != nullptr) {
      ra_quiesce();
      fd = open_rule_file(name);
    }
  }
  int saved_errno = errno;
  if (fd < 0 && (flags & READ_SEARCH_DIRS) && name[0] != '/' && include_search_list != nullptr) {
    for (const char **dir = include_search_list; *dir != nullptr; ++dir) {
      const char *full = concat(3, *dir, "/", name);
      fd = open_rule_file(full);
      if (fd >= 0) {
        name = strcache_add(full);
        break;
      }
    }
  }

  // Every file read or attempted is listed, so the update engine can try to
  // (re)build it.
  const char *cname = strcache_add(name);
  dep *d = alloc_dep();
  d->next = read_tundfiles;
  read_tundfiles = d;
  d->file = lookup_file(cname);
  if (d->file == nullptr) d->file = enter_file(cname);
  d->outcome = (unsigned char)flags;
  if (flags & READ_DONT_CARE) d->optional = 1;

  free(expanded);

  if (fd < 0) {
    errno = saved_errno;
    return 0;
  }

  struct stat st;
  int have_stat;
  if (from_pre && fd == pre->fd) {
    st.st_mtim = pre->mtime;
    have_stat = 1;
    if (pre->text == nullptr) {
      errno = pre->read_errno;
      pfatal_with_name(ebuf.location.filenm);
    }
    ebuf.start = pre->text;
    ebuf.size = pre->len;
  } else {
    have_stat = fstat(fd, &st) == 0;
    ebuf.start = read_rule_text(fd, ebuf.location.filenm, have_stat ? &st : nullptr, &ebuf.size);
  }
  ebuf.line = ebuf.next = ebuf.start;
  ebuf.from_file = 1;
  if (have_stat) note_read_mtime(d->file, st.st_mtim);
  if (read_rule_text_hook != nullptr) read_rule_text_hook(&ebuf);

  do_variable_definition(&ebuf.location, "TUNDFILE_LIST", d->file->name, origin_file,
                         flavor_append, 0);

  const floc *saved_file = reading_file;
  reading_file = &ebuf.location;
  eval(&ebuf, !(flags & READ_NO_DEFAULT_GOAL));
  reading_file = saved_file;

  // The descriptor stays open while the text is evaluated: a rule file
  // that includes itself nests only as deep as descriptors last.
  close(fd);
  free(ebuf.start);
  return 1;
}

int eval_tundfile(const char *filename, int flags) { return eval_tundfile_1(filename, flags, nullptr); }

void eval_buffer(char *buffer) {
  line_source ebuf;
  memset(&ebuf, 0, sizeof ebuf);
  ebuf.size = strlen(buffer);
  ebuf.line = ebuf.next = ebuf.start = buffer;
  if (reading_file != nullptr) {
    ebuf.location = *reading_file;
  } else {
    ebuf.location.filenm = nullptr;
    ebuf.location.lineno = 1;
  }

  const floc *saved_file = reading_file;
  reading_file = &ebuf.location;
  conditionals new_conditionals;
  conditionals *saved = install_conditionals(&new_conditionals);

  eval(&ebuf, 1);

  restore_conditionals(saved);
  reading_file = saved_file;
}

// The next line of in-memory text; lines end at newlines not escaped by an
// odd run of backslashes.
static long readstring(line_source *ebuf) {
  char *end = ebuf->start + ebuf->size;
  if (ebuf->next >= end) return -1;
  ebuf->line = ebuf->next;
  char *p = ebuf->next;
  while (1) {
    char *eol = static_cast<char *>(memchr(p, '\n', end - p));
    if (eol == nullptr) {
      ebuf->next = end;
      return 0;
    }
    size_t k = 0;
    while (eol - k > ebuf->line && eol[-(long)k - 1] == '\\') ++k;
    if (k % 2 == 0) {
      *eol = '\0';
      ebuf->next = eol + 1;
      return 0;
    }
    p = eol + 1;
  }
}

long readline(line_source *ebuf) {
  if (!ebuf->from_file) return readstring(ebuf);

  char *end = ebuf->start + ebuf->size;
  char *in = ebuf->next;
  if (in >= end) return -1;

  // The logical line is compacted in place: out trails in.
  char *line = in;
  char *out = in;
  long nlines = 0;
  while (1) {
    // One physical line. A NUL byte drops the rest of its physical line
    // only; the line still ends at its own newline.
    char *eol = static_cast<char *>(memchr(in, '\n', (size_t)(end - in)));
    char *stop = eol != nullptr ? eol : end;
    char *nul = static_cast<char *>(memchr(in, '\0', (size_t)(stop - in)));
    if (nul != nullptr) {
      error(&ebuf->location, _("warning: NUL character seen; rest of line ignored"));
      stop = nul;
    }
    size_t n = (size_t)(stop - in);
    if (out != in) memmove(out, in, n);
    out += n;
    if (eol == nullptr) {
      in = end;
      break;
    }
    *out++ = '\n';
    in = eol + 1;
    ++nlines;

    // CR LF ends a line like LF.
    size_t len = (size_t)(out - line);
    if (len >= 2 && out[-2] == '\r') {
      out[-2] = '\n';
      --out;
      --len;
    }
    size_t k = 0;
    while (k + 1 < len && out[-2 - (long)k] == '\\') ++k;
    if (k % 2 == 0) {
      // The newline is not escaped: the logical line ends here.
      --out;
      break;
    }
    // Continued: keep the backslash-newline for collapse_continuations.
  }

  *out = '\0';
  ebuf->line = line;
  ebuf->next = in;
  return nlines > 0 ? nlines : 1;
}

conditionals *install_conditionals(conditionals *new_conditionals) {
  conditionals *save = current_conditionals;
  memset(new_conditionals, 0, sizeof *new_conditionals);
  current_conditionals = new_conditionals;
  return save;
}

void restore_conditionals(conditionals *saved) {
  free(current_conditionals->skip_state);
  free(current_conditionals->else_seen);
  current_conditionals->skip_state = nullptr;
  current_conditionals->else_seen = nullptr;
  current_conditionals = saved;
}

void collapse_continuations(char *line) {
  char *in = strchr(line, '\n');
  if (in == nullptr) return;
  // Text before the first newline stays in place; out trails in.
  char *out = in;
  while (*in != '\0') {
    // *in is a newline; count the backslashes written just before it.
    char *bs = out;
    while (bs > line && bs[-1] == '\\') --bs;
    size_t k = (size_t)(out - bs);
    out = bs + k / 2;
    ++in;
    if (k & 1) {
      if (k == 1)
        while (out > line && ISBLANK(out[-1])) --out;
      while (ISBLANK(*in)) ++in;
      *out++ = ' ';
    } else {
      *out++ = '\n';
    }
    char *eol = strchrnul(in, '\n');
    size_t n = (size_t)(eol - in);
    memmove(out, in, n);
    out += n;
    in = eol;
  }
  *out = '\0';
}

void remove_comments(char *line) {
  char *comment = find_char_unquote(line, '#', 0, 0, 0);
  if (comment != nullptr) *comment = '\0';
}

void construct_include_path(const char **arg_dirs) {
  unsigned int max = 0;
  if (arg_dirs != nullptr)
    for (const char **p = arg_dirs; *p != nullptr; ++p) ++max;
  for (const char **p = default_include_directories; p && *p != nullptr; ++p) ++max;

  const char **dirs = static_cast<const char **>(xmalloc((max + 1) * sizeof(const char *)));
  unsigned int idx = 0;

  auto consider = [&](const char *dir, int tilde) {
    char *expanded = nullptr;
    if (tilde && dir[0] == '~') {
      expanded = tilde_expand(dir);
      if (expanded != nullptr) dir = expanded;
    }
    struct stat st;
    if (tund_stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      size_t len = strlen(dir);
      while (len > 1 && dir[len - 1] == '/') --len;
      const char *cached = strcache_add_len(dir, len);
      dirs[idx++] = cached;
      do_variable_definition(NILF, ".INCLUDE_DIRS", cached, origin_default, flavor_append, 0);
    }
    free(expanded);
  };

  if (arg_dirs != nullptr)
    for (const char **p = arg_dirs; *p != nullptr; ++p) consider(*p, 1);
  for (const char **p = default_include_directories; p && *p != nullptr; ++p) consider(*p, 0);

  dirs[idx] = nullptr;
  free(include_search_list);
  include_search_list = dirs;
}

char *tilde_expand(const char *name) {
  if (name[1] == '/' || name[1] == '\0') {
    char *from_var = expand_quietly("$(HOME)");
    const char *home = nullptr;
    if (from_var[0] != '\0') home = from_var;
    if (home == nullptr) {
      const char *env = getenv("HOME");
      if (env != nullptr && env[0] != '\0') home = env;
    }
    if (home == nullptr) {
      const char *login = getlogin();
      if (login != nullptr) {
        struct passwd *pw = getpwnam(login);
        if (pw != nullptr) home = pw->pw_dir;
      }
    }
    char *result = home != nullptr ? xstrdup(concat(2, home, name + 1)) : nullptr;
    free(from_var);
    return result;
  }

  const char *userend = strchr(name + 1, '/');
  char *user = userend != nullptr ? xstrndup(name + 1, userend - (name + 1)) : xstrdup(name + 1);
  struct passwd *pw = getpwnam(user);
  free(user);
  if (pw == nullptr) return nullptr;
  if (userend == nullptr) return xstrdup(pw->pw_dir);
  return xstrdup(concat(3, pw->pw_dir, "/", userend + 1));
}

// ---------------------------------------------------------------------------
// Statement evaluation.

char *parse_var_assignment(const char *line, var_modifiers *vmod) {
  *vmod = var_modifiers{};
  line = next_token(line);
  if (*line == '\0') return const_cast<char *>(line);

  const char *p = line;
  while (1) {
    variable_flavor flavor;
    if (parse_variable_definition(p, &flavor) != nullptr) break;

    const char *wend = end_of_token(p);
    size_t wlen = (size_t)(wend - p);
    if (wlen == 6 && strneq(p, "export", 6)) {
      vmod->has_export = 1;
    } else if (wlen == 8 && strneq(p, "override", 8)) {
      vmod->has_override = 1;
    } else if (wlen == 7 && strneq(p, "private", 7)) {
      vmod->has_private = 1;
    } else if (wlen == 6 && strneq(p, "define", 6)) {
      vmod->is_define = 1;
      p = next_token(wend);
      break;
    } else if (wlen == 8 && strneq(p, "undefine", 8)) {
      vmod->is_undefine = 1;
      p = next_token(wend);
      break;
    } else {
      return const_cast<char *>(line);
    }
    p = next_token(wend);
    if (*p == '\0') return const_cast<char *>(line);
  }

  vmod->is_assign = 1;
  return const_cast<char *>(p);
}

// The next word of a rule line: *startp and *length give it; variable
// references are kept whole.
static int get_next_mword(char *buffer, const char *delims, char **startp, size_t *length) {
  char *p = buffer;
  while (ISBLANK(*p)) ++p;
  char *beg = p;
  int kind = MW_PLAIN;
  char c = *p;

  switch (c) {
    case '\0':
      kind = MW_END;
      goto done;
    case ';':
      kind = MW_SEMICOLON;
      ++p;
      goto done;
    case '=':
      kind = MW_ASSIGN;
      ++p;
      goto done;
    case ':':
      ++p;
      if (*p == ':') {
        ++p;
        kind = MW_DOUBLE_COLON;
      } else if (*p == '=') {
        ++p;
        kind = MW_ASSIGN;
      } else {
        kind = MW_COLON;
      }
      goto done;
    case '+':
    case '?':
      if (p[1] == '=') {
        p += 2;
        kind = MW_ASSIGN;
        goto done;
      }
      break;
    default:
      if (delims != nullptr && strchr(delims, c) != nullptr) {
        ++p;
        goto done;
      }
      break;
  }

  while (1) {
    c = *p;
    if (c == '\0' || c == ' ' || c == '\t' || c == '=' || c == ':') break;
    if ((c == '+' || c == '?') && p[1] == '=') break;
    if (delims != nullptr && strchr(delims, c) != nullptr) break;
    if (c == '$') {
      char c2 = p[1];
      if (c2 == '$') {
        p += 2;
        continue;
      }
      kind = MW_REFERENCE;
      if (c2 == '\0') {
        ++p;
        break;
      }
      if (c2 == '(' || c2 == '{') {
        p = misc_skip_reference(p + 2, c2);
        continue;
      }
      p += 2;
      continue;
    }
    if (c == '\\' && (p[1] == ':' || p[1] == ';' || p[1] == '=' || p[1] == '\\')) {
      p += 2;
      continue;
    }
    ++p;
  }

done:
  *startp = beg;
  *length = (size_t)(p - beg);
  return kind;
}

// Appends the expansion of [s, s+len) to t.
static void expand_into(misc_buffer *t, const char *s, size_t len) {
  char *e = expand_argument(s, s + len);
  misc_buffer_addstr(t, e);
  free(e);
}

// The first ':' of text that is not preceded by an odd run of backslashes.
static char *find_static_colon(char *text) {
  char *p = strchr(text, ':');
  while (p != nullptr) {
    size_t k = 0;
    while (p - k > text && p[-(long)k - 1] == '\\') ++k;
    if (k % 2 == 0) return p;
    p = strchr(p + 1, ':');
  }
  return nullptr;
}

// Whether name may not become the default goal because it is a suffix or a
// suffix rule name.
static int suffix_name_p(const char *name) {
  if (suffix_file == nullptr) return 0;
  for (dep *d = suffix_file->deps; d != nullptr; d = d->next) {
    const char *s = dep_name(d);
    if (*s != '.' && streq(name, s)) return 1;
    for (dep *d2 = suffix_file->deps; d2 != nullptr; d2 = d2->next) {
      const char *s2 = dep_name(d2);
      size_t l = strlen(s2);
      if (strneq(name, s2, l) && streq(name + l, s)) return 1;
    }
  }
  return 0;
}

static int default_goal_empty_p(void) {
  variable *v = lookup_variable_in_set(".DEFAULT_GOAL", 13, &global_variable_set);
  return v == nullptr || v->value == nullptr || v->value[0] == '\0';
}

static void set_default_goal(nameseq *targets) {
  for (nameseq *t = targets; t != nullptr; t = t->next) {
    const char *name = t->name;
    if (strchr(name, '%') != nullptr) return;
    if (name[0] == '.' && strchr(name, '/') == nullptr) continue;
    if (suffix_name_p(name)) continue;
    define_variable_global(".DEFAULT_GOAL", 13, name, origin_file, 0, NILF);
    return;
  }
}

// The state of one eval call: the pending rule and its recipe.
struct pending_rule {
  misc_buffer commands;  // recipe lines, each ending in a newline
  unsigned long cmds_started;
  nameseq *filenames;
  const char *pattern;
  const char *pattern_percent;
  char *depstr;
  int two_colon;
  unsigned long tgts_started;
  int no_targets;
  const char *fstart;        // the source's file name when eval began
};

static void record_waiting_files(pending_rule *r) {
  if (r->filenames != nullptr) {
    floc fi;
    fi.filenm = r->fstart;
    fi.lineno = r->tgts_started;
    record_files(r->filenames, r->pattern, r->pattern_percent, r->depstr, r->cmds_started,
                 r->commands.buf, r->commands.len, r->two_colon, &fi);
    r->filenames = nullptr;
    r->depstr = nullptr;
  }
  r->commands.len = 0;
  if (r->commands.buf) r->commands.buf[0] = '\0';
  r->no_targets = 0;
  r->pattern = nullptr;
  r->pattern_percent = nullptr;
}

static int word_is(const char *w, size_t wlen, const char *kw) {
  size_t l = strlen(kw);
  return wlen == l && strneq(w, kw, l);
}

// A rule line while it is evaluated.
struct rule_line {
  misc_buffer exp;  // the words expanded so far, up to the colon once found
  long colon_off;   // the colon in exp, or -1
  char *lb_next;    // the unexpanded rest of the line
  char *recipe;     // the recipe after a ';', once found (heap), or null
};

// Cuts the line at its first ';' (the recipe, returned) or '#' (the
// comment), unless escaped or inside a variable reference.
static char *split_off_recipe(char *line) {
  char *cmdleft = find_char_unquote(line, ';', '#', 0, 1);
  if (cmdleft == nullptr) return nullptr;
  if (*cmdleft == '#') {
    *cmdleft = '\0';
    return nullptr;
  }
  *cmdleft++ = '\0';
  return cmdleft;
}

// Expands word by word until a colon appears. A ';' found in the expanded
// text starts the recipe, held in its own heap string.
static void expand_to_colon(rule_line *rl, size_t wlen) {
  misc_buffer *exp = &rl->exp;
  size_t new_off = 0;
  expand_into(exp, rl->lb_next, wlen);
  while (1) {
    rl->lb_next += wlen;
    if (rl->recipe == nullptr) {
      char *semi = find_char_unquote(exp->buf + new_off, ';', 0, 0, 0);
      if (semi != nullptr) {
        misc_buffer rt;
        misc_buffer_addstr(&rt, semi + 1);
        expand_into(&rt, rl->lb_next, strlen(rl->lb_next));
        rl->recipe = misc_buffer_release(&rt);
        *semi = '\0';
        rl->lb_next += strlen(rl->lb_next);
      }
      exp->len = strlen(exp->buf);
    }
    char *colon = find_char_unquote(exp->buf + new_off, ':', 0, 0, 0);
    exp->len = strlen(exp->buf);
    if (colon != nullptr) {
      rl->colon_off = colon - exp->buf;
      return;
    }
    int kind = get_next_mword(rl->lb_next, nullptr, &rl->lb_next, &wlen);
    if (kind == MW_END) return;
    misc_buffer_add(exp, " ", 1);
    new_off = exp->len;
    expand_into(exp, rl->lb_next, wlen);
  }
}

// The targets: the text before the colon, or null (after a diagnosis) when
// there are none; *two_colon tells a :: rule.
static nameseq *rule_targets(line_source *ebuf, rule_line *rl, const char *line, pending_rule *r,
                             int *two_colon) {
  if (rl->colon_off < 0) {
    if (*next_token(rl->exp.buf) != '\0') {
      const char *hint = "";
      if (cmd_prefix != '\t' || strneq(line, "        ", 8))
        hint = _(" (did you mean TAB instead of 8 spaces?)");
      fatal(&ebuf->location, _("missing separator%s"), hint);
    }
    return nullptr;
  }

  rl->exp.buf[rl->colon_off] = '\0';
  char *tp = rl->exp.buf;
  nameseq *filenames = PARSE_FILE_SEQ(&tp, nameseq, '\0', nullptr, 0);
  rl->exp.buf[rl->colon_off] = ':';
  if (filenames == nullptr) {
    r->no_targets = 1;
    return nullptr;
  }
  *two_colon = rl->exp.buf[rl->colon_off + 1] == ':';
  return filenames;
}

// 1 when the text after the colon (after, expanded, then the unexpanded
// rest) holds an assignment, which is then recorded as a target-specific
// variable of filenames; semip is the text after an unexpanded ';'.
static int eval_target_variable(line_source *ebuf, const rule_line *rl, nameseq *filenames,
                                const char *after, const char *semip) {
  misc_buffer rest;
  misc_buffer_addstr(&rest, after);
  misc_buffer_addstr(&rest, rl->lb_next);
  var_modifiers vmod;
  char *defn = parse_var_assignment(rest.buf, &vmod);
  if (!vmod.is_assign) {
    return 0;
  }
  misc_buffer full;
  misc_buffer_addstr(&full, defn);
  if (semip != nullptr) {
    char *tail = xstrdup(semip);
    collapse_continuations(tail);
    misc_buffer_add(&full, ";", 1);
    misc_buffer_addstr(&full, tail);
    free(tail);
  }
  record_target_var(filenames, full.buf, vmod.has_override ? origin_override : origin_file, &vmod,
                    &ebuf->location);
  return 1;
}

// The prerequisite text: after, then the expanded rest of the line; a ';'
// in it starts the recipe when none was found yet.
static void expand_prereq_text(rule_line *rl, const char *after, misc_buffer *deps) {
  // \= in the unexpanded rest becomes =.
  find_char_unquote(rl->lb_next, '=', 0, 0, 0);
  misc_buffer_addstr(deps, after);
  size_t deps_new = deps->len;
  expand_into(deps, rl->lb_next, strlen(rl->lb_next));
  if (rl->recipe == nullptr) {
    char *semi = find_char_unquote(deps->buf + deps_new, ';', 0, 0, 0);
    if (semi != nullptr) {
      rl->recipe = xstrdup(semi + 1);
      *semi = '\0';
    }
    deps->len = strlen(deps->buf);
  }
}

// A static pattern rule: targets: pattern: prerequisites. Moves *p2 past
// the pattern and returns it (cached), with its % in *percent; null for an
// ordinary rule.
static const char *parse_target_pattern(line_source *ebuf, char **p2, const char **percent) {
  *percent = nullptr;
  if (find_static_colon(*p2) == nullptr) return nullptr;
  nameseq *target = PARSE_FILE_SEQ(p2, nameseq, ':', nullptr, PARSE_NO_GLOB);
  if (**p2 == ':') ++*p2;
  if (target == nullptr) fatal(&ebuf->location, _("missing target pattern"));
  if (target->next != nullptr) fatal(&ebuf->location, _("multiple target patterns"));
  *percent = find_percent_cached(&target->name);
  const char *pattern = target->name;
  if (*percent == nullptr) fatal(&ebuf->location, _("target pattern contains no `%%'"));
  free(target);
  return pattern;
}

// A heap copy of the text without the blanks around it, or null when
// nothing is left.
static char *trimmed_copy(char *text) {
  char *b = next_token(text);
  char *e = b + strlen(b);
  while (e > b && ISSPACE(e[-1])) --e;
  return e > b ? xstrndup(b, e - b) : nullptr;
}

// Leaves the rule pending in r for its recipe lines.
static void set_pending_rule(pending_rule *r, nameseq *filenames, const char *pattern,
                             const char *pattern_percent, char *depstr, int two_colon,
                             char *recipe) {
  r->filenames = filenames;
  r->pattern = pattern;
  r->pattern_percent = pattern_percent;
  r->depstr = depstr;
  r->two_colon = two_colon;

  r->commands.len = 0;
  if (recipe != nullptr) {
    r->cmds_started = r->tgts_started;
    misc_buffer_addstr(&r->commands, recipe);
    misc_buffer_add(&r->commands, "\n", 1);
    free(recipe);
  }
}

// Evaluates one rule line, working on the line itself (not the collapsed
// copy): records a target-specific variable, or leaves the rule pending in
// r for its recipe lines.
static void eval_rule_line(line_source *ebuf, char *line, pending_rule *r, int set_default) {
  char *semip = split_off_recipe(line);
  collapse_continuations(line);

  rule_line rl;
  size_t wlen;
  int kind = get_next_mword(line, nullptr, &rl.lb_next, &wlen);
  if (kind == MW_END) {
    if (semip != nullptr) fatal(&ebuf->location, _("missing rule before recipe"));
    return;
  }
  if (kind == MW_COLON || kind == MW_DOUBLE_COLON) {
    r->no_targets = 1;
    return;
  }

  misc_buffer_reserve(&rl.exp, 0);
  rl.exp.buf[0] = '\0';
  rl.recipe = semip != nullptr ? xstrdup(semip) : nullptr;
  rl.colon_off = -1;
  expand_to_colon(&rl, wlen);

  int two_colon = 0;
  nameseq *filenames = rule_targets(ebuf, &rl, line, r, &two_colon);
  if (filenames == nullptr) {
    free(rl.recipe);
    return;
  }
  char *after = rl.exp.buf + rl.colon_off + 1 + two_colon;

  if (eval_target_variable(ebuf, &rl, filenames, after, semip)) {
    free(rl.recipe);
    return;
  }

  // A rule.
  r->no_targets = 0;
  misc_buffer deps;
  expand_prereq_text(&rl, after, &deps);

  char *p2 = deps.buf;
  const char *pattern_percent;
  const char *pattern = parse_target_pattern(ebuf, &p2, &pattern_percent);
  char *depstr = trimmed_copy(p2);

  set_pending_rule(r, filenames, pattern, pattern_percent, depstr, two_colon, rl.recipe);
  if (set_default && default_goal_empty_p()) set_default_goal(filenames);
}

// Appends a recipe line of the pending rule, without its prefix; the
// continuation lines within it lose theirs too.
static void add_recipe_line(pending_rule *r, const line_source *ebuf, const char *line,
                            size_t linelen) {
  if (r->commands.len == 0) r->cmds_started = ebuf->location.lineno;
  misc_buffer_reserve(&r->commands, linelen + 1);
  char *out = r->commands.buf + r->commands.len;
  for (const char *s = line + 1; *s != '\0'; ++s) {
    *out++ = *s;
    if (*s == '\n' && s[1] == cmd_prefix) ++s;
  }
  *out++ = '\n';
  r->commands.len = (size_t)(out - r->commands.buf);
  *out = '\0';
}

// A variable assignment, define or undefine; p2 is the text after the
// modifiers.
static void eval_assignment(line_source *ebuf, char *p2, const var_modifiers *vmod) {
  variable_origin origin = vmod->has_override ? origin_override : origin_file;
  variable *v = nullptr;
  if (vmod->is_undefine) {
    do_undefine(p2, origin, ebuf);
  } else if (vmod->is_define) {
    v = do_define(p2, origin, ebuf);
  } else {
    v = try_variable_definition(&ebuf->location, p2, origin, 0);
  }
  if (v != nullptr) {
    if (vmod->has_export) v->export_mode = export_always;
    if (vmod->has_private) v->is_private = 1;
    global_variables_changed();
  }
}

// export or unexport, of every variable or of the names listed in rest.
static void eval_export(line_source *ebuf, int exporting, const char *rest) {
  if (*rest == '\0') {
    export_all_variables = exporting;
  } else {
    char *ap = allocated_variable_expand(rest);
    const char *cp = ap;
    size_t l;
    char *tok;
    while ((tok = find_next_token(&cp, &l)) != nullptr) {
      variable *v = lookup_variable(tok, l);
      if (v == nullptr) v = define_variable_loc(tok, l, "", origin_file, 0, &ebuf->location);
      v->export_mode = exporting ? export_always : export_never;
    }
    free(ap);
  }
  global_variables_changed();
}

// vpath [pattern [directories]].
static void eval_vpath(const char *rest) {
  char *ap = allocated_variable_expand(rest);
  const char *cp = ap;
  size_t l;
  char *vpat = nullptr;
  char *dirs = nullptr;
  char *tok = find_next_token(&cp, &l);
  if (tok != nullptr) {
    vpat = xstrndup(tok, l);
    dirs = find_next_token(&cp, &l);
  }
  construct_vpath_list(vpat, dirs);
  free(vpat);
  free(ap);
}

// include, -include or sinclude of the files rest names, each read with
// conditionals of its own.
static void eval_include(line_source *ebuf, int noerror, const char *rest, pending_rule *r,
                         int set_default) {
  char *ap = allocated_variable_expand(rest);
  if (*next_token(ap) == '\0') {
    free(ap);
    return;
  }
  char *cp = ap;
  nameseq *files = PARSE_FILE_SEQ(&cp, nameseq, '\0', nullptr, PARSE_NO_ARCHIVE);
  free(ap);

  conditionals new_conditionals;
  conditionals *saved = install_conditionals(&new_conditionals);
  record_waiting_files(r);

  int flags = READ_SEARCH_DIRS | READ_NO_TILDE;
  if (noerror) flags |= READ_DONT_CARE;
  if (!set_default) flags |= READ_NO_DEFAULT_GOAL;
  ra_batch *ahead = ra_start(files);
  while (files != nullptr) {
    nameseq *next = files->next;
    const char *name = files->name;
    free(files);
    files = next;
    ra_item *pre = ahead != nullptr ? ra_take(ahead) : nullptr;
    if (!eval_tundfile_1(name, flags, pre) && !noerror) {
      // As for -f files: only a missing file may still be made.
      if (errno != ENOENT) fatal(&ebuf->location, "%s: %s", name, strerror(errno));
      error(&ebuf->location, "%s: %s", name, strerror(errno));
    }
  }
  if (ahead != nullptr) ra_finish(ahead);

  restore_conditionals(saved);
  record_waiting_files(r);
}

// 1 when the word p (wlen long, its arguments in rest) is a directive
// other than a conditional, which is then carried out.
static int eval_directive(line_source *ebuf, const char *p, size_t wlen, const char *rest,
                          pending_rule *r, int set_default) {
  if (word_is(p, wlen, "export") || word_is(p, wlen, "unexport")) {
    eval_export(ebuf, *p == 'e', rest);
    record_waiting_files(r);
    return 1;
  }
  if (word_is(p, wlen, "vpath")) {
    eval_vpath(rest);
    record_waiting_files(r);
    return 1;
  }
  if (word_is(p, wlen, "include") || word_is(p, wlen, "-include") ||
      word_is(p, wlen, "sinclude")) {
    eval_include(ebuf, *p != 'i', rest, r, set_default);
    return 1;
  }
  return 0;
}

// The state of one eval between its lines.
struct eval_state {
  pending_rule r;
  misc_buffer collapsed;  // the current line, continuations joined, comment gone
  int ignoring;            // inside a conditional branch not taken
  int in_ignored_define;   // inside a define in such a branch
  int set_default;         // the first target may become the default goal
};

// Evaluates the logical line just read.
static void eval_line(line_source *ebuf, eval_state *es) {
  pending_rule *r = &es->r;
  char *line = ebuf->line;
  if (line[0] == '\0') return;
  size_t linelen = strlen(line);

  // A recipe line of the pending rule.
  if (line[0] == cmd_prefix && (r->no_targets || r->filenames != nullptr)) {
    if (!r->no_targets && !es->ignoring) add_recipe_line(r, ebuf, line, linelen);
    return;
  }

  // Work on a copy, continuations joined and the comment removed.
  es->collapsed.len = 0;
  misc_buffer_add(&es->collapsed, line, linelen);
  collapse_continuations(es->collapsed.buf);
  remove_comments(es->collapsed.buf);
  char *p = next_token(es->collapsed.buf);

  var_modifiers vmod;
  char *p2 = parse_var_assignment(p, &vmod);
  if (vmod.is_assign) {
    if (es->ignoring) {
      if (vmod.is_define) es->in_ignored_define = 1;
      return;
    }
    eval_assignment(ebuf, p2, &vmod);
    record_waiting_files(r);
    return;
  }

  if (*p == '\0') return;

  char *wend = end_of_token(p);
  size_t wlen = (size_t)(wend - p);
  char *rest = next_token(wend);

  if (es->in_ignored_define) {
    if (word_is(p, wlen, "endef") && (*rest == '\0' || *rest == '#')) es->in_ignored_define = 0;
    return;
  }

  int i = conditional_line(p, wlen, &ebuf->location);
  if (i != -2) {
    if (i == -1) fatal(&ebuf->location, _("invalid syntax in conditional"));
    es->ignoring = i;
    return;
  }

  if (es->ignoring) return;
  if (eval_directive(ebuf, p, wlen, rest, r, es->set_default)) return;

  // Anything else is a rule line.
  if (line[0] == cmd_prefix) fatal(&ebuf->location, _("recipe commences before first target"));
  record_waiting_files(r);
  r->tgts_started = ebuf->location.lineno;
  eval_rule_line(ebuf, line, r, es->set_default);
}

void eval(line_source *ebuf, int set_default) {
  eval_state es = {};
  misc_buffer_reserve(&es.r.commands, 0);
  es.r.commands.buf[0] = '\0';
  es.r.tgts_started = 1;
  es.r.fstart = ebuf->location.filenm;
  es.ignoring = 0;
  es.in_ignored_define = 0;
  es.set_default = set_default;

  long nlines = 0;
  while (1) {
    ebuf->location.lineno += nlines;
    nlines = readline(ebuf);
    if (nlines < 0) break;
    eval_line(ebuf, &es);
  }

  if (current_conditionals->depth != 0) fatal(&ebuf->location, _("missing `endif'"));

  record_waiting_files(&es.r);
}

// ---------------------------------------------------------------------------
// Conditionals and definitions.

enum cond_kind { c_ifdef, c_ifndef, c_ifeq, c_ifneq, c_else, c_endif };

// The result for the lines that follow: 1 while any open level skips.
static int conditional_result(void) {
  for (unsigned int i = 0; i < current_conditionals->depth; ++i)
    if (current_conditionals->skip_state[i]) return 1;
  return 0;
}

// The first ')' in t not matched by a '(' after t, or the end of t.
static char *find_unmatched_close(char *t) {
  long count = 0;
  for (; *t != '\0'; ++t) {
    if (*t == '(') {
      ++count;
    } else if (*t == ')') {
      if (count <= 0) break;
      --count;
    }
  }
  return t;
}

int conditional_line(char *line, size_t len, const floc *flocp) {
  static const char *const names[] = {"ifdef", "ifndef", "ifeq", "ifneq", "else", "endif"};
  int kind = -1;
  for (int i = 0; i < 6; ++i)
    if (word_is(line, len, names[i])) kind = i;
  if (kind < 0) return -2;
  const char *cmdname = names[kind];
  conditionals *c = current_conditionals;

  char *t = next_token(line + len);

  if (kind == c_endif) {
    if (*t != '\0') error(flocp, _("Extraneous text after `%s' directive"), cmdname);
    if (c->depth == 0) fatal(flocp, _("extraneous `%s'"), cmdname);
    --c->depth;
    return conditional_result();
  }

  if (kind == c_else) {
    if (c->depth == 0) fatal(flocp, _("extraneous `%s'"), cmdname);
    unsigned int o = c->depth - 1;
    if (c->else_seen[o]) fatal(flocp, _("only one `else' per conditional"));
    c->skip_state[o] = c->skip_state[o] == 1 ? 0 : 2;
    if (*t == '\0') {
      c->else_seen[o] = 1;
      return conditional_result();
    }
    // else followed by another conditional on the same line.
    char *q = t + 1;
    while (*q != '\0' && !ISSPACE(*q)) ++q;
    size_t wl = (size_t)(q - t);
    if (word_is(t, wl, "else") || word_is(t, wl, "endif") ||
        conditional_line(t, wl, flocp) < 0) {
      error(flocp, _("Extraneous text after `%s' directive"), "else");
    } else {
      // Fold the level the nested conditional opened into this one.
      if (c->skip_state[o] < 2) c->skip_state[o] = c->skip_state[o + 1];
      --c->depth;
    }
    return conditional_result();
  }

  // A new level.
  if (c->depth == c->capacity) {
    c->capacity += 5;
    c->skip_state = static_cast<char *>(xrealloc(c->skip_state, c->capacity));
    c->else_seen = static_cast<char *>(xrealloc(c->else_seen, c->capacity));
  }
  unsigned int o = c->depth++;
  c->else_seen[o] = 0;
  c->skip_state[o] = 0;
  for (unsigned int i = 0; i < o; ++i)
    if (c->skip_state[i]) {
      c->skip_state[o] = 1;
      return 1;
    }

  if (kind == c_ifdef || kind == c_ifndef) {
    char *var = allocated_variable_expand(t);
    char *e = end_of_token(var);
    size_t vl = (size_t)(e - var);
    if (*next_token(e) != '\0') {
      free(var);
      --c->depth;  // an invalid conditional leaves no level behind
      return -1;
    }
    var[vl] = '\0';
    variable *v = lookup_variable(var, vl);
    int defined = v != nullptr && v->value != nullptr && v->value[0] != '\0';
    c->skip_state[o] = defined == (kind == c_ifndef);
    free(var);
    return conditional_result();
  }

  // ifeq / ifneq: (a,b) or "a" "b" (either quote).
  char termin = *t == '(' ? ',' : *t;
  if (termin != ',' && termin != '"' && termin != '\'') {
    --c->depth;
    return -1;
  }
  char *s1 = ++t;
  if (termin == ',') {
    long count = 0;
    for (; *t != '\0'; ++t) {
      if (*t == '(')
        ++count;
      else if (*t == ')')
        --count;
      else if (*t == ',' && count <= 0)
        break;
    }
  } else {
    while (*t != '\0' && *t != termin) ++t;
  }
  if (*t == '\0') {
    --c->depth;
    return -1;
  }
  if (termin == ',') {
    char *e = t++;
    while (e > s1 && ISBLANK(e[-1])) --e;
    *e = '\0';
  } else {
    *t++ = '\0';
  }

  char *s2;
  if (termin == ',') {
    termin = ')';
    t = next_token(t);
    s2 = t;
    t = find_unmatched_close(t);
  } else {
    t = next_token(t);
    termin = *t;
    if (termin == ')') {
      s2 = ++t;
      t = find_unmatched_close(t);
    } else if (termin == '"' || termin == '\'') {
      s2 = ++t;
      while (*t != '\0' && *t != termin) ++t;
    } else {
      --c->depth;
      return -1;
    }
  }
  if (*t == '\0') {
    --c->depth;
    return -1;
  }
  *t++ = '\0';
  if (*next_token(t) != '\0') error(flocp, _("Extraneous text after `%s' directive"), cmdname);

  char *e1 = allocated_variable_expand(s1);
  char *e2 = allocated_variable_expand(s2);
  c->skip_state[o] = streq(e1, e2) == (kind == c_ifneq);
  free(e1);
  free(e2);
  return conditional_result();
}

variable *do_define(char *name, variable_origin origin, line_source *ebuf) {
  floc defstart = ebuf->location;
  variable_flavor flavor;
  char *opend = parse_variable_definition(name, &flavor);
  char *name_end;
  if (opend != nullptr) {
    name_end = opend - (flavor == flavor_recursive ? 1 : 2);
    if (*next_token(opend) != '\0') error(&defstart, _("extraneous text after `define' directive"));
  } else {
    flavor = flavor_recursive;
    name_end = name + strlen(name);
  }
  *name_end = '\0';

  char *var = allocated_variable_expand(name);
  char *b = next_token(var);
  char *e = b + strlen(b);
  while (e > b && ISBLANK(e[-1])) --e;
  if (e == b) fatal(&defstart, _("empty variable name"));
  *e = '\0';

  misc_buffer body;
  misc_buffer_reserve(&body, 0);
  body.buf[0] = '\0';
  int nlevels = 1;
  while (1) {
    long nlines = readline(ebuf);
    if (nlines < 0) fatal(&defstart, _("missing `endef', unterminated `define'"));
    ebuf->location.lineno += nlines;
    char *line = ebuf->line;
    collapse_continuations(line);

    if (line[0] != cmd_prefix) {
      char *p = next_token(line);
      size_t len = strlen(p);
      if (len >= 6 && strneq(p, "define", 6) && (p[6] == '\0' || ISBLANK(p[6]))) {
        ++nlevels;
      } else if (len >= 5 && strneq(p, "endef", 5) && (p[5] == '\0' || ISBLANK(p[5]))) {
        char *after = p + 5;
        remove_comments(after);
        if (*next_token(after) != '\0')
          error(&ebuf->location, _("extraneous text after `endef' directive"));
        if (--nlevels == 0) break;
      }
    }
    misc_buffer_addstr(&body, line);
    misc_buffer_add(&body, "\n", 1);
  }
  if (body.len > 0) body.buf[body.len - 1] = '\0';

  variable *v = do_variable_definition(&defstart, b, body.buf, origin, flavor, 0);
  free(var);
  return v;
}

void do_undefine(char *name, variable_origin origin, line_source *ebuf) {
  char *var = allocated_variable_expand(name);
  char *b = next_token(var);
  char *e = b + strlen(b);
  while (e > b && ISBLANK(e[-1])) --e;
  if (e == b) fatal(&ebuf->location, _("empty variable name"));
  undefine_variable_global(b, (size_t)(e - b), origin);
  free(var);
}

// ---------------------------------------------------------------------------
// Rule and target-variable recording.

char *find_char_unquote(char *string, int stop1, int stop2, int blank, int ignorevars) {
  // The characters that end the plain scan, found by the library's string
  // search (much faster on long lines than testing byte by byte).
  char stops[6];
  int nstops = 0;
  if (stop1) stops[nstops++] = (char)stop1;
  if (stop2) stops[nstops++] = (char)stop2;
  if (blank) {
    stops[nstops++] = ' ';
    stops[nstops++] = '\t';
  }
  if (ignorevars) stops[nstops++] = '$';
  stops[nstops] = '\0';

  char *p = string;
  while (1) {
    if (nstops == 0)
      p += strlen(p);
    else if (nstops == 1)
      p = strchrnul(p, stops[0]);
    else
      p += strcspn(p, stops);
    if (*p == '\0') return nullptr;

    if (ignorevars && *p == '$') {
      char open = p[1];
      if (open == '\0') return nullptr;
      p += 2;
      if (open == '(' || open == '{') p = misc_skip_reference(p, open);
      continue;
    }

    if (p > string && p[-1] == '\\') {
      size_t k = 0;
      while (p - k > string && p[-(long)k - 1] == '\\') ++k;
      size_t remove = k - k / 2;
      // Keep k/2 backslashes: move the rest of the text back over the others.
      memmove(p - k, p - k + remove, strlen(p - k + remove) + 1);
      p -= remove;
      if (k % 2 == 0) return p;
      ++p;  // escaped: now a literal
      continue;
    }
    return p;
  }
}

char *find_percent(char *pattern) { return find_char_unquote(pattern, '%', 0, 0, 0); }

const char *find_percent_cached(const char **string) {
  const char *s = *string;
  if (*s == '%') return s;

  char *copy = nullptr;
  const char *base = s;
  const char *p = s;
  while (1) {
    while (*p != '\0' && *p != '%') ++p;
    if (*p == '\0') break;
    if (p > base && p[-1] == '\\') {
      if (copy == nullptr) {
        copy = xstrdup(base);
        p = copy + (p - base);
        base = copy;
      }
      char *w = copy + (p - base);
      size_t k = 0;
      while (w - k > copy && w[-(long)k - 1] == '\\') ++k;
      size_t remove = k - k / 2;
      memmove(w - k, w - k + remove, strlen(w - k + remove) + 1);
      w -= remove;
      p = w;
      if (k % 2 == 0) break;
      ++p;
      continue;
    }
    break;
  }

  if (copy != nullptr) {
    const char *cached = strcache_add(copy);
    const char *result = *p == '%' ? cached + (p - copy) : nullptr;
    *string = cached;
    free(copy);
    return result;
  }
  return *p == '%' ? p : nullptr;
}

// The recipe record of a rule, or null when it has none.
static commands *make_recipe(unsigned long cmds_started, const char *commands_text,
                             size_t commands_idx, const floc *flocp) {
  if (commands_idx == 0) return nullptr;
  commands *cmds = alloc_commands();
  cmds->location.filenm = flocp->filenm;
  cmds->location.lineno = cmds_started;
  cmds->text = xstrndup(commands_text, commands_idx);
  cmds->lines = nullptr;
  return cmds;
}

// The prerequisites of a rule (takes depstr): one unsplit entry for a
// second expansion, else the list, entered as files for an explicit rule.
static dep *make_prereqs(char *depstr, const char *pattern, const char *implicit_percent) {
  if (depstr == nullptr) return nullptr;
  if (second_expansion && strchr(depstr, '$') != nullptr) {
    dep *deps = alloc_dep();
    deps->name = depstr;
    deps->needs_second_expansion = 1;
    deps->static_pattern = pattern != nullptr;
    return deps;
  }
  dep *deps = split_prereqs(depstr);
  free(depstr);
  if (pattern == nullptr && implicit_percent == nullptr) deps = enter_prereqs(deps, nullptr);
  return deps;
}

// A pattern rule: every target holds a %.
static void record_pattern_rule(nameseq *filenames, const char *implicit_percent, int two_colon,
                                dep *deps, commands *cmds, const floc *flocp) {
  size_t n = 0;
  for (nameseq *ns = filenames; ns != nullptr; ns = ns->next) ++n;
  const char **targets = static_cast<const char **>(xmalloc(xsize_mul(n, sizeof(const char *))));
  const char **percents = static_cast<const char **>(xmalloc(xsize_mul(n, sizeof(const char *))));
  size_t c = 0;
  while (filenames != nullptr) {
    nameseq *next = filenames->next;
    const char *pp = c == 0 ? implicit_percent : find_percent_cached(&filenames->name);
    if (pp == nullptr) fatal(flocp, _("mixed implicit and normal rules"));
    targets[c] = filenames->name;
    percents[c] = pp;
    ++c;
    free(filenames);
    filenames = next;
  }
  create_pattern_rule(targets, percents, c, two_colon, deps, cmds, 1);
}

// The special targets that take effect as soon as they are read.
static void note_special_target(const char *name) {
  if (streq(name, ".POSIX")) {
    posix_pedantic = 1;
    define_variable_cname(".SHELLFLAGS", "-ec", origin_default, 0);
  } else if (streq(name, ".SECONDEXPANSION")) {
    second_expansion = 1;
  } else if (streq(name, ".ONESHELL")) {
    one_shell = 1;
  }
}

// The record of a :: target, a new entry of its chain with the recipe.
static file *enter_double_colon_target(const char *name, commands *cmds, const floc *flocp) {
  file *f = lookup_file(name);
  if (f != nullptr && f->is_target && f->double_colon == nullptr)
    fatal(flocp, _("target file `%s' has both : and :: entries"), f->name);
  f = enter_file(strcache_add(name));
  if (f->double_colon == nullptr) f->double_colon = f;
  f->cmds = cmds;
  return f;
}

// The record of a : target; a recipe given replaces an earlier one, with a
// warning.
static file *enter_single_colon_target(const char *name, commands *cmds, dep *this_deps,
                                       const floc *flocp) {
  file *f = enter_file(strcache_add(name));
  if (f->double_colon != nullptr)
    fatal(flocp, _("target file `%s' has both : and :: entries"), f->name);
  if (cmds != nullptr && cmds == f->cmds) {
    error(flocp, _("target `%s' given more than once in the same rule."), f->name);
  } else {
    if (cmds != nullptr && f->cmds != nullptr && f->is_target) {
      error(&cmds->location, _("warning: overriding recipe for target `%s'"), f->name);
      error(&f->cmds->location, _("warning: ignoring old recipe for target `%s'"), f->name);
    }
    // A replaced recipe stays alive with the other recipe records.
    if (f == default_file && this_deps == nullptr && cmds == nullptr) f->cmds = nullptr;
    if (cmds != nullptr) f->cmds = cmds;
  }
  if (f == suffix_file && this_deps == nullptr) {
    free_dep_chain(f->deps);
    f->deps = nullptr;
    f->deps_tail = nullptr;
  }
  return f;
}

// Adds the rule's prerequisites to f's: in front when the rule has the
// recipe, else at the end.
static void add_target_prereqs(file *f, dep *this_deps, const commands *cmds) {
  dep *new_last = this_deps;
  while (new_last->next != nullptr) new_last = new_last->next;
  if (f->deps == nullptr) {
    f->deps = this_deps;
    f->deps_tail = new_last;
  } else if (cmds != nullptr) {
    new_last->next = f->deps;
    f->deps = this_deps;
  } else {
    // Many rule lines for one target (all: x, .PHONY: x, ...) append at
    // the remembered end instead of walking the list each time. Only this
    // function changes prerequisite lists while the rule files are read;
    // at any other time the end is looked for.
    dep *last = f->deps_tail;
    if (!reading_rule_files || last == nullptr || last->next != nullptr) {
      last = f->deps;
      while (last->next != nullptr) last = last->next;
    }
    last->next = this_deps;
    f->deps_tail = new_last;
  }
}

// One target of an explicit or static pattern rule; this_deps is its own
// copy of the prerequisites.
static void record_target(const char *name, const char *pattern, const char *pattern_percent,
                          dep *this_deps, commands *cmds, int two_colon, const floc *flocp) {
  file *f = two_colon ? enter_double_colon_target(name, cmds, flocp)
                      : enter_single_colon_target(name, cmds, this_deps, flocp);
  f->is_target = 1;

  if (pattern != nullptr) {
    static const char percent[] = "%";
    char *o = patsubst_expand_pat(initialize_variable_output(), name, pattern, percent,
                                  pattern_percent + 1, percent + 1);
    f->stem = strcache_add_len(variable_buffer, (size_t)(o - variable_buffer));
    if (this_deps != nullptr) {
      if (this_deps->needs_second_expansion)
        this_deps->stem = f->stem;
      else
        this_deps = enter_prereqs(this_deps, f->stem);
    }
  }

  if (this_deps != nullptr) add_target_prereqs(f, this_deps, cmds);
  if (read_target_hook != nullptr) read_target_hook(f, flocp);
}

void record_files(nameseq *filenames, const char *pattern, const char *pattern_percent,
                  char *depstr, unsigned long cmds_started, char *commands_text,
                  size_t commands_idx, int two_colon, const floc *flocp) {
  if (snapped_deps) fatal(flocp, _("prerequisites cannot be defined in recipes"));

  const char *implicit_percent = find_percent_cached(&filenames->name);
  commands *cmds = make_recipe(cmds_started, commands_text, commands_idx, flocp);
  dep *deps = make_prereqs(depstr, pattern, implicit_percent);

  if (implicit_percent != nullptr) {
    if (pattern != nullptr) fatal(flocp, _("mixed implicit and static pattern rules"));
    record_pattern_rule(filenames, implicit_percent, two_colon, deps, cmds, flocp);
    return;
  }

  while (filenames != nullptr) {
    nameseq *nextf = filenames->next;
    const char *name = filenames->name;
    free(filenames);
    filenames = nextf;

    note_special_target(name);

    dep *this_deps;
    if (pattern != nullptr && !pattern_matches(pattern, pattern_percent, name)) {
      error(flocp, _("target `%s' doesn't match the target pattern"), name);
      this_deps = nullptr;
      if (nextf == nullptr) free_dep_chain(deps);
    } else {
      this_deps = nextf != nullptr ? copy_dep_chain(deps) : deps;
    }
    record_target(name, pattern, pattern_percent, this_deps, cmds, two_colon, flocp);

    if (filenames != nullptr && find_percent_cached(&filenames->name) != nullptr)
      fatal(flocp, _("mixed implicit and normal rules"));
  }
}

void record_target_var(nameseq *filenames, char *defn, variable_origin origin,
                       var_modifiers *vmod, const floc *flocp) {
  variable_set_list *global = current_variable_set_list;

  while (filenames != nullptr) {
    nameseq *nextf = filenames->next;
    const char *name = filenames->name;
    free(filenames);
    filenames = nextf;

    variable *v;
    const char *percent = find_percent_cached(&name);
    if (percent != nullptr) {
      pattern_var *pv = create_pattern_var(name, percent);
      pv->variable.location = *flocp;
      v = assign_variable_definition(&pv->variable, defn);
      if (v == nullptr) fatal(flocp, _("Malformed target-specific variable definition"));
      v->origin = origin;
      if (v->flavor == flavor_simple)
        v->value = allocated_variable_expand(v->value);
      else
        v->value = xstrdup(v->value);
    } else {
      file *f = lookup_file(name);
      if (f == nullptr)
        f = enter_file(strcache_add(name));
      else if (f->double_colon != nullptr)
        f = f->double_colon;
      initialize_file_variables(f, 1);
      current_variable_set_list = f->variables;
      v = try_variable_definition(flocp, defn, origin, 1);
      if (v == nullptr) fatal(flocp, _("Malformed target-specific variable definition"));
      current_variable_set_list = global;
    }

    v->per_target = 1;
    target_variables_defined = 1;
    v->is_private = vmod->has_private;
    v->export_mode = vmod->has_export ? export_always : export_default;

    // Command-line and -e environment values beat target-specific ones
    // unless these were written with override.
    if (v->origin != origin_override) {
      variable *gv = lookup_variable(v->name, strlen(v->name));
      if (gv != nullptr && gv != v &&
          (gv->origin == origin_env_override || gv->origin == origin_command_line)) {
        free(v->value);
        v->value = xstrdup(gv->value);
        v->origin = gv->origin;
        v->recursive = gv->recursive;
        v->append = 0;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Name lists.

// Whether glob could treat name differently from the literal name.
static int glob_magic_p(const char *name) {
  for (; *name != '\0'; ++name)
    if (*name == '*' || *name == '?' || *name == '[' || *name == '\\') return 1;
  return 0;
}

// The records parse_file_seq hands back, in order.
struct name_list {
  nameseq *result;
  nameseq **tail;
  unsigned int size;  // bytes per record
  int cachep;         // names go into the string cache, else onto the heap
};

static inline void name_list_add(name_list *nl, const char *n) {
  nameseq *ns = static_cast<nameseq *>(xcalloc(nl->size));
  ns->name = nl->cachep ? strcache_add(n) : xstrdup(n);
  *nl->tail = ns;
  nl->tail = &ns->next;
}

// The members an archive pattern matched, prefixed.
static void name_list_add_members(name_list *nl, nameseq *found, const char *prefix) {
  *nl->tail = found;
  while (1) {
    if (!nl->cachep)
      found->name = xstrdup(concat(2, prefix, found->name));
    else if (prefix != nullptr)
      found->name = strcache_add(concat(2, prefix, found->name));
    if (found->next == nullptr) break;
    found = found->next;
  }
  nl->tail = &found->next;
}

// Copies the word starting at s into buf (size enough for it), a leading
// ./ removed unless PARSE_NO_STRIP; moves *pp past it and returns its
// length.
static size_t copy_word(char *s, char **pp, int stopchar, int flags, char *buf) {
  char *p = find_char_unquote(s, stopchar, 0, 1, 0);
  if (p == nullptr) p = s + strlen(s);
  *pp = p;

  if (!(flags & PARSE_NO_STRIP))
    while (p - s > 2 && s[0] == '.' && s[1] == '/') {
      s += 2;
      while (*s == '/') ++s;
    }

  if (s == p) {
    strcpy(buf, "./");
    return 2;
  }
  size_t nlen = (size_t)(p - s);
  memcpy(buf, s, nlen);
  buf[nlen] = '\0';
  return nlen;
}

// Whether some word after p (up to the stop character) ends in ')'; when
// none does, *stop is where the search ended.
static int group_closes_later_p(const char *e, int stopchar, const char **stop) {
  while (*e != '\0') {
    const char *o = e;
    e = next_token(e);
    while (*e != '\0' && !(stopchar && *e == stopchar) && !ISBLANK(*e)) ++e;
    if (e == o) break;
    if (e[-1] == ')') return 1;
    if (stopchar && *e == stopchar) break;
  }
  *stop = e;
  return 0;
}

// An archive group lib(a.o b.o): the words between the parentheses are
// members of one archive.
struct archive_group {
  char *text;  // the open group's "archive(" part (heap), or null
  size_t len;
  // Where the last search for a word that closes a group found none and
  // stopped: a word that ends before it needs no search of its own (a long
  // list of unclosed "name(" words would otherwise be searched to its end
  // once per word).
  const char *no_closer_before;
};

// Opens, continues or closes the group with the word (nlen long, paren its
// first parenthesis; p the rest of the text). A word in a group becomes
// the member name, in *member (heap). 0 when nothing is left of the word.
static int group_word(archive_group *g, const char *p, int stopchar, char **wordp, size_t nlen,
                      const char *paren, char **member) {
  char *word = *wordp;
  if (g->text == nullptr && word[0] != '(' && word[nlen - 1] != ')' && paren != nullptr &&
      !(g->no_closer_before != nullptr && p < g->no_closer_before) &&
      group_closes_later_p(p, stopchar, &g->no_closer_before)) {
    g->len = (size_t)(paren + 1 - word);
    g->text = xstrndup(word, g->len);
    word = const_cast<char *>(paren) + 1;
    nlen -= g->len;
    if (nlen == 0) return 0;
  }
  if (g->text != nullptr && nlen > 0) {
    int closes = word[nlen - 1] == ')';
    char *closed = nullptr;
    if (closes) {
      closed = g->text;
      g->text = nullptr;
      if (nlen == 1) {
        free(closed);
        return 0;
      }
    }
    const char *gtext = closes ? closed : g->text;
    char *m = static_cast<char *>(xmalloc(g->len + nlen + 2));
    memcpy(m, gtext, g->len);
    memcpy(m + g->len, word, nlen);
    m[g->len + nlen] = ')';
    m[g->len + nlen + (closes ? 0 : 1)] = '\0';
    free(closed);
    *member = m;
    word = m;
  }
  *wordp = word;
  return 1;
}

// Adds the names one word stands for: ~ expanded, wildcards matched
// (members of an archive among its members), the prefix put in front.
// in_archive: the word may name an archive member.
static void add_word_names(name_list *nl, glob_t *gl, const char *word, int in_archive,
                           const char *prefix, int flags) {
  const char *name = word;
  char *tildep = nullptr;
  if (name[0] == '~') {
    tildep = tilde_expand(name);
    if (tildep != nullptr) name = tildep;
  }

  char *arname = nullptr;
  char *memname = nullptr;
  if (!(flags & PARSE_NO_ARCHIVE) && (in_archive || name != word) && ar_name(name)) {
    ar_parse_name(name, &arname, &memname);
    name = arname;
  }

  const char **nlist = &name;
  size_t count = 1;
  int globbed = 0;
  if ((flags & PARSE_EXISTING_ONLY) || glob_magic_p(name)) {
    switch (glob(name, GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, gl)) {
      case GLOB_NOSPACE:
        fatal(NILF, "%s", _("virtual memory exhausted"));
      case 0:
        globbed = 1;
        nlist = const_cast<const char **>(gl->gl_pathv);
        count = gl->gl_pathc;
        break;
      case GLOB_NOMATCH:
        globbed = 1;
        if (flags & PARSE_EXISTING_ONLY) count = 0;
        break;
      default:
        globbed = 1;
        break;
    }
  }

  // Matches are added from the last to the first.
  while (count-- > 0) {
    const char *n = nlist[count];
    if (memname != nullptr) {
      nameseq *found = ar_glob(n, memname, nl->size);
      if (found == nullptr)
        name_list_add(nl, concat(5, prefix, n, "(", memname, ")"));
      else
        name_list_add_members(nl, found, prefix);
    } else {
      name_list_add(nl, prefix != nullptr ? concat(2, prefix, n) : n);
    }
  }

  if (globbed) globfree(gl);
  free(arname);
  free(tildep);
}

void *parse_file_seq(char **stringp, unsigned int size, int stopchar, const char *prefix,
                     int flags) {
  // The scratch buffer for one name lives between calls.
  static char *tmpbuf = nullptr;
  static size_t tmpbuf_len = 0;

  if (size < sizeof(nameseq)) size = sizeof(nameseq);
  name_list nl = {nullptr, nullptr, size, !(flags & PARSE_NO_CACHE)};
  nl.tail = &nl.result;

  glob_t gl;
  memset(&gl, 0, sizeof gl);
  if (!(flags & PARSE_NO_GLOB)) {
    dir_setup_glob(&gl);
    if (gl.gl_lstat == nullptr) gl.gl_lstat = lstat;
    if (gl.gl_stat == nullptr) gl.gl_stat = stat;
  }

  size_t need = strlen(*stringp) + 3;
  if (need > tmpbuf_len) {
    tmpbuf = static_cast<char *>(xrealloc(tmpbuf, need));
    tmpbuf_len = need;
  }

  archive_group group = {nullptr, 0, nullptr};
  char *p = *stringp;
  while (1) {
    p = next_token(p);
    if (*p == '\0' || (stopchar && *p == stopchar)) break;
    size_t nlen = copy_word(p, &p, stopchar, flags, tmpbuf);

    char *word = tmpbuf;
    char *member = nullptr;  // the name of a group member
    // Most words hold no parenthesis: they are neither archive members nor
    // part of a group, which spares the archive checks.
    char *paren = static_cast<char *>(memchr(word, '(', nlen));
    if (!(flags & PARSE_NO_ARCHIVE) && !group_word(&group, p, stopchar, &word, nlen, paren, &member))
      continue;

    if (flags & PARSE_NO_GLOB)
      name_list_add(&nl, prefix != nullptr ? concat(2, prefix, word) : word);
    else
      add_word_names(&nl, &gl, word, paren != nullptr || member != nullptr, prefix, flags);
    free(member);
  }

  free(group.text);
  *stringp = p;
  return nl.result;
}
