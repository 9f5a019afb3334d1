// Set-up shared by the micro-benchmarks: the global tables, created once per
// process whichever benchmark runs first.
#pragma once

#include "function.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"

inline void bench_init() {
  static bool done = false;
  if (done) return;
  done = true;
  program = "tund";
  strcache_init();
  init_hash_global_variable_set();
  hash_init_function_table();
}
