// The implicit rule search and graph completion with second expansion, on
// a disk that exists only in memory. The input is:
//   line 1: the names to find rules for (a leading "!" adds the built-in
//           pattern rules after the rule file's, as a run does);
//   line 2: the names that exist on the disk (their directories too);
//   the rest: rule-file text.
// The text is read, the graph completed (snap_deps) and the suffix rules
// converted; then each name, and the prerequisites the rules found give
// it, is searched as the update engine would. The same input is run twice,
// with and without the implicit-search traces (the traced search walks
// every rule, the other one only the rules whose targets can match): both
// must find the same rules.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "implicit.h"
#include "strcache.h"

// ---------------------------------------------------------------------------
// What the searches found, as text.

// One line for f, then one for each intermediate file the search made for
// it (each file once).
static void describe(const file *f, std::string *out, std::vector<const file *> *seen) {
  seen->push_back(f);
  *out += f->name;
  *out += f->cmds != nullptr ? " cmds" : " -";
  if (f->stem != nullptr) *out += std::string(" stem=") + f->stem;
  if (f->intermediate) *out += " intermediate";
  if (f->precious) *out += " precious";
  *out += " :";
  for (const dep *d = f->deps; d != nullptr; d = d->next) {
    *out += ' ';
    if (d->order_only) *out += '|';
    *out += dep_name(d);
  }
  if (f->also_built != nullptr) *out += " also";
  for (const dep *d = f->also_built; d != nullptr; d = d->next) *out += std::string(" ") + dep_name(d);
  if (f->cmds != nullptr && f->cmds->text != nullptr) *out += std::string(" [") + f->cmds->text + "]";
  *out += '\n';
  for (const dep *d = f->deps; d != nullptr; d = d->next)
    if (d->file != nullptr && d->file->intermediate &&
        std::find(seen->begin(), seen->end(), d->file) == seen->end())
      describe(d->file, out, seen);
}

static std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) w.push_back(line.substr(b, i - b));
  }
  return w;
}

// Traces go nowhere: a stream that takes everything.
static ssize_t null_write(void *, const char *, size_t size) { return (ssize_t)size; }

static FILE *null_stream(void) {
  static FILE *null_out = nullptr;
  if (null_out == nullptr) {
    cookie_io_functions_t io = {nullptr, null_write, nullptr, nullptr};
    null_out = fopencookie(nullptr, "w", io);
  }
  return null_out;
}

static std::string search_all(const std::vector<std::string> &goals, bool builtins,
                              const char *text, size_t len);

// Reads the input's text and searches for every goal; the outcome as text.
static std::string run(const std::vector<std::string> &goals, const std::vector<std::string> &names,
                       bool builtins, const char *text, size_t len, int traces) {
  fuzz_start([] {
    // No built-in suffixes: the rule file's own are converted.
    opts.no_builtin_rules_flag = 1;
  });
  fuzz_disk_holds(names);
  opts.db_level = traces;
  FILE *saved_stdout = stdout;
  if (traces) stdout = null_stream();
  std::string outcome = search_all(goals, builtins, text, len);
  stdout = saved_stdout;
  return outcome;
}

static std::string search_all(const std::vector<std::string> &goals, bool builtins,
                              const char *text, size_t len) {
  std::string outcome;
  char *copy = fuzz_text(reinterpret_cast<const uint8_t *>(text), len);
  bool ok = fuzz_guarded([&] { fuzz_read_rules([&] { eval_buffer(copy); }); });
  ok = ok && fuzz_guarded([&] {
    snap_deps();
    convert_to_pattern();
    if (builtins) install_default_implicit_rules();
    count_implicit_rule_limits();
    build_vpath_lists();
  });
  free(copy);
  if (!ok) return "fatal while reading";

  // Each goal, then the prerequisites the searches gave it, breadth first
  // and at most a few hundred, as the update engine reaches them.
  std::vector<file *> queue;
  for (const std::string &g : goals) {
    file *f = lookup_file(g.c_str());
    if (f == nullptr) f = enter_file(strcache_add(g.c_str()));
    queue.push_back(f);
  }
  for (size_t i = 0; i < queue.size() && i < 300; ++i) {
    file *f = queue[i];
    if (!f->phony && f->cmds == nullptr && !f->implicit_searched) {
      int found = 0;
      if (!fuzz_guarded([&] { found = try_implicit_rule(f, 0); })) {
        outcome += "fatal in the search for " + std::string(f->name) + "\n";
        return outcome;
      }
      f->implicit_searched = 1;
      outcome += found ? "found " : "none ";
      std::vector<const file *> seen;
      describe(f, &outcome, &seen);
    }
    for (dep *d = f->deps; d != nullptr && queue.size() < 1000; d = d->next)
      if (d->file != nullptr && std::find(queue.begin(), queue.end(), d->file) == queue.end())
        queue.push_back(d->file);
  }
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const char *end = text + size;
  const char *nl1 = static_cast<const char *>(memchr(text, '\n', size));
  if (nl1 == nullptr) return 0;
  const char *nl2 = static_cast<const char *>(memchr(nl1 + 1, '\n', (size_t)(end - nl1 - 1)));
  if (nl2 == nullptr) return 0;
  std::string goal_line(text, nl1);
  bool builtins = !goal_line.empty() && goal_line[0] == '!';
  if (builtins) goal_line.erase(0, 1);
  std::vector<std::string> goals = words_of(goal_line);
  if (goals.empty() || goals.size() > 8) return 0;
  for (const std::string &g : goals)
    if (g.find('\0') != std::string::npos) return 0;
  std::vector<std::string> names;
  for (const std::string &n : words_of(std::string(nl1 + 1, nl2)))
    if (n.find('\0') == std::string::npos) names.push_back(n);

  const char *rules = nl2 + 1;
  size_t rules_len = (size_t)(end - rules);
  if (memchr(rules, '\0', rules_len) != nullptr) return 0;

  std::string quiet = run(goals, names, builtins, rules, rules_len, 0);
  std::string traced = run(goals, names, builtins, rules, rules_len, DB_IMPLICIT);
  // TUND_FUZZ_SHOW=1 prints what the search found (to look at an input).
  static bool show = getenv("TUND_FUZZ_SHOW") != nullptr;
  if (show) fprintf(stderr, "%s", quiet.c_str());
  if (quiet != traced) {
    fprintf(stderr, "implicit: the searches differ\n--- without traces:\n%s--- with traces:\n%s",
            quiet.c_str(), traced.c_str());
    abort();
  }
  return 0;
}
