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

#include "default.h"
#include "expand.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "variable.h"

inline void fuzz_init_once(void) {
  static bool done = false;
  if (done) return;
  done = true;
  program = "tund";
  initialize_global_hash_tables();
  set_default_suffixes();
  install_default_suffix_rules();
  define_automatic_variables();
  define_default_variables();
}

// Runs fn(arg) and returns 1 when it completed, 0 when it ended in fatal.
template <typename Fn>
inline int fuzz_guarded(Fn fn) {
  static jmp_buf jump;
  conditionals *saved_conditionals = current_conditionals;
  variable_set_list *saved_scope = current_variable_set_list;
  fuzz_fatal_jump = &jump;
  if (setjmp(jump) != 0) {
    // Put back what a half-finished evaluation leaves pointing at its stack.
    fuzz_fatal_jump = nullptr;
    reading_file = nullptr;
    current_conditionals = saved_conditionals;
    current_variable_set_list = saved_scope;
    return 0;
  }
  fn();
  fuzz_fatal_jump = nullptr;
  return 1;
}

// A NUL-terminated private copy of the fuzzer's bytes.
inline char *fuzz_text(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  return text;
}
