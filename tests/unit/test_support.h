// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "dir.h"
#include "file.h"
#include "function.h"
#include "hash.h"
#include "job.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "strcache.h"
#include "tools.h"
#include "track.h"
#include "variable.h"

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
  opts.warn_undefined_variables_flag = 0;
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

// The settings rule files make through special targets and directives.
inline auto directive_flags() {
  return std::tie(posix_pedantic, second_expansion, one_shell, export_all_variables,
                  all_secondary, any_precious, snapped_deps, cmd_prefix);
}

// The values behind a tuple of references.
template <typename... T>
std::tuple<T...> values_of(std::tuple<T &...> refs) {
  return refs;
}

// The directive settings as the program starts with them (read while the
// test binary's globals are initialised: they are constants until then).
inline const auto initial_directive_flags = values_of(directive_flags());

// The global tables, created once per process as the program does at
// start-up; tests that need a table empty start it over themselves.
inline void test_tables_once() {
  static bool once = [] {
    connect_modules();
    initialize_global_hash_tables();
    if (program == nullptr) program = "tund";
    return true;
  }();
  (void)once;
}

// The base of every unit test. Before and after each test: the switches (with
// their lists released) and the directive settings as the program starts, and an empty directory
// cache; before it the global tables exist and the global scope is empty;
// after it the working directory is the one the test started in again and
// the scratch directories it made are gone. Fixtures deriving from it call
// its SetUp first and its TearDown last; a test may call SetUp again to
// start a case over. Nothing is left to exit handlers: the death tests'
// children run those too.
class TundTest : public testing::Test {
 protected:
  void SetUp() override {
    test_tables_once();
    tund_options_reset();
    directive_flags() = initial_directive_flags;
    reset_global_variables();
    // Cached listings are of the directories a name meant when it was read.
    hash_init_directories();
    if (start_dir_.empty()) {
      char buf[4096];
      ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
      start_dir_ = buf;
    }
  }

  void TearDown() override {
    tund_options_reset();
    directive_flags() = initial_directive_flags;
    if (!start_dir_.empty()) {
      EXPECT_EQ(chdir(start_dir_.c_str()), 0) << start_dir_;
    }
    hash_init_directories();
    for (const std::string &d : scratch_dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
      EXPECT_FALSE(ec) << d << ": " << ec.message();
    }
    scratch_dirs_.clear();
  }

  // A new empty directory, removed after the test; its absolute name.
  std::string scratch_dir() {
    std::string tmpl = testing::TempDir() + "tund-test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
      return "/nonexistent";
    }
    scratch_dirs_.push_back(tmpl);
    return tmpl;
  }

  // Makes a new scratch directory the working directory (until the test
  // ends); relative names are looked up there from now on.
  std::string enter_scratch_dir() {
    std::string d = scratch_dir();
    EXPECT_EQ(chdir(d.c_str()), 0) << d;
    hash_init_directories();
    return d;
  }

 private:
  std::string start_dir_;
  std::vector<std::string> scratch_dirs_;
};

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
