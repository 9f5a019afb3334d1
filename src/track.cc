// Recipe tracking: the decision, the log's format, and (at the end) the few
// file calls that read, append to and rewrite the log under flock.
#include "track.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "file.h"
#include "hash.h"
#include "job.h"
#include "misc.h"
#include "rule.h"
#include "variable.h"

int track_enabled = 0;

namespace {

// Every target is tracked (--track-recipes, or .TRACK_RECIPES alone).
int track_all = 0;
// The recipes of the pattern rules whose target patterns .TRACK_RECIPES
// names.
std::vector<const commands *> *tracked_cmds = nullptr;

// The table's hash of a name: a word at a time, as the names are short. It
// never leaves the process, so byte order does not matter.
uint64_t name_hash(const char *p, size_t n) {
  const uint64_t k = 0xFF51AFD7ED558CCDULL;
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  uint64_t w;
  if (n < 8) {
    w = 0;
    for (size_t i = 0; i < n; ++i) w |= (uint64_t)(unsigned char)p[i] << (8 * i);
    h = (h ^ w) * k;
    return h ^ (h >> 32);
  }
  // Whole words, the last one ending at the end (overlapping the one
  // before unless the length is a multiple of 8).
  const char *last = p + n - 8;
  for (; p < last; p += 8) {
    memcpy(&w, p, sizeof w);
    h = (h ^ w) * k;
    h ^= h >> 32;
  }
  memcpy(&w, last, sizeof w);
  h = (h ^ w) * k;
  return h ^ (h >> 32);
}

// The last record of each name: an open-addressing table (cheaper than the
// files table's lookup, and it keeps the records of names the graph does
// not have). The names point into the log's text or are cached names.
struct record_slot {
  const char *name;  // null: free
  size_t len;
  uint64_t name_hash;
  uint64_t hash;
};

struct record_table {
  std::vector<record_slot> slots;  // a power of two, at most half full
  size_t count = 0;

  record_slot *find(const char *name, size_t len, uint64_t nh) {
    if (slots.empty()) return nullptr;
    size_t mask = slots.size() - 1;
    for (size_t i = nh & mask;; i = (i + 1) & mask) {
      record_slot &r = slots[i];
      if (r.name == nullptr) return &r;
      if (r.name_hash == nh && r.len == len && memcmp(r.name, name, len) == 0) return &r;
    }
  }

  // Sets the record of name; 1 when it replaced one.
  int set(const char *name, size_t len, uint64_t hash) {
    if ((count + 1) * 2 > slots.size()) grow();
    uint64_t nh = name_hash(name, len);
    record_slot *r = find(name, len, nh);
    int replaced = r->name != nullptr;
    if (!replaced) ++count;
    *r = record_slot{name, len, nh, hash};
    return replaced;
  }

  // Room for at least n records.
  void grow(size_t n = 0) {
    size_t size = slots.empty() ? 1024 : slots.size() * 2;
    while (size < n * 2) size *= 2;
    std::vector<record_slot> old;
    old.swap(slots);
    slots.assign(size, record_slot{nullptr, 0, 0, 0});
    for (const record_slot &r : old)
      if (r.name != nullptr) *find(r.name, r.len, r.name_hash) = r;
  }
};

// The log as read.
struct track_log_state {
  int loaded;
  char *text;  // the log as read (heap), or null
  size_t text_len;
  record_table records;
  unsigned long total;     // records read and appended
  unsigned long stale;     // of them, records of a name recorded again later
  unsigned long appended;  // records appended by this run
  int have_inode;          // dev and ino are those of the file read
  dev_t dev;
  ino_t ino;
  int write_failed;        // a failure to append was reported
};
track_log_state *state = nullptr;

// The hashes of the recipes started, until they end.
std::unordered_map<const file *, uint64_t> *started = nullptr;

track_log_state *log_state(void) {
  if (state == nullptr) state = new track_log_state();
  return state;
}

// -n, -q and -t read the log but never write it.
int writing_p(void) { return !opts.just_print_flag && !opts.question_flag && !opts.touch_flag; }

void track_load(void);
int track_append(const char *name, uint64_t hash);
void track_compact(void);

}  // namespace

void track_setup(void) {
  track_all = opts.track_recipes_flag;
  if (tracked_cmds != nullptr) tracked_cmds->clear();
  file *t = lookup_file(".TRACK_RECIPES");
  int any_named = 0;
  if (t != nullptr && t->is_target) {
    if (t->deps == nullptr) track_all = 1;
    for (dep *d = t->deps; d != nullptr; d = d->next) {
      const char *name = dep_name(d);
      if (strchr(name, '%') == nullptr) {
        for (file *f = follow_merged(d->file); f != nullptr; f = f->dc_next) f->track_recipe = 1;
        any_named = 1;
        continue;
      }
      for (rule *r = pattern_rules; r != nullptr; r = r->next)
        for (unsigned int i = 0; i < r->num; ++i)
          if (streq(r->targets[i], name) && r->cmds != nullptr) {
            if (tracked_cmds == nullptr) tracked_cmds = new std::vector<const commands *>();
            tracked_cmds->push_back(r->cmds);
            any_named = 1;
          }
    }
  }
  track_enabled = track_all || any_named;
  if (track_enabled && !log_state()->loaded) track_load();
}

int track_p(const file *f) {
  if (!track_enabled || f->cmds == nullptr || f->double_colon != nullptr) return 0;
  if (track_all || f->track_recipe) return 1;
  if (tracked_cmds != nullptr)
    for (const commands *c : *tracked_cmds)
      if (c == f->cmds) return 1;
  return 0;
}

namespace {

// The recipe expanded by the engine, with $? standing for $^.
void expanded_recipe(file *f, std::string *text) {
  initialize_file_variables(f, 0);
  set_file_variables(f);
  variable_set *set = f->variables->set;
  const variable *caret = lookup_variable_in_set("^", 1, set);
  define_variable_in_set("?", 1, caret != nullptr ? caret->value : "", origin_automatic, 0, set,
                         NILF);
  for (unsigned int i = 0; i < f->cmds->line_count; ++i) {
    char *line = expand_command_line(f, i);
    *text += line;
    *text += '\n';
    free(line);
  }
}

// A null build expands no recipe otherwise, and the engine's expansion of
// every target's recipe would cost it more than all its other work: the
// common recipe, text with $@, $<, $* and references to global variables
// whose values need no expansion, is put together from a parsed form of
// the recipe instead, when nothing can make the engine's result differ
// (target-specific variables, second expansion, order-only prerequisites,
// archive members, the .DEFAULT recipe).
struct track_piece {
  char kind;         // 0 text, else the automatic variable: @ < *
  const char *text;  // kind 0: the text (in the recipe or a value)
  size_t len;
};

}  // namespace

struct track_form {
  unsigned long gen;  // global_variables_gen when parsed
  int slow;           // the recipe needs the engine
  size_t text_len;    // the length of the text pieces together
  std::vector<track_piece> pieces;
};

namespace {

int name_char_p(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

void parse_form(commands *cmds, track_form *form) {
  form->gen = global_variables_gen;
  form->slow = 0;
  form->pieces.clear();
  form->text_len = 0;
  auto text = [form](const char *p, size_t n) {
    if (n > 0) form->pieces.push_back(track_piece{0, p, n});
    form->text_len += n;
  };
  for (unsigned int i = 0; i < cmds->line_count && !form->slow; ++i) {
    const char *p = cmds->lines[i];
    const char *start = p;
    while (*p != '\0' && !form->slow) {
      if (*p != '$') {
        ++p;
        continue;
      }
      text(start, (size_t)(p - start));
      char c = p[1];
      if (c == '$') {
        text(p, 1);
        p += 2;
      } else if (c == '@' || c == '<' || c == '*') {
        form->pieces.push_back(track_piece{c, nullptr, 0});
        p += 2;
      } else if (c == '(' || c == '{') {
        char close = c == '(' ? ')' : '}';
        const char *name = p + 2;
        const char *e = name;
        while (name_char_p(*e)) ++e;
        const variable *v =
            *e == close && e > name ? lookup_variable_in_set(name, (size_t)(e - name), &global_variable_set)
                                    : nullptr;
        if (v == nullptr || v->special || v->append ||
            (v->recursive && strchr(v->value, '$') != nullptr)) {
          form->slow = 1;
          break;
        }
        text(v->value, strlen(v->value));
        p = e + 1;
      } else {
        form->slow = 1;
        break;
      }
      start = p;
    }
    text(start, (size_t)(p - start));
    text("\n", 1);
  }
}

// A growing buffer of text, kept from one recipe to the next.
struct text_buffer {
  char *p = nullptr;
  size_t len = 0, cap = 0;
  // Room for n more bytes.
  void reserve(size_t n) {
    if (len + n > cap) {
      cap = xsize_add(xsize_mul(cap, 2), len + n);
      p = static_cast<char *>(xrealloc(p, cap));
    }
  }
  void add(const char *s, size_t n) {
    reserve(n);
    memcpy(p + len, s, n);
    len += n;
  }
  // add within the room reserved.
  void put(const char *s, size_t n) {
    memcpy(p + len, s, n);
    len += n;
  }
};

// Puts f's recipe text together from the parsed form; 0 when the engine
// must expand it.
int assemble_recipe(file *f, text_buffer *out) {
  if (target_variables_defined || pattern_vars != nullptr) return 0;
  if (default_file != nullptr && f->cmds == default_file->cmds) return 0;
  size_t name_len = strlen(f->name);
  // An archive member's $@ is the archive.
  if (name_len > 0 && f->name[name_len - 1] == ')') return 0;
  const char *less = "";
  for (const dep *d = f->deps; d != nullptr; d = d->next)
    if (d->order_only || d->needs_second_expansion) return 0;
  if (f->deps != nullptr) less = dep_name(f->deps);
  commands *cmds = f->cmds;
  if (cmds->track == nullptr) cmds->track = new track_form();
  track_form *form = cmds->track;
  if (form->pieces.empty() || form->gen != global_variables_gen) parse_form(cmds, form);
  if (form->slow) return 0;
  size_t less_len = strlen(less);
  size_t stem_len = f->stem != nullptr ? strlen(f->stem) : 0;
  size_t most = name_len > less_len ? name_len : less_len;
  if (stem_len > most) most = stem_len;
  out->reserve(xsize_add(form->text_len, xsize_mul(form->pieces.size(), most)));
  for (const track_piece &piece : form->pieces) {
    switch (piece.kind) {
      case 0:
        out->put(piece.text, piece.len);
        break;
      case '@':
        out->put(f->name, name_len);
        break;
      case '<':
        out->put(less, less_len);
        break;
      default:
        if (f->stem == nullptr) return 0;
        out->put(f->stem, stem_len);
        break;
    }
  }
  return 1;
}

}  // namespace

uint64_t track_recipe_hash(file *f) {
  if (f->cmds->lines == nullptr) chop_commands(f->cmds);
  static text_buffer buf;
  buf.len = 0;
  if (assemble_recipe(f, &buf)) return hash_xxh64(buf.p, buf.len, 0);
  std::string text;
  expanded_recipe(f, &text);
  return hash_xxh64(text.data(), text.size(), 0);
}

int recipe_changed_p(file *f) {
  track_log_state *s = state;
  if (s == nullptr || s->records.count == 0 || !track_p(f)) return 0;
  size_t len = strlen(f->name);
  const record_slot *r = s->records.find(f->name, len, name_hash(f->name, len));
  if (r->name == nullptr) return 0;
  uint64_t recorded = r->hash;
  uint64_t h = track_recipe_hash(f);
  if (h == recorded) return 0;
  // The recipe is about to start: its hash need not be computed again.
  if (writing_p()) {
    if (started == nullptr) started = new std::unordered_map<const file *, uint64_t>();
    (*started)[f] = h;
  }
  return 1;
}

void track_recipe_started(file *f) {
  if (!writing_p() || !track_p(f)) return;
  if (started == nullptr) started = new std::unordered_map<const file *, uint64_t>();
  if (started->find(f) == started->end()) (*started)[f] = track_recipe_hash(f);
}

void track_recipe_finished(file *f) {
  if (started == nullptr) return;
  auto it = started->find(f);
  if (it == started->end()) return;
  uint64_t h = it->second;
  started->erase(it);
  if (f->update_status != 0) return;
  if (track_append(f->name, h) != 0) return;
  track_log_state *s = log_state();
  s->stale += s->records.set(f->name, strlen(f->name), h);
  ++s->total;
  ++s->appended;
}

void track_finish(void) {
  track_log_state *s = state;
  if (s == nullptr || s->appended == 0 || !writing_p()) return;
  // What this run knows of the log says whether it may be worth reading
  // again; a log never read is read under the lock to tell.
  if (s->loaded && !track_stale_p(s->total, s->total - s->stale)) return;
  track_compact();
}

// ---------------------------------------------------------------------------
// The log format: the header line, then one record a line, the hash in 16
// lower-case hex digits, a space and the target's name.

// The value of 8 lower-case hex digits at p, the first the highest, all
// bytes of a word at once (the log holds one such number a record).
static int hex8(const char *p, uint32_t *out) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);  // the first digit in the low byte
#endif
  const uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  if (w & high) return 0;
  // Below 0x80 no byte carries into the next: each sum says one comparison
  // in its top bit.
  uint64_t digit = (w + ones * (0x80 - '0')) & ~(w + ones * (0x80 - '9' - 1)) & high;
  uint64_t letter = (w + ones * (0x80 - 'a')) & ~(w + ones * (0x80 - 'f' - 1)) & high;
  if ((digit | letter) != high) return 0;
  uint64_t v = (w & ones * 0x0F) + (letter >> 7) * 9;
  // Pairs of nibbles into bytes, then bytes into the number, first first.
  v = ((v & 0x000F000F000F000FULL) << 4) | ((v & 0x0F000F000F000F00ULL) >> 8);
  v = ((v & 0x000000FF000000FFULL) << 8) | ((v >> 16) & 0x000000FF000000FFULL);
  *out = (uint32_t)(((v & 0xFFFF) << 16) | ((v >> 32) & 0xFFFF));
  return 1;
}

int track_parse_log(const char *text, size_t len, track_record_fn fn, void *arg,
                    unsigned long *bad_line) {
  if (len == 0) return 1;
  static const size_t header_len = sizeof TRACK_LOG_HEADER - 1;
  *bad_line = 1;
  if (len < header_len || memcmp(text, TRACK_LOG_HEADER, header_len) != 0) return 0;
  const char *p = text + header_len;
  const char *end = text + len;
  unsigned long lineno = 1;
  while (p < end) {
    ++lineno;
    *bad_line = lineno;
    if (end - p < 19 || p[16] != ' ') return 0;
    uint32_t hi, lo;
    if (!hex8(p, &hi) || !hex8(p + 8, &lo)) return 0;
    uint64_t h = (uint64_t)hi << 32 | lo;
    const char *name = p + 17;
    const char *nl = static_cast<const char *>(memchr(name, '\n', (size_t)(end - name)));
    if (nl == nullptr || nl == name || memchr(name, '\0', (size_t)(nl - name)) != nullptr) return 0;
    if (fn != nullptr) fn(name, (size_t)(nl - name), h, arg);
    p = nl + 1;
  }
  return 1;
}

char *track_format_record(const char *name, uint64_t hash) {
  size_t n = strlen(name);
  char *buf = static_cast<char *>(xmalloc(xsize_add(n, 19)));
  snprintf(buf, 18, "%016" PRIx64 " ", hash);
  memcpy(buf + 17, name, n);
  buf[17 + n] = '\n';
  buf[18 + n] = '\0';
  return buf;
}

int track_stale_p(unsigned long total, unsigned long live) { return (total - live) * 2 > total; }

namespace {

struct compact_entry {
  size_t order;
  uint64_t hash;
};
struct compact_table {
  std::unordered_map<std::string_view, compact_entry> last;
  std::vector<std::string_view> names;
  unsigned long total = 0;
};

void compact_note(const char *name, size_t len, uint64_t hash, void *arg) {
  compact_table *t = static_cast<compact_table *>(arg);
  std::string_view key(name, len);
  ++t->total;
  auto it = t->last.find(key);
  if (it != t->last.end()) {
    it->second.hash = hash;
  } else {
    t->last.emplace(key, compact_entry{t->names.size(), hash});
    t->names.push_back(key);
  }
}

std::string compact_string(const compact_table &t) {
  std::string out = TRACK_LOG_HEADER;
  char hex[18];
  for (std::string_view name : t.names) {
    snprintf(hex, sizeof hex, "%016" PRIx64 " ", t.last.at(name).hash);
    out += hex;
    out += name;
    out += '\n';
  }
  return out;
}

}  // namespace

char *track_compact_text(const char *text, size_t len, size_t *lenp) {
  compact_table t;
  unsigned long bad;
  track_parse_log(text, len, compact_note, &t, &bad);
  std::string out = compact_string(t);
  *lenp = out.size();
  char *r = static_cast<char *>(xmalloc(out.size() + 1));
  memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

void track_reset(void) {
  if (state != nullptr) {
    free(state->text);
    delete state;
    state = nullptr;
  }
  if (started != nullptr) started->clear();
  if (tracked_cmds != nullptr) tracked_cmds->clear();
  track_all = 0;
  track_enabled = 0;
}

// ---------------------------------------------------------------------------
// The file calls. Each change of the log happens while its writer holds an
// exclusive flock on it: an append, the move of a corrupt log, the rewrite
// (a new file renamed over the old one). Readers hold a shared lock while
// they read. A writer that got the lock of a file that was meanwhile
// replaced under the name (rewritten or moved aside) takes the new one.

namespace {

int lock_retrying(int fd, int op) {
  int r;
  do
    r = flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r;
}

// Reads the whole of fd from the start into a heap buffer (*bufp, *lenp);
// 0, or -1 with errno (and no buffer).
int read_all(int fd, char **bufp, size_t *lenp) {
  struct stat st;
  size_t cap = fstat(fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
  char *buf = static_cast<char *>(xmalloc(cap));
  size_t len = 0;
  for (;;) {
    if (len == cap) {
      cap = xsize_mul(cap, 2);
      buf = static_cast<char *>(xrealloc(buf, cap));
    }
    ssize_t n = pread(fd, buf + len, cap - len, (off_t)len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      free(buf);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    len += (size_t)n;
  }
  *bufp = buf;
  *lenp = len;
  return 0;
}

int write_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

// Opens the log for appending (creating it) with an exclusive lock on the
// file that has its name; the descriptor, or -1 with errno set.
int open_locked(struct stat *st) {
  for (int tries = 0; tries < 1000; ++tries) {
    int fd = open(TRACK_LOG_NAME, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat named;
    if (lock_retrying(fd, LOCK_EX) != 0 || fstat(fd, st) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (stat(TRACK_LOG_NAME, &named) == 0 && named.st_dev == st->st_dev &&
        named.st_ino == st->st_ino)
      return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void note_record(const char *name, size_t len, uint64_t hash, void *arg) {
  track_log_state *s = static_cast<track_log_state *>(arg);
  ++s->total;
  s->stale += s->records.set(name, len, hash);
}

// A corrupt log read as empty: moved aside (when this run may write and
// the file is still the one read), so that the records appended from now
// on go to a new, sound log, and reported once.
void set_aside_corrupt(unsigned long bad_line) {
  track_log_state *s = log_state();
  int moved = 0;
  if (writing_p() && s->have_inode) {
    struct stat st;
    int fd = open_locked(&st);
    if (fd >= 0) {
      if (st.st_dev == s->dev && st.st_ino == s->ino &&
          rename(TRACK_LOG_NAME, TRACK_LOG_BAD_NAME) == 0)
        moved = 1;
      close(fd);
    }
  }
  if (moved)
    error(NILF, _("warning: %s is corrupt at line %lu: its records are ignored, and it is kept as %s"),
          TRACK_LOG_NAME, bad_line, TRACK_LOG_BAD_NAME);
  else
    error(NILF, _("warning: %s is corrupt at line %lu: its records are ignored"), TRACK_LOG_NAME,
          bad_line);
}

void track_load(void) {
  track_log_state *s = log_state();
  s->loaded = 1;
  int fd = open(TRACK_LOG_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      error(NILF, _("warning: cannot read %s: %s"), TRACK_LOG_NAME, strerror(errno));
    return;
  }
  // Without the lock (a file system that has none) the log is still read.
  (void)lock_retrying(fd, LOCK_SH);
  struct stat st;
  int ok = read_all(fd, &s->text, &s->text_len) == 0;
  int e = errno;
  if (fstat(fd, &st) == 0) {
    s->have_inode = 1;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  close(fd);
  if (!ok) {
    error(NILF, _("warning: cannot read %s: %s"), TRACK_LOG_NAME, strerror(e));
    return;
  }
  unsigned long bad_line = 0;
  // A record is some 30 bytes: room for the log's records at once.
  s->records.grow(s->text_len / 24);
  if (!track_parse_log(s->text, s->text_len, note_record, s, &bad_line)) {
    // A corrupt log counts as empty: forget what was taken from it.
    s->records = record_table();
    s->total = s->stale = 0;
    set_aside_corrupt(bad_line);
  }
}

// 0, or -1 after reporting the first failure of the run.
int track_append(const char *name, uint64_t hash) {
  track_log_state *s = log_state();
  char *record = track_format_record(name, hash);
  std::string text;
  struct stat st;
  int fd = open_locked(&st);
  int ok = fd >= 0;
  if (ok) {
    if (st.st_size == 0) text = TRACK_LOG_HEADER;
    text += record;
    if (write_all(fd, text.data(), text.size()) != 0) {
      // A record cut short would make the whole log unreadable: take it
      // back.
      int e = errno;
      int r = ftruncate(fd, st.st_size);
      (void)r;
      errno = e;
      ok = 0;
    }
  }
  int e = errno;
  if (fd >= 0) close(fd);
  free(record);
  if (ok) return 0;
  if (!s->write_failed)
    error(NILF, _("warning: cannot record recipes in %s: %s"), TRACK_LOG_NAME, strerror(e));
  s->write_failed = 1;
  return -1;
}

void track_compact(void) {
  struct stat st;
  int fd = open_locked(&st);
  if (fd < 0) return;
  char *text = nullptr;
  size_t len = 0;
  compact_table t;
  unsigned long bad;
  // A log that turned corrupt meanwhile is left as it is: the next run
  // that reads it reports it.
  if (read_all(fd, &text, &len) != 0 || !track_parse_log(text, len, compact_note, &t, &bad) ||
      !track_stale_p(t.total, t.names.size())) {
    free(text);
    close(fd);
    return;
  }
  std::string out = compact_string(t);
  free(text);
  std::string tmp = std::string(TRACK_LOG_NAME) + ".XXXXXX";
  int tfd = mkstemp(tmp.data());
  int ok = tfd >= 0;
  if (ok) {
    ok = fchmod(tfd, st.st_mode & 07777) == 0 && write_all(tfd, out.data(), out.size()) == 0 &&
         fsync(tfd) == 0;
    if (close(tfd) != 0) ok = 0;
    if (ok) ok = rename(tmp.c_str(), TRACK_LOG_NAME) == 0;
    if (!ok) unlink(tmp.c_str());
  }
  // The old log is left whole when the rewrite fails: nothing is lost.
  close(fd);
}

}  // namespace
