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

void BM_IncludeDependencyFiles(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "include-bench");
  if (root.empty()) return;
  std::vector<std::string> names = write_dependency_files(state, root, n);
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
  remove_files(root, names);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IncludeDependencyFiles)->ArgsProduct({{1000, 10000}, {0, 1}})->UseRealTime();

}  // namespace
