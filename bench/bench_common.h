// Set-up shared by the micro-benchmarks: the global tables, created once per
// process whichever benchmark runs first.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "dir.h"
#include "file.h"
#include "function.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"

inline void bench_init() {
  static bool done = false;
  if (done) return;
  done = true;
  connect_modules();
  program = "tund";
  strcache_init();
  init_hash_global_variable_set();
  hash_init_function_table();
}

// bench_init, and the files table and directory cache, once.
inline void bench_init_files() {
  bench_init();
  static bool done = false;
  if (done) return;
  done = true;
  init_hash_files();
  hash_init_directories();
}

// A fresh directory under /tmp named after the benchmark, or "" (and the
// benchmark marked skipped) when none can be made.
inline std::string bench_temp_dir(benchmark::State &state, const char *name) {
  std::string tmpl = std::string("/tmp/tund-") + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return "";
  }
  return tmpl;
}
