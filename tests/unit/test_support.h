// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "file.h"
#include "function.h"
#include "hash.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "strcache.h"
#include "variable.h"

// The global tables the file, update-engine, recipe and job tests use, set
// up once per process (an inline function has one guard for every file).
inline void file_retund_tables_once() {
  static bool once = [] {
    strcache_init();
    if (global_variable_set.table.slots == nullptr) init_hash_global_variable_set();
    hash_init_function_table();
    return true;
  }();
  (void)once;
}

// Releases every variable of set and empties its table.
inline void clear_variable_set(variable_set *set) {
  for (unsigned long i = 0; i < set->table.size; ++i) {
    void *item = set->table.slots[i];
    if (HASH_VACANT(item)) continue;
    free_variable_name_and_value(item);
    free(item);
  }
  hash_delete_items(&set->table);
}

// An empty global set, at global level, with no undefined-variable warnings
// and no rule file being read.
inline void reset_global_variables() {
  if (global_variable_set.table.slots == nullptr) init_hash_global_variable_set();
  clear_variable_set(&global_variable_set);
  current_variable_set_list = &global_setlist;
  warn_undefined_variables_flag = 0;
  reading_file = nullptr;
}

// A fresh files table; the old one stays reachable, records and all, as the
// program never frees them either.
inline void fresh_files_table() {
  static auto *old_tables = new std::vector<hash_table>;
  if (files.slots != nullptr) old_tables->push_back(files);
  init_hash_files();
}

// The cached target names of a pattern rule and the % of each, as the reader
// hands them to create_pattern_rule (both arrays from xmalloc).
inline void pattern_rule_targets(std::initializer_list<const char *> targets, const char ***names,
                                 const char ***percents) {
  unsigned int n = (unsigned int)targets.size();
  *names = (const char **)xmalloc(n * sizeof(const char *));
  *percents = (const char **)xmalloc(n * sizeof(const char *));
  unsigned int i = 0;
  for (const char *t : targets) {
    (*names)[i] = strcache_add(t);
    (*percents)[i] = strchr((*names)[i], '%');
    ++i;
  }
}

// Death tests re-run the binary for just this test, so the child's exit
// status does not pick up leak reports about earlier tests' state.
class FreshDeathTests {
 public:
  FreshDeathTests() : saved_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~FreshDeathTests() { GTEST_FLAG_SET(death_test_style, saved_); }

 private:
  std::string saved_;
};
