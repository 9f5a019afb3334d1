// Shared set-up of the fuzz targets: the global tables and built-in
// definitions a rule file sees, recovery from fatal errors (which end a
// normal run but here jump back so the next input can be tried), and the
// reset that gives every input the state the first one had, so that any
// failure repeats with that input alone.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "commands.h"
#include "default.h"
#include "dir.h"
#include "expand.h"
#include "file.h"
#include "function.h"
#include "hash.h"
#include "job.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "rule.h"
#include "variable.h"
#include "vpath.h"

// ---------------------------------------------------------------------------
// Input helpers.

// A scratch file the target rewrites for every input, named in name: one in
// memory when the system has them (no disk traffic), else one in /tmp.
inline int fuzz_scratch_file(char *name, size_t size) {
  int fd = memfd_create("tund-fuzz", 0);
  if (fd >= 0) {
    snprintf(name, size, "/proc/self/fd/%d", fd);
    return fd;
  }
  snprintf(name, size, "/tmp/tund-fuzz.XXXXXX");
  fd = mkstemp(name);
  if (fd < 0) abort();
  return fd;
}

// The name of a scratch file holding exactly the fuzzer's bytes (the same
// file for every input of the process).
inline const char *fuzz_scratch_with(const uint8_t *data, size_t size) {
  static char name[64];
  static int fd = -1;
  if (fd < 0) fd = fuzz_scratch_file(name, sizeof name);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
  return name;
}

// A NUL-terminated private copy of the fuzzer's bytes.
inline char *fuzz_text(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  return text;
}

// ---------------------------------------------------------------------------
// The disk the targets see through the file-system seam: a sorted list of
// the names that exist (a directory exists when a name lies in it), the
// same for every input unless the target says otherwise, so that no input
// depends on the machine's files or walks them (rule files are still read
// with open, for include and the rule-file targets).
inline std::vector<std::string> &fuzz_disk_files(void) {
  static std::vector<std::string> files;
  return files;
}

inline std::string fuzz_disk_normal(const char *path) {
  std::string p = path;
  while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.erase(0, 2);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = ".";
  return p;
}

inline bool fuzz_disk_is_dir(const std::string &p) {
  if (p == "." || p == "/") return true;
  std::string prefix = p + "/";
  auto it = std::lower_bound(fuzz_disk_files().begin(), fuzz_disk_files().end(), prefix);
  return it != fuzz_disk_files().end() && it->compare(0, prefix.size(), prefix) == 0;
}

inline int fuzz_disk_stat(const char *path, struct stat *st) {
  std::string p = fuzz_disk_normal(path);
  memset(st, 0, sizeof *st);
  st->st_dev = 1;
  st->st_mtim.tv_sec = 1000000000;
  if (fuzz_disk_is_dir(p)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_ino = std::hash<std::string>()(p) | 1;
    return 0;
  }
  if (std::binary_search(fuzz_disk_files().begin(), fuzz_disk_files().end(), p)) {
    st->st_mode = S_IFREG | 0644;
    st->st_ino = std::hash<std::string>()(p) | 1;
    return 0;
  }
  errno = ENOENT;
  return -1;
}

inline ssize_t fuzz_disk_readlink(const char *path, char *buf, size_t len) {
  errno = EINVAL;
  return -1;
}

struct fuzz_disk_dir {
  std::vector<std::string> names;
  size_t next;
  struct dirent ent;
};

inline DIR *fuzz_disk_opendir(const char *path) {
  std::string p = fuzz_disk_normal(path);
  if (!fuzz_disk_is_dir(p)) {
    errno = ENOENT;
    return nullptr;
  }
  fuzz_disk_dir *d = new fuzz_disk_dir;
  d->next = 0;
  d->names = {".", ".."};
  std::string prefix = p == "." ? "" : p == "/" ? "/" : p + "/";
  for (const std::string &f : fuzz_disk_files()) {
    if (f.compare(0, prefix.size(), prefix) != 0 || f.size() == prefix.size()) continue;
    if (prefix.empty() && f[0] == '/') continue;
    std::string rest = f.substr(prefix.size());
    rest = rest.substr(0, rest.find('/'));
    if (d->names.back() != rest) d->names.push_back(rest);
  }
  return reinterpret_cast<DIR *>(d);
}

inline struct dirent *fuzz_disk_readdir(DIR *dir) {
  fuzz_disk_dir *d = reinterpret_cast<fuzz_disk_dir *>(dir);
  if (d->next == d->names.size()) return nullptr;
  const std::string &n = d->names[d->next++];
  memset(&d->ent, 0, sizeof d->ent);
  d->ent.d_ino = 1;
  snprintf(d->ent.d_name, sizeof d->ent.d_name, "%s", n.c_str());
  return &d->ent;
}

inline int fuzz_disk_closedir(DIR *dir) {
  delete reinterpret_cast<fuzz_disk_dir *>(dir);
  return 0;
}

// Makes the disk hold exactly names (their directories too).
inline void fuzz_disk_holds(const std::vector<std::string> &names) {
  fuzz_disk_files().clear();
  for (const std::string &n : names) {
    std::string p = fuzz_disk_normal(n.c_str());
    if (p != "." && p != "/") fuzz_disk_files().push_back(p);
  }
  std::sort(fuzz_disk_files().begin(), fuzz_disk_files().end());
  fuzz_disk_files().erase(std::unique(fuzz_disk_files().begin(), fuzz_disk_files().end()), fuzz_disk_files().end());
}

// The disk of the rule-text targets: a few sources, headers and a
// subdirectory, for wildcards, search paths and existence tests.
inline void fuzz_disk_default(void) {
  fuzz_disk_holds({"a.c", "b.c", "main.c", "a.h", "lib.a", "tundfile", "sub/x.c", "sub/y.h",
                   "src/a.c", "RCS/a.c,v", "dir/"});
}

inline void fuzz_use_disk(void) {
  dir_os.stat = fuzz_disk_stat;
  dir_os.lstat = fuzz_disk_stat;
  dir_os.readlink = fuzz_disk_readlink;
  dir_os.opendir = fuzz_disk_opendir;
  dir_os.readdir = fuzz_disk_readdir;
  dir_os.closedir = fuzz_disk_closedir;
}

// ---------------------------------------------------------------------------
// The state after set-up, kept to return to before every input.

struct fuzz_saved_file {
  file *f;                  // the record itself: records are never freed
  file copy;                // its fields
  std::vector<dep> deps;    // its prerequisites, in order
};

struct fuzz_snapshot {
  variable_snapshot *variables;
  hash_table files;                      // counters; slots, tags and hashes copied
  std::vector<void *> file_slots;
  std::vector<unsigned char> file_tags;
  std::vector<unsigned int> file_hashes;
  std::vector<fuzz_saved_file> saved_files;
  std::vector<const file *> pristine;    // the records above, sorted
  std::vector<unsigned long> occupied;   // the slots holding them
  size_t commands_mark;
  conditionals *toplevel;
  file *suffixes;
  int second_expansion, all_secondary, posix_pedantic, any_precious;
  unsigned int max_targets, max_deps, max_dep_length, max_suffix;
};

inline fuzz_snapshot &fuzz_saved(void) {
  static fuzz_snapshot s;
  return s;
}

inline void fuzz_take_snapshot(void) {
  fuzz_snapshot &s = fuzz_saved();
  // Set-up defines no pattern rules, switches or goals: every input starts
  // with none of them.
  if (pattern_rules != nullptr || goals != nullptr || read_tundfiles != nullptr) abort();
  s.variables = save_variables();
  s.files = files;
  s.file_slots.assign(files.slots, files.slots + files.size);
  s.file_tags.assign(files.tags, files.tags + files.size);
  s.file_hashes.assign(files.hashes, files.hashes + files.size);
  for (unsigned long i = 0; i < files.size; ++i) {
    if (HASH_VACANT(files.slots[i])) continue;
    s.occupied.push_back(i);
    file *f = static_cast<file *>(files.slots[i]);
    if (f->dc_next != nullptr || f->variables != nullptr || f->pattern_variables != nullptr ||
        f->also_built != nullptr || (f->cmds != nullptr && f->cmds->lines != nullptr))
      abort();
    fuzz_saved_file sf;
    sf.f = f;
    sf.copy = *f;
    for (dep *d = f->deps; d != nullptr; d = d->next) {
      if (d->needs_second_expansion) abort();
      sf.deps.push_back(*d);
    }
    s.saved_files.push_back(sf);
    s.pristine.push_back(f);
  }
  std::sort(s.pristine.begin(), s.pristine.end());
  s.commands_mark = commands_made();
  s.toplevel = current_conditionals;
  s.suffixes = suffix_file;
  s.second_expansion = second_expansion;
  s.all_secondary = all_secondary;
  s.posix_pedantic = posix_pedantic;
  s.any_precious = any_precious;
  s.max_targets = max_pattern_targets;
  s.max_deps = max_pattern_deps;
  s.max_dep_length = max_pattern_dep_length;
  s.max_suffix = maxsuffix;
  static_assert(sizeof(file) % 8 == 0);
}

// Releases a record the input made, with everything only it owns.
TUND_NO_COVERAGE inline void fuzz_free_file(file *f) {
  free_dep_chain(f->deps);
  free_dep_chain(f->also_built);
  if (f->variables != nullptr) free_variable_set(f->variables);
  if (f->pattern_variables != nullptr) free_variable_set(f->pattern_variables);
  free(f);
}

TUND_NO_COVERAGE inline bool fuzz_deps_unchanged(const dep *d, const std::vector<dep> &saved) {
  for (const dep &s : saved) {
    if (d == nullptr || d->name != s.name || d->stem != s.stem || d->file != s.file ||
        d->outcome != s.outcome || d->order_only != s.order_only ||
        d->static_pattern != s.static_pattern ||
        d->needs_second_expansion != s.needs_second_expansion || d->optional != s.optional)
      return false;
    d = d->next;
  }
  return d == nullptr;
}

// Equality of two whole records (trivial types, sizes a multiple of 8)
// without memcmp, whose calls the fuzzer would take for comparisons worth
// learning from.
__attribute__((no_sanitize("coverage", "address", "undefined"))) inline bool fuzz_same_bytes(
    const void *a, const void *b, size_t n) {
  uint64_t diff = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, static_cast<const char *>(a) + i, 8);
    memcpy(&y, static_cast<const char *>(b) + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

TUND_NO_COVERAGE inline void fuzz_restore_files(void) {
  fuzz_snapshot &s = fuzz_saved();
  // When the saved records fill their slots and nothing else is in the
  // table, only their contents need a look.
  bool same_slots = files.size == s.files.size && files.item_count == s.files.item_count &&
                    files.empty_slots == s.files.empty_slots;
  const unsigned long *occupied = s.occupied.data();
  void *const *saved_slots = s.file_slots.data();
  size_t noccupied = s.occupied.size();
  for (size_t k = 0; k < noccupied && same_slots; ++k)
    same_slots = files.slots[occupied[k]] == saved_slots[occupied[k]];
  if (same_slots) {
    for (size_t k = 0; k < noccupied; ++k) {
      file *f = static_cast<file *>(files.slots[occupied[k]]);
      for (file *extra = f->dc_next; extra != nullptr;) {
        file *next = extra->dc_next;
        fuzz_free_file(extra);
        extra = next;
      }
    }
  } else {
    // The records the input made go, with the entries it added to the
    // double-colon chains of the saved ones.
    for (unsigned long i = 0; i < files.size; ++i) {
      if (HASH_VACANT(files.slots[i])) continue;
      file *f = static_cast<file *>(files.slots[i]);
      file *extra = f->dc_next;
      bool saved = (i < s.file_slots.size() && f == s.file_slots[i]) ||
                   std::binary_search(s.pristine.begin(), s.pristine.end(), f);
      if (!saved) fuzz_free_file(f);
      while (extra != nullptr) {
        file *next = extra->dc_next;
        fuzz_free_file(extra);
        extra = next;
      }
    }
    // The saved records in their saved slots.
    if (files.size != s.files.size) {
      free(files.slots);
      free(files.tags);
      free(files.hashes);
      files.slots = static_cast<void **>(xmalloc(s.file_slots.size() * sizeof(void *)));
      files.tags = static_cast<unsigned char *>(xmalloc(s.file_tags.size()));
      files.hashes =
          static_cast<unsigned int *>(xmalloc(s.file_hashes.size() * sizeof(unsigned int)));
    }
    memcpy(files.slots, s.file_slots.data(), s.file_slots.size() * sizeof(void *));
    memcpy(files.tags, s.file_tags.data(), s.file_tags.size());
    memcpy(files.hashes, s.file_hashes.data(), s.file_hashes.size() * sizeof(unsigned int));
  }
  files.size = s.files.size;
  files.load_limit = s.files.load_limit;
  files.item_count = s.files.item_count;
  files.empty_slots = s.files.empty_slots;
  files.collisions = s.files.collisions;
  files.lookups = s.files.lookups;
  files.rehashes = s.files.rehashes;
  files.last_slot = nullptr;
  for (fuzz_saved_file &sf : s.saved_files) {
    file *f = sf.f;
    if (fuzz_same_bytes(f, &sf.copy, sizeof(file)) && fuzz_deps_unchanged(f->deps, sf.deps) &&
        (sf.copy.cmds == nullptr || sf.copy.cmds->lines == nullptr))
      continue;
    dep *deps = f->deps;
    dep *tail = sf.copy.deps_tail;
    if (!fuzz_deps_unchanged(deps, sf.deps)) {
      free_dep_chain(deps);
      deps = nullptr;
      dep **link = &deps;
      tail = nullptr;
      for (const dep &d : sf.deps) {
        dep *c = alloc_dep();
        *c = d;
        c->next = nullptr;
        *link = tail = c;
        link = &c->next;
      }
      if (sf.copy.deps_tail == nullptr) tail = nullptr;
    }
    free_dep_chain(f->also_built);
    if (f->variables != nullptr) free_variable_set(f->variables);
    if (f->pattern_variables != nullptr) free_variable_set(f->pattern_variables);
    // A built-in recipe is split again by whoever needs its lines.
    if (sf.copy.cmds != nullptr) unchop_commands(sf.copy.cmds);
    *f = sf.copy;
    f->deps = deps;
    f->deps_tail = tail;
  }
  suffix_file = s.suffixes;
  second_expansion = s.second_expansion;
  all_secondary = s.all_secondary;
  posix_pedantic = s.posix_pedantic;
  any_precious = s.any_precious;
  snapped_deps = 0;
  // Lookups remembered by number of changes must look again.
  ++files_changes;
  ++file_variables_gen;
}

TUND_NO_COVERAGE inline void fuzz_restore(void) {
  fuzz_snapshot &s = fuzz_saved();
  fuzz_fatal_jump = nullptr;
  reading_file = nullptr;
  expanding_var = &reading_file;
  abandon_function_calls();
  // The top-level conditional record, with no level open.
  current_conditionals = s.toplevel;
  restore_conditionals(s.toplevel);
  s.toplevel->depth = 0;
  s.toplevel->capacity = 0;

  while (pattern_rules != nullptr) freerule(pattern_rules, nullptr);
  last_pattern_rule = nullptr;
  num_pattern_rules = 0;
  max_pattern_targets = s.max_targets;
  max_pattern_deps = s.max_deps;
  max_pattern_dep_length = s.max_dep_length;
  maxsuffix = s.max_suffix;

  fuzz_restore_files();
  free_commands_since(s.commands_mark);
  while (read_tundfiles != nullptr) {
    dep *next = read_tundfiles->next;
    free_dep(read_tundfiles);
    read_tundfiles = next;
  }
  forget_read_mtimes();
  restore_variables(s.variables);
  reset_switches();
  vpath_clear_lists();
  dir_clear_cache();
  one_shell = 0;
  not_parallel = 0;
}

inline void fuzz_init(void) {
  connect_modules();
  program = "tund";
  // A rule file that includes itself nests as deep as descriptors last: a
  // low limit keeps such an input fast, as it is under a usual limit.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur > 256) {
    nofile.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  initialize_global_hash_tables();
  fuzz_disk_default();
  fuzz_use_disk();
}

// The built-in definitions, as start-up makes them (under the switches the
// target's set-up chose).
inline void fuzz_define_builtins(void) {
  set_default_suffixes();
  install_default_suffix_rules();
  define_automatic_variables();
  define_default_variables();
}

// The whole state as text: the data-base dump (without its times and the
// string cache) and the switches and settings the dump leaves out. With
// TUND_FUZZ_CHECK_RESET set in the environment, every reset is checked
// against the state after set-up.
inline std::string fuzz_state_text(void) {
  fflush(stdout);
  int saved_out = dup(1);
  char name[64];
  int fd = fuzz_scratch_file(name, sizeof name);
  dup2(fd, 1);
  print_variable_data_base();
  print_dir_data_base();
  print_rule_data_base();
  print_file_data_base();
  print_vpath_data_base();
  int *flags[] = {&opts.always_tund_set, &opts.always_tund_flag, &opts.debug_flag,
                  &opts.env_overrides, &opts.print_usage_flag, &opts.ignore_errors_flag,
                  &opts.keep_going_flag, &opts.check_symlink_flag, &opts.just_print_flag,
                  &opts.print_data_base_flag, &opts.question_flag, &opts.no_builtin_rules_flag,
                  &opts.no_builtin_variables_flag, &opts.silent_flag, &opts.touch_flag,
                  &opts.print_version_flag, &opts.print_directory_flag,
                  &opts.inhibit_print_directory_flag, &opts.warn_undefined_variables_flag,
                  &opts.db_level, &one_shell, &not_parallel, &second_expansion, &posix_pedantic,
                  &all_secondary, &any_precious, &snapped_deps, &export_all_variables,
                  &open_directories};
  printf("\n# settings");
  for (int *f : flags) printf(" %d", *f);
  printf(" %u %g %d\n", opts.job_slots, opts.max_load_average, (int)cmd_prefix);
  string_list *lists[] = {opts.db_flags, opts.directories, opts.tundfiles, opts.include_directories,
                          opts.jobserver_fds, opts.old_files, opts.new_files, opts.verbosity_flags,
                          opts.eval_strings};
  for (string_list *l : lists) printf(" %u", l != nullptr ? l->count : 0u);
  printf("\n# %p %p %p %p\n", (void *)command_variables, (void *)goals, (void *)read_tundfiles,
         (void *)global_setlist.next);
  printf("# scope %d conditionals %u rules %u %u %zu %zu %zu recipes %zu\n",
         current_variable_set_list == &global_setlist && global_setlist.set == &global_variable_set,
         current_conditionals->depth, num_pattern_rules, max_pattern_targets, max_pattern_deps,
         max_pattern_dep_length, maxsuffix, commands_made());
  fflush(stdout);
  dup2(saved_out, 1);
  close(saved_out);
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, (size_t)n);
  close(fd);
  return text;
}

inline void fuzz_check_reset(const std::string &want) {
  std::string got = fuzz_state_text();
  if (got == want) return;
  FILE *a = fopen("/tmp/tund-fuzz-state-saved", "w");
  FILE *b = fopen("/tmp/tund-fuzz-state-reset", "w");
  if (a != nullptr) fputs(want.c_str(), a), fclose(a);
  if (b != nullptr) fputs(got.c_str(), b), fclose(b);
  fprintf(stderr, "tund fuzz: the reset left a different state (/tmp/tund-fuzz-state-*)\n");
  abort();
}

// Called first for every input: the first call sets up the tables, runs
// the target's own set-up, makes the built-in definitions and keeps the
// result; every later call puts that state back (switches at their
// defaults, no goals, no pattern rules).
template <typename Fn>
inline void fuzz_start(Fn setup) {
  static bool started = false;
  static bool check = getenv("TUND_FUZZ_CHECK_RESET") != nullptr;
  static std::string saved_text;
  // A fatal error may have left the reading mark of fuzz_read_rules set.
  set_reading_rule_files(false);
  if (started) {
    fuzz_restore();
    if (check) fuzz_check_reset(saved_text);
    return;
  }
  started = true;
  fuzz_init();
  setup();
  fuzz_define_builtins();
  fuzz_take_snapshot();
  // The first input starts from the same state as every later one (the
  // switches of the set-up are back at their defaults too).
  fuzz_restore();
  if (check) saved_text = fuzz_state_text();
}

inline void fuzz_start(void) {
  fuzz_start([] {});
}

// Runs fn as rule files are read in a run: rule lines then append to a
// target's prerequisites at the remembered end. Without the mark every rule
// line walks the target's whole list, which makes an input that adds many
// prerequisites to one target (an $(eval) in a loop) quadratic here although
// it is not in a run.
template <typename Fn>
inline void fuzz_read_rules(Fn fn) {
  set_reading_rule_files(true);
  fn();
  set_reading_rule_files(false);
}

// ---------------------------------------------------------------------------
// Fatal errors.

// Descriptors open before the first input. A fatal error leaves the
// streams of the rule files being read open (a real run ends there); they
// are closed after each such input so the harness never runs out of them.
enum { FUZZ_MAX_FD = 1024 };

inline bool *fuzz_initial_fds(int *highest) {
  static bool open_at_start[FUZZ_MAX_FD];
  static int highest_at_start = -1;
  if (highest_at_start < 0) {
    highest_at_start = 2;
    for (int fd = 0; fd < FUZZ_MAX_FD; ++fd) {
      open_at_start[fd] = fcntl(fd, F_GETFD) != -1;
      if (open_at_start[fd]) highest_at_start = fd;
    }
  }
  if (highest != nullptr) *highest = highest_at_start;
  return open_at_start;
}

TUND_NO_COVERAGE inline void fuzz_close_new_fds(void) {
  int highest;
  bool *initial = fuzz_initial_fds(&highest);
  // New descriptors take the lowest free numbers, so the ones left open
  // follow each other: the scan stops at a run of free numbers past the
  // last one open at the start. Directories stay: the directory cache
  // closes its streams when the next input starts.
  struct stat st;
  int free_run = 0;
  for (int fd = 3; fd < FUZZ_MAX_FD && (fd <= highest || free_run < 16); ++fd) {
    if (initial[fd]) continue;
    if (fcntl(fd, F_GETFD) == -1) {
      ++free_run;
      continue;
    }
    free_run = 0;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) close(fd);
  }
}

// A fatal error inside a pattern-specific assignment leaves the entry
// linked before its value was copied: it gets a value of its own, so the
// reset can release it.
TUND_NO_COVERAGE inline void fuzz_own_pattern_values(void) {
  for (pattern_var *p = pattern_vars; p != nullptr; p = p->next)
    if (p->variable.value != nullptr && !__sanitizer_get_ownership(p->variable.value))
      p->variable.value = xstrdup("");
}

// Runs fn() and returns 1 when it completed, 0 when it ended in fatal.
template <typename Fn>
inline int fuzz_guarded(Fn fn) {
  static jmp_buf jump;
  conditionals *saved_conditionals = current_conditionals;
  variable_set_list *saved_scope = current_variable_set_list;
  fuzz_initial_fds(nullptr);
  fuzz_fatal_jump = &jump;
  if (setjmp(jump) != 0) {
    // Put back what a half-finished evaluation leaves pointing at its
    // stack; the rest waits for the reset before the next input.
    fuzz_fatal_jump = nullptr;
    reading_file = nullptr;
    expanding_var = &reading_file;
    expand_abandon();
    current_conditionals = saved_conditionals;
    current_variable_set_list = saved_scope;
    fuzz_own_pattern_values();
    fuzz_close_new_fds();
    return 0;
  }
  fn();
  fuzz_fatal_jump = nullptr;
  return 1;
}
