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

// n dependency files under a fresh directory; their names.
std::vector<std::string> write_dependency_files(benchmark::State &state, const std::string &root,
                                                long n) {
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

void remove_files(const std::string &root, const std::vector<std::string> &names) {
  for (const std::string &name : names) unlink(name.c_str());
  rmdir(root.c_str());
}

void BM_PrefetchTimes(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "prefetch-bench");
  if (root.empty()) return;
  std::vector<std::string> names = write_dependency_files(state, root, n);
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
  remove_files(root, names);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PrefetchTimes)->ArgsProduct({{10000, 100000}, {0, 1}})->UseRealTime();

}  // namespace
