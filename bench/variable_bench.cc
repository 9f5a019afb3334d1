// Micro-benchmarks of the variable store and the expansion engine: looking
// names up in a large global set, expanding a recursive variable whose
// value references many other recursive variables, and building the
// environment of one recipe among many global variables.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "expand.h"
#include "file.h"
#include "variable.h"

namespace {

void BM_LookupGlobal(benchmark::State &state) {
  bench_init();
  const long n = state.range(0);
  std::vector<std::string> names;
  for (long i = 0; i < n; ++i) {
    names.push_back("lookup_var_" + std::to_string(i));
    define_variable_global(names.back().c_str(), (unsigned int)names.back().size(), "v",
                           origin_file, 0, nullptr);
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string &name = names[i++ % names.size()];
    benchmark::DoNotOptimize(lookup_variable(name.c_str(), (unsigned int)name.size()));
  }
}
BENCHMARK(BM_LookupGlobal)->Arg(10000);

void BM_ExpandManyReferences(benchmark::State &state) {
  bench_init();
  const long n = state.range(0);
  std::string body;
  for (long i = 0; i < n; ++i) {
    std::string name = "ref_" + std::to_string(i);
    define_variable_global(name.c_str(), (unsigned int)name.size(), "$(leaf)", origin_file, 1,
                           nullptr);
    body += "$(" + name + ") ";
  }
  define_variable_global("leaf", 4, "x", origin_file, 0, nullptr);
  define_variable_global("many_refs", 9, body.c_str(), origin_file, 1, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(variable_expand("$(many_refs)"));
  state.SetComplexityN(n);
}
BENCHMARK(BM_ExpandManyReferences)->Arg(1000)->Arg(10000)->Complexity();

// A recipe's environment: a few exported variables among ARG global ones
// that are not exported, for a target with automatic variables of its own.
void BM_TargetEnvironment(benchmark::State &state) {
  bench_init_files();
  const long n = state.range(0);
  for (long i = 0; i < n; ++i) {
    std::string name = "env_bench_" + std::to_string(i);
    define_variable_global(name.c_str(), (unsigned int)name.size(), "v", origin_file, 1, nullptr);
  }
  for (const char *name : {"PATH", "HOME", "LC_ALL"})
    define_variable_global(name, (unsigned int)strlen(name), "/usr/bin:/bin", origin_environment,
                           1, nullptr)
        ->export_mode = export_always;
  global_variables_changed();
  file *f = enter_file(strcache_add("obj/env_bench.o"));
  initialize_file_variables(f, 0);
  define_variable_for_file("@", 1, "obj/env_bench.o", origin_automatic, 0, f);
  define_variable_for_file("<", 1, "src/env_bench.c", origin_automatic, 0, f);
  for (auto _ : state) {
    char **env = target_environment(f);
    benchmark::DoNotOptimize(env);
    free(env);
  }
}
BENCHMARK(BM_TargetEnvironment)->Arg(200);

}  // namespace

