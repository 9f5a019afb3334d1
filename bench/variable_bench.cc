// Micro-benchmarks of the variable store and the expansion engine: looking
// names up in a large global set, and expanding a recursive variable whose
// value references many other recursive variables.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "expand.h"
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

}  // namespace
