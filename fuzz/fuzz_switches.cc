// The switch encoder in a round trip with the decoder, as a value of
// TUNDFLAGS travels from one invocation to a recursive one: the input is
// decoded as the environment's TUNDFLAGS, encoded as the program encodes
// it for recipes, expanded as the environment gets it, and decoded again
// after a reset (the recursive invocation); then encoded again. The two
// encodings must be equal and the decoded switches the same.
//
// Before each encoding the state is brought to what the encoder sees in a
// run: a job count above one has become the jobserver's by then, and a
// load limit that is not a positive number means no limit (-1).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_common.h"

// The decoded switches and assignments, as text.
static std::string switch_state(void) {
  std::string s;
  int *flags[] = {&opts.always_tund_set, &opts.debug_flag, &opts.env_overrides,
                  &opts.ignore_errors_flag, &opts.keep_going_flag, &opts.check_symlink_flag,
                  &opts.just_print_flag, &opts.print_data_base_flag, &opts.question_flag,
                  &opts.no_builtin_rules_flag, &opts.no_builtin_variables_flag, &opts.silent_flag,
                  &opts.touch_flag, &opts.print_version_flag, &opts.print_directory_flag,
                  &opts.inhibit_print_directory_flag, &opts.warn_undefined_variables_flag};
  for (int *f : flags) s += std::to_string(*f);
  char num[64];
  snprintf(num, sizeof num, " j%u l%.17g", opts.job_slots, opts.max_load_average);
  s += num;
  string_list *lists[] = {opts.db_flags, opts.include_directories, opts.jobserver_fds,
                          opts.verbosity_flags, opts.eval_strings};
  for (string_list *l : lists) {
    s += "\n[";
    for (unsigned int i = 0; l != nullptr && i < l->count; ++i) s += std::string(l->items[i]) + "]\n[";
  }
  // Each assignment once; their order is not kept (the list is most recent
  // first, and the text made from it is read back in that order), nor their
  // origin (an override through $(eval ...) in the value itself is no
  // command-line assignment).
  std::vector<std::string> vars;
  for (command_variable *cv = command_variables; cv != nullptr; cv = cv->next)
    vars.push_back(std::string(cv->variable->name) + (cv->variable->recursive ? "=" : ":=") +
                   cv->variable->value);
  std::sort(vars.begin(), vars.end());
  for (const std::string &v : vars) s += "\n" + v;
  return s;
}

// Whether the decoded state is one no text can give again: an empty
// argument, which the decoder reports as an error (and keeps), or an
// assignment the assignment syntax cannot write (a name with a colon, an
// equals sign, a number sign or a blank in it, a value that begins with a
// blank), or an output-sync type other than none, line and target, with
// which a run ends at start before anything is encoded.
static bool cannot_travel(void) {
  if (opts.output_sync_option != nullptr && opts.output_sync_option->count != 0) {
    const char *type = opts.output_sync_option->items[opts.output_sync_option->count - 1];
    if (strcmp(type, "none") != 0 && strcmp(type, "line") != 0 && strcmp(type, "target") != 0)
      return true;
  }
  for (string_list *l : {opts.db_flags, opts.include_directories, opts.jobserver_fds,
                         opts.verbosity_flags, opts.eval_strings})
    for (unsigned int i = 0; l != nullptr && i < l->count; ++i)
      if (l->items[i][0] == '\0') return true;
  for (command_variable *cv = command_variables; cv != nullptr; cv = cv->next)
    if (strpbrk(cv->variable->name, ":#= \t") != nullptr || cv->variable->value[0] == ' ' ||
        cv->variable->value[0] == '\t')
      return true;
  return false;
}

// What start-up defines once the switches are decoded, which the encoding
// refers to.
static void define_passing_variables(void) {
  if (command_variables != nullptr) {
    char *text = command_variables_text();
    define_variable_cname("-*-command-variables-*-", text, origin_automatic, 0);
    free(text);
    define_variable_cname("TUNDOVERRIDES", "${-*-command-variables-*-}", origin_environment, 1);
  }
  if (opts.eval_strings != nullptr) {
    char *text = eval_flags_text();
    define_variable_cname("-*-eval-flags-*-", text, origin_automatic, 0);
    free(text);
  }
}

static void normalise_for_encoding(void) {
  // A $(eval ...) in the value may have declared .POSIX; no rule file has.
  posix_pedantic = 0;
  if (opts.job_slots > 1) opts.job_slots = 1;
  if (!(opts.max_load_average >= 0) || std::isinf(opts.max_load_average))
    opts.max_load_average = -1.0;
  if (opts.max_load_average == 0) opts.max_load_average = 0;  // not -0
}

struct trip {
  bool decoded;
  std::string state;     // after decoding
  std::string tundflags;  // the encoding (the variable's value)
  std::string tflags;
  std::string env;       // the encoding as the environment gets it
};

static trip decode_and_encode(const char *value) {
  trip r;
  r.decoded = fuzz_guarded([&] {
    define_variable_global("TUNDFLAGS", 9, value, origin_environment, 1, NILF);
    decode_env_switches("TUNDFLAGS", 9);
  });
  if (!r.decoded) return r;
  normalise_for_encoding();
  r.state = switch_state();
  define_passing_variables();
  r.decoded = fuzz_guarded([&] {
    define_tundflags(1, 0);
    r.tflags = lookup_variable("TFLAGS", 6)->value;
    // The environment gets the value expanded, unless it came from the
    // environment itself (which -e lets it keep).
    variable *v = lookup_variable("TUNDFLAGS", 9);
    r.tundflags = v->value;
    if (v->recursive && v->origin != origin_environment && v->origin != origin_env_override) {
      char *env = recursively_expand(v);
      r.env = env;
      free(env);
    } else {
      r.env = v->value;
    }
    // The encodings while rule files are rebuilt, only run.
    define_tundflags(1, 1);
    define_tundflags(0, 0);
  });
  return r;
}

static void round_trip_fail(const char *what, const std::string &a, const std::string &b) {
  fprintf(stderr, "switches: %s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

// A value is decoded, encoded and decoded again in time and memory in
// proportion to what it expands to; a few hundred bytes of $(foreach ...)
// can expand to millions of switches, which take minutes here. Whether the
// input expands past this many bytes is tried first (then everything is
// reset, as the expansion may $(eval) things), and such an input is passed
// over: its switches are no different from a shorter list's.
static const size_t max_expanded_length = 64 * 1024;

static bool expands_too_far(const char *value) {
  if (strchr(value, '$') == nullptr) return false;
  size_t length = 0;
  fuzz_guarded([&] {
    define_variable_global("TUNDFLAGS", 9, value, origin_environment, 1, NILF);
    char *expanded = allocated_variable_expand("$(TUNDFLAGS)");
    length = strlen(expanded);
    free(expanded);
  });
  fuzz_start();
  return length > max_expanded_length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start();
  char *text = fuzz_text(data, size);
  if (strlen(text) != size || expands_too_far(text)) {
    free(text);
    return 0;
  }
  trip first = decode_and_encode(text);
  free(text);
  // An input the decoder reports as wrong is not expected to travel whole.
  if (!first.decoded || cannot_travel()) return 0;

  fuzz_start();
  trip second = decode_and_encode(first.env.c_str());
  if (!second.decoded) round_trip_fail("the encoding does not decode", first.env, "");
  if (second.state != first.state) round_trip_fail("decoded switches differ", first.state, second.state);
  if (second.tundflags != first.tundflags)
    round_trip_fail("TUNDFLAGS differs", first.tundflags, second.tundflags);
  if (second.tflags != first.tflags) round_trip_fail("TFLAGS differs", first.tflags, second.tflags);
  return 0;
}
