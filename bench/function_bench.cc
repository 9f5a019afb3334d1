// Micro-benchmarks of the built-in functions over long word lists. Each
// benchmark reports its complexity against the word count, which should
// come out linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_common.h"
#include "expand.h"
#include "function.h"
#include "main.h"
#include "strcache.h"
#include "variable.h"

namespace {

void function_bench_init() { bench_init(); }

void function_bench_set(const char *name, const std::string &value) {
  define_variable_global(name, (unsigned int)strlen(name), value.c_str(), origin_file, 0,
                         nullptr);
}

// n words w0.c w1.c ...; every tenth of them (n / 10 literal patterns)
// chosen as patterns.
void function_bench_lists(long n) {
  std::string words, pats;
  for (long i = 0; i < n; ++i) {
    words += "w" + std::to_string(i) + ".c ";
    if (i % 10 == 0) pats += "w" + std::to_string(i) + ".c ";
  }
  function_bench_set("bench_words", words);
  function_bench_set("bench_pats", pats);
}

void function_bench_run(benchmark::State &state, const char *text) {
  function_bench_init();
  function_bench_lists(state.range(0));
  for (auto _ : state) {
    char *result = variable_expand(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}

void BM_Filter(benchmark::State &state) {
  function_bench_run(state, "$(filter $(bench_pats),$(bench_words))");
}
void BM_FilterOut(benchmark::State &state) {
  function_bench_run(state, "$(filter-out $(bench_pats),$(bench_words))");
}
void BM_Patsubst(benchmark::State &state) {
  function_bench_run(state, "$(patsubst %.c,%.o,$(bench_words))");
}
void BM_Foreach(benchmark::State &state) {
  function_bench_run(state, "$(foreach w,$(bench_words),$(w).o)");
}
void BM_Sort(benchmark::State &state) {
  function_bench_run(state, "$(sort $(bench_words))");
}

// 10,000 words against 1,000 patterns for filter; 100,000 words for the rest.
BENCHMARK(BM_Filter)->RangeMultiplier(10)->Range(100, 10000)->Complexity();
BENCHMARK(BM_FilterOut)->RangeMultiplier(10)->Range(100, 10000)->Complexity();
BENCHMARK(BM_Patsubst)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_Foreach)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_Sort)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace
