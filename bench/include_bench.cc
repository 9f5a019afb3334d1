// Micro-benchmark of one include line naming many small dependency files,
// read ahead by worker threads or read one by one (argument 1: 0 without
// workers, 1 with them, as for a large tree).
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
#include "misc.h"
#include "read.h"

namespace {

void BM_IncludeDependencyFiles(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "include-bench");
  if (root.empty()) return;
  std::vector<std::string> names = bench_write_dependency_files(state, root, n);
  if (names.empty()) return;
  std::string line = "-include";
  for (const std::string &name : names) line += " " + name;
  line += "\n";
  std::vector<std::string> targets;
  for (long i = 0; i < n; ++i) targets.push_back("obj/i" + std::to_string(i) + ".o");
  worker_policy saved = workers_policy();
  workers_set_policy(state.range(1) ? workers_auto : workers_off);
  for (auto _ : state) {
    std::string text = line;
    eval_buffer(text.data());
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
  workers_set_policy(saved);
  forget_read_mtimes();
  bench_remove_files(root, names);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IncludeDependencyFiles)->ArgsProduct({{1000, 10000}, {0, 1}})->UseRealTime();

}  // namespace
