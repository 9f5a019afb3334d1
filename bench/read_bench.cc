// Micro-benchmark of reading many small included rule files, as a tree with
// one generated dependency file per object has: opening, reading whole,
// cutting lines and recording one rule of twenty-one prerequisites each.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dir.h"
#include "file.h"
#include "main.h"
#include "read.h"

namespace {

void BM_ReadDependencyFiles(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "read-bench");
  if (root.empty()) return;
  std::vector<std::string> names = bench_write_dependency_files(state, root, n);
  if (names.empty()) return;
  std::vector<std::string> targets;
  for (long i = 0; i < n; ++i) targets.push_back("obj/i" + std::to_string(i) + ".o");
  for (auto _ : state) {
    for (const std::string &name : names) eval_tundfile(name.c_str(), READ_NO_DEFAULT_GOAL);
    // Each pass records the same rules again: drop what the last one
    // recorded, so the prerequisite lists do not grow from pass to pass.
    state.PauseTiming();
    for (const std::string &t : targets) {
      file *f = lookup_file(t.c_str());
      if (f == nullptr) continue;
      free_dep_chain(f->deps);
      f->deps = nullptr;
    }
    free_dep_chain(read_tundfiles);
    read_tundfiles = nullptr;
    state.ResumeTiming();
  }
  forget_read_mtimes();
  bench_remove_files(root, names);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ReadDependencyFiles)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

}  // namespace
