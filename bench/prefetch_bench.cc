// Micro-benchmark of the time prefetch: the times of many files prefetched
// by worker threads and taken, or stated one by one (argument 1: 0 without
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
#include "strcache.h"

namespace {

void BM_PrefetchTimes(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "prefetch-bench");
  if (root.empty()) return;
  std::vector<std::string> names = bench_write_dependency_files(state, root, n);
  if (names.empty()) return;
  std::vector<const char *> cached;
  for (const std::string &name : names) cached.push_back(strcache_add(name.c_str()));
  worker_policy saved = workers_policy();
  workers_set_policy(state.range(1) ? workers_auto : workers_off);
  for (auto _ : state) {
    // What the walk does for each file: take the prefetched time, or stat.
    dir_prefetch_times(cached.data(), cached.size());
    long found = 0;
    for (const char *name : cached) {
      struct timespec t;
      int r = dir_prefetched_time(name, &t);
      if (r == 0) {
        struct stat st;
        r = tund_stat(name, &st) == 0 ? 1 : -1;
      }
      found += r == 1;
    }
    benchmark::DoNotOptimize(found);
  }
  workers_set_policy(saved);
  bench_remove_files(root, names);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PrefetchTimes)->ArgsProduct({{10000, 100000}, {0, 1}})->UseRealTime();

}  // namespace
