// Micro-benchmarks of the lookup paths a null build spends its time in:
// hash probes among many similar names, string-cache additions once many
// buffers are full, directory-cache queries for names in several
// directories, the implicit search of many objects, and the growth of a
// list variable one word at a time. Each reports its complexity against the
// item count, which should come out linear.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dir.h"
#include "file.h"
#include "hash.h"
#include "implicit.h"
#include "main.h"
#include "read.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"

namespace {

void lookup_bench_init() { bench_init_files(); }

// Names shaped like a build tree's: same prefix and suffix, numbers in the
// middle, which the additive string hash maps to many equal slots.
std::vector<std::string> tree_names(long n, const char *prefix, const char *suffix) {
  std::vector<std::string> v;
  v.reserve((size_t)n);
  for (long i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i) + suffix);
  return v;
}

unsigned long bench_str_hash_1(const void *key) {
  return string_hash_1(static_cast<const char *>(key));
}
unsigned long bench_str_hash_2(const void *key) {
  return string_hash_2(static_cast<const char *>(key));
}
int bench_str_cmp(const void *x, const void *y) {
  return strcmp(static_cast<const char *>(x), static_cast<const char *>(y));
}

// Fills a table to the growth limit with tree names, then looks every one
// up again (colliding probes on a table near its load limit).
void BM_HashLookupTreeNames(benchmark::State &state) {
  const long n = state.range(0);
  std::vector<std::string> names = tree_names(n, "obj/i", ".o");
  for (auto _ : state) {
    hash_table t;
    hash_init(&t, 1000, bench_str_hash_1, bench_str_hash_2, bench_str_cmp);
    for (const std::string &s : names) {
      void **slot = hash_find_slot(&t, s.c_str());
      if (HASH_VACANT(*slot)) hash_insert_at(&t, s.c_str(), slot);
    }
    unsigned long found = 0;
    for (const std::string &s : names) found += hash_find_item(&t, s.c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
    hash_free(&t, 0);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_HashLookupTreeNames)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// Inserts the names the implicit search of a long chain leaves behind
// (every link's name with each source suffix tried): their additive hashes
// crowd a small part of the table, so each insertion probes a long run of
// occupied slots whose tags alone tell them apart.
void BM_HashInsertCrowdedNames(benchmark::State &state) {
  const long n = state.range(0);
  static const char *const suffixes[] = {"", ".c", ".cc", ".C", ".cpp", ".p", ".f", ".F", ".m", ".r",
                                         ".s", ".S", ".mod", ".w", ".l", ".y", ".ym", ".web", ".sh", ".o"};
  std::vector<std::string> names;
  names.reserve((size_t)n * 20);
  for (long i = 0; i < n; ++i)
    for (const char *sfx : suffixes) names.push_back("t" + std::to_string(i) + sfx);
  for (auto _ : state) {
    hash_table t;
    hash_init(&t, 8000, bench_str_hash_1, bench_str_hash_2, bench_str_cmp);
    for (const std::string &s : names) {
      void **slot = hash_find_slot(&t, s.c_str());
      if (HASH_VACANT(*slot)) hash_insert_at(&t, s.c_str(), slot);
    }
    benchmark::DoNotOptimize(t.collisions);
    hash_free(&t, 0);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_HashInsertCrowdedNames)->RangeMultiplier(5)->Range(4000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// Adds new names to the string cache: the best-fitting buffer is found
// among thousands of full ones.
void BM_StrcacheAddNew(benchmark::State &state) {
  lookup_bench_init();
  const long n = state.range(0);
  static long round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> names =
        tree_names(n, ("strcache-bench/" + std::to_string(round++) + "/src/i").c_str(), ".c");
    state.ResumeTiming();
    for (const std::string &s : names) benchmark::DoNotOptimize(strcache_add(s.c_str()));
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_StrcacheAddNew)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// Asks the directory cache about names spread over a few directories, as
// the implicit search does for every candidate prerequisite.
void BM_FileExistsSeveralDirs(benchmark::State &state) {
  lookup_bench_init();
  const long n = state.range(0);
  std::string root = bench_temp_dir(state, "lookup-bench");
  if (root.empty()) return;
  const char *subdirs[] = {"src", "obj", "RCS", "SCCS"};
  for (const char *d : subdirs) mkdir((root + "/" + d).c_str(), 0755);
  std::vector<std::string> queries;
  for (long i = 0; i < n; ++i)
    queries.push_back(root + "/" + subdirs[i % 4] + "/i" + std::to_string(i) + ".c");
  for (auto _ : state) {
    long hits = 0;
    for (const std::string &q : queries) hits += file_exists_p(q.c_str()) + file_impossible_p(q.c_str());
    benchmark::DoNotOptimize(hits);
  }
  for (const char *d : subdirs) rmdir((root + "/" + d).c_str());
  rmdir(root.c_str());
  state.SetComplexityN(n);
}
BENCHMARK(BM_FileExistsSeveralDirs)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// Appends n words one at a time to a list variable, as reading n included
// files does to the list of rule files read.
void BM_AppendListVariable(benchmark::State &state) {
  lookup_bench_init();
  const long n = state.range(0);
  std::vector<std::string> words = tree_names(n, "dep/i", ".d");
  for (auto _ : state) {
    define_variable_global("BENCH_LIST", 10, "", origin_file, 0, nullptr);
    for (const std::string &w : words)
      do_variable_definition(nullptr, "BENCH_LIST", w.c_str(), origin_file, flavor_append, 0);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_AppendListVariable)->RangeMultiplier(10)->Range(1000, 10000)->Complexity();

// Scans a long dependency line for an unquoted character that is not
// there, as the reader does several times for every rule line.
void BM_FindCharUnquoteLongLine(benchmark::State &state) {
  const long n = state.range(0);
  std::string line = "obj/i1.o:";
  for (long i = 0; i < n; ++i) line += " inc/h" + std::to_string(i) + ".h";
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  for (auto _ : state) benchmark::DoNotOptimize(find_char_unquote(buf.data(), ';', '#', 0, 1));
  state.SetComplexityN(n);
}
BENCHMARK(BM_FindCharUnquoteLongLine)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

// n fresh records, each the parent of the next: the top first, the bottom
// (the first to be built) last.
std::vector<file *> new_chain(const char *prefix, long n) {
  static long round = 0;
  std::vector<file *> chain;
  file *parent = nullptr;
  for (long i = n - 1; i >= 0; --i) {
    std::string name = std::string(prefix) + "/" + std::to_string(round) + "/c" + std::to_string(i) + ".o";
    file *f = enter_file(strcache_add(name.c_str()));
    f->parent = parent;
    parent = f;
    chain.push_back(f);
  }
  ++round;
  return chain;
}

// Links the variable scopes of every file of a chain whose parents lead to
// the top, bottom up, as starting each recipe of a chain build does.
void BM_FileVariablesChain(benchmark::State &state) {
  lookup_bench_init();
  const long n = state.range(0);
  std::vector<file *> files_of_chain = new_chain("chain-bench", n);
  for (auto _ : state)
    for (long i = n - 1; i >= 0; --i) initialize_file_variables(files_of_chain[(size_t)i], 0);
  state.SetComplexityN(n);
}
BENCHMARK(BM_FileVariablesChain)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

// Starting each recipe of a chain bottom up: the file's own scope gains its
// variables, then names defined only globally are looked up through the
// scopes of all the parents, which have none yet.
void BM_LookupThroughChain(benchmark::State &state) {
  lookup_bench_init();
  const long n = state.range(0);
  define_variable_global("BENCH_GLOBAL", 12, "value", origin_file, 0, NILF);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<file *> chain = new_chain("lookup-chain", n);
    state.ResumeTiming();
    long found = 0;
    for (long i = n - 1; i >= 0; --i) {
      file *f = chain[(size_t)i];
      initialize_file_variables(f, 0);
      define_variable_in_set("@", 1, f->name, origin_automatic, 0, f->variables->set, NILF);
      variable_set_list *save = current_variable_set_list;
      current_variable_set_list = f->variables;
      for (int k = 0; k < 8; ++k) found += lookup_variable("BENCH_GLOBAL", 12) != nullptr;
      current_variable_set_list = save;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_LookupThroughChain)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

// The implicit search of a flat tree's objects: one pattern rule, every
// candidate source known to the graph, each object searched once. Names
// carry the pass number, so every pass searches fresh records.
void BM_PatternSearchObjects(benchmark::State &state) {
  lookup_bench_init();
  static bool rule_read = false;
  if (!rule_read) {
    rule_read = true;
    char text[] = "bench-obj/%.o: bench-src/%.c\n\tcp $< $@\n";
    eval_buffer(text);
    count_implicit_rule_limits();
  }
  const long n = state.range(0);
  static long pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++pass;
    std::vector<file *> objects;
    for (long i = 0; i < n; ++i) {
      std::string stem = "p" + std::to_string(pass) + "i" + std::to_string(i);
      enter_file(strcache_add(("bench-src/" + stem + ".c").c_str()));
      objects.push_back(enter_file(strcache_add(("bench-obj/" + stem + ".o").c_str())));
    }
    state.ResumeTiming();
    long found = 0;
    for (file *f : objects) found += try_implicit_rule(f, 0);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_PatternSearchObjects)->RangeMultiplier(10)->Range(1000, 10000)->Complexity();

}  // namespace
