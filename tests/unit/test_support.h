// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "function.h"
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
