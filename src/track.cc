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
#include "main.h"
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

// The log as read: its text (the record names point into it), the last
// hash of each name, and how many records it had.
struct track_log_state {
  int loaded;
  std::string text;
  std::unordered_map<std::string_view, uint64_t> records;
  unsigned long total;     // records read and appended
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
}

int track_p(const file *f) {
  if (!track_enabled || f->cmds == nullptr || f->double_colon != nullptr) return 0;
  if (track_all || f->track_recipe) return 1;
  if (tracked_cmds != nullptr)
    for (const commands *c : *tracked_cmds)
      if (c == f->cmds) return 1;
  return 0;
}

uint64_t track_recipe_hash(file *f) {
  chop_commands(f->cmds);
  initialize_file_variables(f, 0);
  set_file_variables(f);
  variable_set *set = f->variables->set;
  const variable *caret = lookup_variable_in_set("^", 1, set);
  define_variable_in_set("?", 1, caret != nullptr ? caret->value : "", origin_automatic, 0, set,
                         NILF);
  std::string text;
  for (unsigned int i = 0; i < f->cmds->line_count; ++i) {
    char *line = expand_command_line(f, i);
    text += line;
    text += '\n';
    free(line);
  }
  return hash_xxh64(text.data(), text.size(), 0);
}

int recipe_changed_p(file *f) {
  if (!track_p(f)) return 0;
  track_log_state *s = log_state();
  if (!s->loaded) track_load();
  auto it = s->records.find(std::string_view(f->name));
  if (it == s->records.end()) return 0;
  uint64_t h = track_recipe_hash(f);
  if (h == it->second) return 0;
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
  s->records[std::string_view(f->name)] = h;
  ++s->total;
  ++s->appended;
}

void track_finish(void) {
  track_log_state *s = state;
  if (s == nullptr || s->appended == 0 || !writing_p()) return;
  // What this run knows of the log says whether it may be worth reading
  // again; a log never read is read under the lock to tell.
  if (s->loaded && !track_stale_p(s->total, s->records.size())) return;
  track_compact();
}

// ---------------------------------------------------------------------------
// The log format: the header line, then one record a line, the hash in 16
// lower-case hex digits, a space and the target's name.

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
    const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    if (nl == nullptr) return 0;
    if (nl - p < 18 || p[16] != ' ') return 0;
    uint64_t h = 0;
    for (int i = 0; i < 16; ++i) {
      char c = p[i];
      unsigned int v;
      if (c >= '0' && c <= '9')
        v = (unsigned int)(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = (unsigned int)(c - 'a' + 10);
      else
        return 0;
      h = (h << 4) | v;
    }
    const char *name = p + 17;
    size_t name_len = (size_t)(nl - name);
    if (memchr(name, '\0', name_len) != nullptr) return 0;
    if (fn != nullptr) fn(name, name_len, h, arg);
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

// Reads the whole of fd from the start into *out; 0, or -1 with errno.
int read_all(int fd, std::string *out) {
  out->clear();
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    out->append(buf, (size_t)n);
    off += n;
  }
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
  s->records[std::string_view(name, len)] = hash;
  ++s->total;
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
  int ok = read_all(fd, &s->text) == 0;
  int e = errno;
  if (fstat(fd, &st) == 0) {
    s->have_inode = 1;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  close(fd);
  if (!ok) {
    s->text.clear();
    error(NILF, _("warning: cannot read %s: %s"), TRACK_LOG_NAME, strerror(e));
    return;
  }
  unsigned long bad_line = 0;
  if (!track_parse_log(s->text.data(), s->text.size(), note_record, s, &bad_line)) {
    s->records.clear();
    s->total = 0;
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
  std::string text;
  compact_table t;
  unsigned long bad;
  // A log that turned corrupt meanwhile is left as it is: the next run
  // that reads it reports it.
  if (read_all(fd, &text) != 0 || !track_parse_log(text.data(), text.size(), compact_note, &t, &bad) ||
      !track_stale_p(t.total, t.names.size())) {
    close(fd);
    return;
  }
  std::string out = compact_string(t);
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
