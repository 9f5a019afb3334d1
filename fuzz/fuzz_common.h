// Shared set-up of the fuzz targets: the global tables and built-in
// definitions a rule file sees, and recovery from fatal errors, which end a
// normal run but here jump back so the next input can be tried.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "default.h"
#include "expand.h"
#include "file.h"
#include "hash.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "variable.h"

inline void fuzz_init_once(void) {
  static bool done = false;
  if (done) return;
  done = true;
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
  set_default_suffixes();
  install_default_suffix_rules();
  define_automatic_variables();
  define_default_variables();
}

// A fatal error abandons expansions half-way: a real run ends there, but
// here the marks of the variables being expanded would outlive the input.
// While a rule file is read only global and pattern-specific variables are
// expanded, so those are the ones put back.
inline void fuzz_clear_expanding(const void *item) {
  variable *v = static_cast<variable *>(const_cast<void *>(item));
  v->expanding = 0;
  v->recursion_budget = 0;
}

inline void fuzz_recover_state(void) {
  hash_map(&global_variable_set.table, fuzz_clear_expanding);
  for (pattern_var *p = pattern_vars; p != nullptr; p = p->next) fuzz_clear_expanding(&p->variable);
}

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

inline void fuzz_close_new_fds(void) {
  int highest;
  bool *initial = fuzz_initial_fds(&highest);
  // New descriptors take the lowest free numbers, and each input leaves at
  // most one per nested rule file, so a short scan past the last one open
  // at the start finds them. Directories stay: the directory cache reads
  // them lazily for the rest of the run.
  int end = highest + 256 < FUZZ_MAX_FD ? highest + 256 : FUZZ_MAX_FD;
  struct stat st;
  for (int fd = 3; fd < end; ++fd)
    if (!initial[fd] && fcntl(fd, F_GETFD) != -1 && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
      close(fd);
}

// Runs fn(arg) and returns 1 when it completed, 0 when it ended in fatal.
template <typename Fn>
inline int fuzz_guarded(Fn fn) {
  static jmp_buf jump;
  conditionals *saved_conditionals = current_conditionals;
  variable_set_list *saved_scope = current_variable_set_list;
  fuzz_initial_fds(nullptr);
  fuzz_fatal_jump = &jump;
  if (setjmp(jump) != 0) {
    // Put back what a half-finished evaluation leaves pointing at its stack.
    fuzz_fatal_jump = nullptr;
    reading_file = nullptr;
    expanding_var = &reading_file;
    current_conditionals = saved_conditionals;
    current_variable_set_list = saved_scope;
    fuzz_recover_state();
    fuzz_close_new_fds();
    return 0;
  }
  fn();
  fuzz_fatal_jump = nullptr;
  return 1;
}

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
