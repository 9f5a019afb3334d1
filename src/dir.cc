// The directory cache: each directory is read once, lazily, and only as far
// as the names asked for; entry names live in a hash table per directory.
#include "dir.h"

#include <glob.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ar.h"
#include "hash.h"
#include "misc.h"
#include "strcache.h"

dir_ops dir_os = {::stat, ::lstat, ::readlink, ::opendir, ::readdir, ::closedir};

int open_directories = 0;

// Directory records by name, and the on-disk contents by device and inode.
static hash_table directories;
static hash_table directory_contents_table;

#define DIRECTORY_BUCKETS 199
#define DIRECTORY_CONTENTS_BUCKETS 199
#define DIRFILE_BUCKETS 107

int tund_stat(const char *name, struct stat *st) {
  int r;
  do r = dir_os.stat(name, st);
  while (r == -1 && errno == EINTR);
  return r;
}

int tund_lstat(const char *name, struct stat *st) {
  int r;
  do r = dir_os.lstat(name, st);
  while (r == -1 && errno == EINTR);
  return r;
}

static unsigned long directory_hash_1(const void *key) {
  return string_hash_1(static_cast<const directory *>(key)->name);
}
static unsigned long directory_hash_2(const void *key) {
  return string_hash_2(static_cast<const directory *>(key)->name);
}
static int directory_hash_cmp(const void *x, const void *y) {
  return string_cmp(static_cast<const directory *>(x)->name,
                    static_cast<const directory *>(y)->name);
}

static unsigned long directory_contents_hash_1(const void *key) {
  const directory_contents *dc = static_cast<const directory_contents *>(key);
  return ((unsigned long)dc->dev << 4) ^ (unsigned long)(uint32_t)dc->ino;
}
static unsigned long directory_contents_hash_2(const void *key) {
  const directory_contents *dc = static_cast<const directory_contents *>(key);
  return ((unsigned long)dc->dev << 4) ^ (unsigned long)(uint32_t)~(uint32_t)dc->ino;
}
static int directory_contents_hash_cmp(const void *xv, const void *yv) {
  const directory_contents *x = static_cast<const directory_contents *>(xv);
  const directory_contents *y = static_cast<const directory_contents *>(yv);
  if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
  if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
  return 0;
}

// One per entry of every directory read: the length and the flag share a
// word.
static_assert(sizeof(dirfile) == 2 * sizeof(void *));

static unsigned long dirfile_hash_1(const void *key) {
  return string_hash_1(static_cast<const dirfile *>(key)->name);
}
static unsigned long dirfile_hash_2(const void *key) {
  return string_hash_2(static_cast<const dirfile *>(key)->name);
}
static int dirfile_hash_cmp(const void *xv, const void *yv) {
  const dirfile *x = static_cast<const dirfile *>(xv);
  const dirfile *y = static_cast<const dirfile *>(yv);
  if (x->length != y->length) return x->length < y->length ? -1 : 1;
  return string_cmp(x->name, y->name);
}

// The directories of the last lookups through dir_of: the names asked about
// come from a few directories at a time (a source's own and its RCS and
// SCCS subdirectories), so most lookups end here, with no copy of the
// directory part and no hashing. Replaced round robin.
enum { RECENT_DIRS = 8 };
static directory *recent_dir[RECENT_DIRS];
static size_t recent_len[RECENT_DIRS];
static unsigned int recent_next;

// Names marked impossible so far, in every directory.
static unsigned long impossible_names;

void hash_init_directories(void) {
  // A second initialisation (test fixtures) starts over with an empty cache;
  // the streams of half-read directories are closed, the records left alone.
  if (directory_contents_table.slots != nullptr) {
    for (unsigned long i = 0; i < directory_contents_table.size; ++i) {
      directory_contents *dc =
          static_cast<directory_contents *>(directory_contents_table.slots[i]);
      if (HASH_VACANT(dc) || dc->dirstream == nullptr) continue;
      dir_os.closedir(dc->dirstream);
      dc->dirstream = nullptr;
      --open_directories;
    }
    hash_free(&directory_contents_table, 0);
    hash_free(&directories, 0);
  }
  impossible_names = 0;
  for (unsigned int i = 0; i < RECENT_DIRS; ++i) recent_dir[i] = nullptr;
  hash_init(&directories, DIRECTORY_BUCKETS, directory_hash_1, directory_hash_2,
            directory_hash_cmp);
  hash_init(&directory_contents_table, DIRECTORY_CONTENTS_BUCKETS,
            directory_contents_hash_1, directory_contents_hash_2,
            directory_contents_hash_cmp);
}

TUND_NO_COVERAGE static void dir_free_contents(directory_contents *dc) {
  if (dc->dirstream != nullptr) dir_os.closedir(dc->dirstream);
  if (dc->dirfiles.slots != nullptr) hash_free(&dc->dirfiles, 1);
  free(dc);
}

TUND_NO_COVERAGE void dir_clear_cache(void) {
  if (directories.item_count == 0 && directory_contents_table.item_count == 0) return;
  for (unsigned long i = 0; i < directories.size; ++i) {
    directory *dir = static_cast<directory *>(directories.slots[i]);
    if (HASH_VACANT(dir)) continue;
    // A record made only for impossible names is in no other table.
    if (dir->contents != nullptr &&
        hash_find_item(&directory_contents_table, dir->contents) != dir->contents)
      dir_free_contents(dir->contents);
    free(dir);
  }
  for (unsigned long i = 0; i < directory_contents_table.size; ++i) {
    void *dc = directory_contents_table.slots[i];
    if (!HASH_VACANT(dc)) dir_free_contents(static_cast<directory_contents *>(dc));
  }
  // Tables grown past their first size go back to it.
  if (directories.size == round_up_2(DIRECTORY_BUCKETS) &&
      directory_contents_table.size == round_up_2(DIRECTORY_CONTENTS_BUCKETS)) {
    hash_delete_items(&directories);
    hash_delete_items(&directory_contents_table);
    for (unsigned int i = 0; i < RECENT_DIRS; ++i) recent_dir[i] = nullptr;
  } else {
    hash_free(&directories, 0);
    hash_free(&directory_contents_table, 0);
    hash_init_directories();
  }
  recent_next = 0;
  impossible_names = 0;
  open_directories = 0;
}

static void dirfiles_init(directory_contents *dc) {
  hash_init(&dc->dirfiles, DIRFILE_BUCKETS, dirfile_hash_1, dirfile_hash_2,
            dirfile_hash_cmp);
}

directory *find_directory(const char *name) {
  directory key;
  key.name = name;
  void **slot = hash_find_slot(&directories, &key);
  if (!HASH_VACANT(*slot)) return static_cast<directory *>(*slot);

  directory *dir = static_cast<directory *>(xcalloc(sizeof(directory)));
  dir->name = strcache_add(name);
  dir->contents = nullptr;
  hash_insert_at(&directories, dir, slot);

  struct stat st;
  if (tund_stat(name, &st) != 0) return dir;

  directory_contents dc_key;
  dc_key.dev = st.st_dev;
  dc_key.ino = (uint64_t)st.st_ino;
  void **dc_slot = hash_find_slot(&directory_contents_table, &dc_key);
  if (!HASH_VACANT(*dc_slot)) {
    dir->contents = static_cast<directory_contents *>(*dc_slot);
    return dir;
  }

  directory_contents *dc =
      static_cast<directory_contents *>(xcalloc(sizeof(directory_contents)));
  dc->dev = st.st_dev;
  dc->ino = (uint64_t)st.st_ino;
  hash_insert_at(&directory_contents_table, dc, dc_slot);
  dir->contents = dc;

  DIR *d;
  do {
    errno = 0;
    d = dir_os.opendir(name);
  } while (d == nullptr && errno == EINTR);
  // A directory that cannot be opened keeps a null slot array: it is empty
  // for the rest of the run.
  if (d == nullptr) return dir;

  dc->dirstream = d;
  dirfiles_init(dc);
  ++open_directories;
  // Keep the number of half-read streams bounded: the newest one is read
  // through (and closed) at once.
  if (open_directories >= DIR_MAX_OPEN_STREAMS) dir_contents_file_exists_p(dc, nullptr);
  return dir;
}

// Records name (len bytes) in the directory's entries as a real entry or an
// impossible one; an entry already there keeps its record and takes that kind.
static dirfile *dirfiles_note(directory_contents *dc, const char *name, size_t len,
                              int impossible) {
  dirfile key;
  key.name = strcache_add_len(name, len);
  key.length = len;
  key.impossible = impossible;
  void **slot = hash_find_slot(&dc->dirfiles, &key);
  dirfile *df = static_cast<dirfile *>(*slot);
  if (HASH_VACANT(df)) {
    df = static_cast<dirfile *>(xmalloc(sizeof(dirfile)));
    *df = key;
    hash_insert_at(&dc->dirfiles, df, slot);
  } else {
    df->impossible = impossible;
  }
  return df;
}

int dir_contents_file_exists_p(directory_contents *dc, const char *filename) {
  if (dc == nullptr || dc->dirfiles.slots == nullptr) return 0;

  size_t len = 0;
  if (filename != nullptr) {
    if (*filename == '\0') return 1;
    len = strlen(filename);
    dirfile key;
    key.name = filename;
    key.length = len;
    dirfile *df = static_cast<dirfile *>(hash_find_item(&dc->dirfiles, &key));
    if (df != nullptr) return !df->impossible;
  }

  if (dc->dirstream == nullptr) return 0;

  for (;;) {
    struct dirent *ent;
    do {
      errno = 0;
      ent = dir_os.readdir(dc->dirstream);
    } while (ent == nullptr && errno == EINTR);
    if (ent == nullptr) break;

    size_t elen = strlen(ent->d_name);
    // An entry of an equal name recorded impossible turns into a real one.
    dirfile *df = dirfiles_note(dc, ent->d_name, elen, 0);
    if (filename != nullptr && elen == len && memcmp(filename, df->name, len) == 0)
      return 1;
  }

  if (errno != 0) fatal(NILF, "INTERNAL: readdir: %s", strerror(errno));

  dir_os.closedir(dc->dirstream);
  dc->dirstream = nullptr;
  --open_directories;
  return 0;
}

int dir_file_exists_p(const char *dirname, const char *filename) {
  return dir_contents_file_exists_p(find_directory(dirname)->contents, filename);
}

// The directory record of name's directory (".", "/" or the text before
// the last slash); *entry is the part after it.
static directory *dir_of(const char *name, const char **entry) {
  const char *slash = strrchr(name, '/');
  const char *dirname;
  size_t len;
  if (slash == nullptr) {
    *entry = name;
    dirname = ".";
    len = 1;
  } else {
    *entry = slash + 1;
    dirname = slash == name ? "/" : name;
    len = slash == name ? 1 : (size_t)(slash - name);
  }
  for (unsigned int i = 0; i < RECENT_DIRS; ++i)
    if (recent_dir[i] != nullptr && recent_len[i] == len &&
        memcmp(recent_dir[i]->name, dirname, len) == 0)
      return recent_dir[i];

  char buf[256];
  char *heap = nullptr;
  char *copy = len < sizeof buf ? buf : (heap = static_cast<char *>(xmalloc(len + 1)));
  memcpy(copy, dirname, len);
  copy[len] = '\0';
  directory *dir = find_directory(copy);
  free(heap);
  recent_dir[recent_next] = dir;
  recent_len[recent_next] = len;
  recent_next = (recent_next + 1) % RECENT_DIRS;
  return dir;
}

int file_exists_p(const char *name) {
  if (ar_name(name)) return ar_member_date(name) != (time_t)-1;
  const char *entry;
  directory *dir = dir_of(name, &entry);
  return dir_contents_file_exists_p(dir->contents, entry);
}

void file_impossible(const char *filename) {
  const char *entry;
  directory *dir = dir_of(filename, &entry);

  if (dir->contents == nullptr)
    // A directory that could not be stat'ed still remembers impossible
    // names; its contents record stays out of the device/inode table.
    dir->contents = static_cast<directory_contents *>(xcalloc(sizeof(directory_contents)));
  directory_contents *dc = dir->contents;
  if (dc->dirfiles.slots == nullptr) dirfiles_init(dc);

  dirfiles_note(dc, entry, strlen(entry), 1);
  ++impossible_names;
}

int file_impossible_p(const char *filename) {
  const char *entry;
  // The directory is still looked up (and read on demand later): whether a
  // query made it known shows in the data base dump.
  directory *dir = dir_of(filename, &entry);

  // Until some name is marked impossible no entry can be.
  directory_contents *dc = dir->contents;
  if (impossible_names == 0 || dc == nullptr || dc->dirfiles.slots == nullptr) return 0;
  dirfile key;
  key.name = entry;
  key.length = strlen(entry);
  dirfile *df = static_cast<dirfile *>(hash_find_item(&dc->dirfiles, &key));
  return df != nullptr && df->impossible;
}

const char *dir_name(const char *dir) { return find_directory(dir)->name; }

void print_dir_data_base(void) {
  unsigned int files = 0, impossible = 0;

  puts(_("\n# Directories\n"));
  for (unsigned long i = 0; i < directories.size; ++i) {
    directory *dir = static_cast<directory *>(directories.slots[i]);
    if (HASH_VACANT(dir)) continue;
    directory_contents *dc = dir->contents;
    if (dc == nullptr) {
      printf(_("# %s: could not be stat'd.\n"), dir->name);
      continue;
    }
    if (dc->dirfiles.slots == nullptr) {
      printf(_("# %s (device %ld, inode %ld): could not be opened.\n"), dir->name,
             (long)dc->dev, (long)(uint32_t)dc->ino);
      continue;
    }
    unsigned int f = 0, im = 0;
    for (unsigned long j = 0; j < dc->dirfiles.size; ++j) {
      dirfile *df = static_cast<dirfile *>(dc->dirfiles.slots[j]);
      if (HASH_VACANT(df)) continue;
      if (df->impossible)
        ++im;
      else
        ++f;
    }
    printf(_("# %s (device %ld, inode %ld): "), dir->name, (long)dc->dev,
           (long)(uint32_t)dc->ino);
    if (f == 0)
      fputs(_("No"), stdout);
    else
      printf("%u", f);
    fputs(_(" files, "), stdout);
    if (im == 0)
      fputs(_("no"), stdout);
    else
      printf("%u", im);
    fputs(_(" impossibilities"), stdout);
    if (dc->dirstream == nullptr)
      puts(".");
    else
      puts(_(" so far."));
    files += f;
    impossible += im;
  }

  fputs("\n# ", stdout);
  if (files == 0)
    fputs(_("No"), stdout);
  else
    printf("%u", files);
  fputs(_(" files, "), stdout);
  if (impossible == 0)
    fputs(_("no"), stdout);
  else
    printf("%u", impossible);
  printf(_(" impossibilities in %lu directories.\n"), directories.item_count);
}

// The glob hooks walk the slots of a directory read to its end.
struct dirstream {
  directory_contents *contents;
  unsigned long slot;
};

void *open_dirstream(const char *directory_name) {
  directory *dir = find_directory(directory_name);
  if (dir->contents == nullptr || dir->contents->dirfiles.slots == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  dir_contents_file_exists_p(dir->contents, nullptr);
  dirstream *ds = static_cast<dirstream *>(xmalloc(sizeof(dirstream)));
  ds->contents = dir->contents;
  ds->slot = 0;
  return ds;
}

struct dirent *read_dirstream(void *stream) {
  static struct dirent *buf;
  static size_t bufsz;
  dirstream *ds = static_cast<dirstream *>(stream);
  hash_table *t = &ds->contents->dirfiles;

  while (ds->slot < t->size) {
    dirfile *df = static_cast<dirfile *>(t->slots[ds->slot++]);
    if (HASH_VACANT(df) || df->impossible) continue;
    size_t need = offsetof(struct dirent, d_name) + (size_t)df->length + 24;
    if (need < sizeof(struct dirent)) need = sizeof(struct dirent);
    if (bufsz < need) {
      size_t sz = bufsz ? bufsz : sizeof(struct dirent);
      while (sz < need) sz = xsize_mul(sz, 2);
      buf = static_cast<struct dirent *>(xrealloc(buf, sz));
      bufsz = sz;
    }
    memset(buf, 0, offsetof(struct dirent, d_name));
    // Only the name is meaningful; glob stats the entry when it needs more.
    buf->d_type = DT_UNKNOWN;
    buf->d_ino = 1;
    memcpy(buf->d_name, df->name, (size_t)df->length + 1);
    return buf;
  }
  return nullptr;
}

void ansi_free(void *stream) { free(stream); }

static int glob_stat(const char *name, struct stat *st) { return tund_stat(name, st); }
static int glob_lstat(const char *name, struct stat *st) { return tund_lstat(name, st); }
static void *glob_opendir(const char *name) { return open_dirstream(name); }
static struct dirent *glob_readdir(void *stream) { return read_dirstream(stream); }

void dir_setup_glob(void *glp) {
  glob_t *gl = static_cast<glob_t *>(glp);
  gl->gl_opendir = glob_opendir;
  gl->gl_readdir = glob_readdir;
  gl->gl_closedir = ansi_free;
  gl->gl_stat = glob_stat;
  // The C library's glob calls the lstat hook for patterns without
  // wildcards, so it must be set too.
  gl->gl_lstat = glob_lstat;
}

// ---------------------------------------------------------------------------
// The time prefetch (dir.h).

namespace {
// 16 bytes a slot, at most seven eighths full: for 100,000 names the table
// is 2 MB, held until the walk has taken every answer.
struct prefetch_entry {
  const char *name;        // cached; the key, by address; null: empty slot
  uint64_t answer;         // PREFETCH_* flags, an errno or a packed time
};
struct prefetch_run {
  prefetch_entry *entries;
  size_t count;
  std::atomic<size_t> next;
};
}  // namespace

// Open addressing on the name's address, linear probes; null while no
// prefetch is held. size is a power of two.
static prefetch_entry *prefetch_entries;
static size_t prefetch_size;
static size_t prefetch_left;  // not taken yet

static size_t prefetch_slot(const char *name) {
  uint64_t h = (uint64_t)(uintptr_t)name * 0x9E3779B97F4A7C15ULL;
  return (size_t)(h >> 32) & (prefetch_size - 1);
}

// Names stated per claim: few enough to share the work out evenly, enough
// that the workers rarely touch the shared counter.
#define PREFETCH_CHUNK 64
// Fewer names are stated by the walk itself; one worker per this many. A
// stat costs 1 to 3 microseconds, a thread about 50 to start.
#define PREFETCH_THRESHOLD 2000
#define PREFETCH_PER_WORKER 2000

// The answer: a time of seconds 0 to 2^31 - 1 packed as seconds << 30 |
// nanoseconds; or an errno with PREFETCH_FAILED; or PREFETCH_UNUSABLE for
// a time outside that range, which the walk asks the system for again.
#define PREFETCH_TAKEN ((uint64_t)1 << 63)
#define PREFETCH_FAILED ((uint64_t)1 << 62)
#define PREFETCH_UNUSABLE ((uint64_t)1 << 61)

static void *prefetch_worker(void *arg) {
  prefetch_run *run = static_cast<prefetch_run *>(arg);
  for (;;) {
    size_t i = run->next.fetch_add(PREFETCH_CHUNK, std::memory_order_relaxed);
    if (i >= run->count) return nullptr;
    size_t end = i + PREFETCH_CHUNK < run->count ? i + PREFETCH_CHUNK : run->count;
    for (; i < end; ++i) {
      prefetch_entry *e = &run->entries[i];
      if (e->name == nullptr) continue;
      struct stat st;
      int r;
      do r = stat(e->name, &st);
      while (r != 0 && errno == EINTR);
      if (r != 0)
        e->answer = PREFETCH_FAILED | static_cast<uint32_t>(errno);
      else if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > INT32_MAX ||
               st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000)
        e->answer = PREFETCH_UNUSABLE;
      else
        e->answer = (static_cast<uint64_t>(st.st_mtim.tv_sec) << 30) |
                    static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
  }
}

size_t dir_prefetch_threshold(void) { return PREFETCH_THRESHOLD; }

void dir_prefetch_times(const char *const *names, size_t count) {
  dir_prefetch_drop();
  if (dir_os.stat != static_cast<int (*)(const char *, struct stat *)>(::stat)) return;
  unsigned int workers = workers_for(count, PREFETCH_THRESHOLD, PREFETCH_PER_WORKER);
  if (workers == 0) return;
  size_t size = 16;
  while (size / 8 * 7 < count) size *= 2;
  prefetch_size = size;
  prefetch_entries = static_cast<prefetch_entry *>(xcalloc(xsize_mul(size, sizeof(prefetch_entry))));
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    size_t i = prefetch_slot(names[k]);
    while (prefetch_entries[i].name != nullptr && prefetch_entries[i].name != names[k])
      i = (i + 1) & (size - 1);
    if (prefetch_entries[i].name != nullptr) continue;
    prefetch_entries[i].name = names[k];
    ++n;
  }
  prefetch_run run;
  run.entries = prefetch_entries;
  run.count = size;
  run.next.store(0, std::memory_order_relaxed);
  workers_on_quiesce(dir_prefetch_drop);
  worker_group group;
  workers_start(&group, workers, prefetch_worker, &run);
  if (group.count == 0) {
    dir_prefetch_drop();
    return;
  }
  // This thread takes its share too.
  prefetch_worker(&run);
  workers_join(&group);
  prefetch_left = n;
}

int dir_prefetched_time(const char *name, struct timespec *mtime) {
  if (prefetch_entries == nullptr) return 0;
  size_t i = prefetch_slot(name);
  while (prefetch_entries[i].name != name) {
    if (prefetch_entries[i].name == nullptr) return 0;
    i = (i + 1) & (prefetch_size - 1);
  }
  prefetch_entry *e = &prefetch_entries[i];
  uint64_t answer = e->answer;
  if (answer & PREFETCH_TAKEN) return 0;
  e->answer = PREFETCH_TAKEN;
  // Every answer taken: the table has served.
  if (--prefetch_left == 0) dir_prefetch_drop();
  if (answer & PREFETCH_UNUSABLE) return 0;
  if (answer & PREFETCH_FAILED) {
    errno = static_cast<int>(answer & 0xFFFFFFFFu);
    return -1;
  }
  mtime->tv_sec = static_cast<time_t>(answer >> 30);
  mtime->tv_nsec = static_cast<long>(answer & ((1u << 30) - 1));
  return 1;
}

void dir_prefetch_drop(void) {
  free(prefetch_entries);
  prefetch_entries = nullptr;
  prefetch_size = prefetch_left = 0;
}
