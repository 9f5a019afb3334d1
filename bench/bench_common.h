// Set-up shared by the micro-benchmarks: the global tables, created once per
// process whichever benchmark runs first.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// n dependency files under root, as a compiler writes them; their names, or
// none when one could not be written (the benchmark is then skipped).
inline std::vector<std::string> bench_write_dependency_files(benchmark::State &state,
                                                             const std::string &root, long n) {
  std::vector<std::string> names;
  for (long i = 0; i < n; ++i) {
    std::string name = root + "/i" + std::to_string(i) + ".d";
    FILE *f = fopen(name.c_str(), "w");
    if (f == nullptr) {
      state.SkipWithError("cannot write a dependency file");
      return {};
    }
    fprintf(f, "obj/i%ld.o: src/i%ld.c", i, i);
    for (int h = 1; h <= 20; ++h) fprintf(f, "%s inc/h%d.h", h % 7 == 0 ? " \\\n" : "", h);
    fputc('\n', f);
    fclose(f);
    names.push_back(name);
  }
  return names;
}

// Removes the files and their directory.
inline void bench_remove_files(const std::string &root, const std::vector<std::string> &names) {
  for (const std::string &name : names) unlink(name.c_str());
  rmdir(root.c_str());
}
