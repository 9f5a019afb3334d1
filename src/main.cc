// Driver: process start-up, the switch table and its decoders, the flags
// passed to recursive invocations, the rule-file phase with re-execution,
// goal selection, the orderly exit and the data-base dump frame.
#include "main.h"

#include <getopt.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands.h"
#include "default.h"
#include "dir.h"
#include "expand.h"
#include "file.h"
#include "ar.h"
#include "function.h"
#include "job.h"
#include "misc.h"
#include "read.h"
#include "remote-stub.h"
#include "retund.h"
#include "rule.h"
#include "strcache.h"
#include "tools.h"
#include "track.h"
#include "variable.h"
#include "version.h"
#include "vpath.h"

extern char **environ;

// ---------------------------------------------------------------------------
// Globals owned by the driver.

static char *directory_before_chdir = nullptr;
static variable *default_goal_var = nullptr;
dep *goals = nullptr, *lastgoal = nullptr;
command_variable *command_variables = nullptr;

// ---------------------------------------------------------------------------
// The switch table.

namespace {

enum switch_kind {
  flag_on = 0,
  flag_off,
  text_list,
  file_list,
  positive_count,
  real_number,
  ignored
};

struct switch_entry {
  int letter;                // > 127: long-only, the value is an internal code
  switch_kind kind;
  void *value;               // int, string_list *, unsigned int or double
  unsigned int from_env : 1;  // may be set from TUNDFLAGS
  unsigned int to_env : 1;    // is written into TUNDFLAGS
  unsigned int not_when_rebuilding : 1;
  const void *no_arg_value;  // set: the argument is optional
  const void *default_value; // the value that counts as not given
  const char *long_name;
};

const unsigned int default_job_slots = tund_options_start.job_slots;
const unsigned int inf_jobs = 0;
const int default_keep_going_flag = tund_options_start.keep_going_flag;
const double default_load_average = tund_options_start.max_load_average;
const char no_arg_debug[] = "basic";
const char no_arg_output_sync[] = "target";

#define SW(l, k, v, fe, te, nr, na, dv, ln) \
  {(l), (k), (void *)(v), (fe), (te), (nr), (na), (dv), (ln)}

const switch_entry switches[] = {
    SW('b', ignored, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
    SW('B', flag_on, &opts.always_tund_set, 1, 1, 0, nullptr, nullptr, "always-tund"),
    SW('C', file_list, &opts.directories, 0, 0, 0, nullptr, nullptr, "directory"),
    SW('d', flag_on, &opts.debug_flag, 1, 1, 0, nullptr, nullptr, nullptr),
    SW(128, text_list, &opts.db_flags, 1, 1, 0, no_arg_debug, nullptr, "debug"),
    SW('e', flag_on, &opts.env_overrides, 1, 1, 0, nullptr, nullptr,
       "environment-overrides"),
    SW('f', file_list, &opts.tundfiles, 0, 0, 0, nullptr, nullptr, "file"),
    SW('h', flag_on, &opts.print_usage_flag, 0, 0, 0, nullptr, nullptr, "help"),
    SW('i', flag_on, &opts.ignore_errors_flag, 1, 1, 0, nullptr, nullptr, "ignore-errors"),
    SW('I', file_list, &opts.include_directories, 1, 1, 0, nullptr, nullptr, "include-dir"),
    SW('j', positive_count, &opts.job_slots, 1, 1, 0, &inf_jobs, &default_job_slots, "jobs"),
    SW(129, text_list, &opts.jobserver_fds, 1, 1, 0, nullptr, nullptr, "jobserver-fds"),
    SW('k', flag_on, &opts.keep_going_flag, 1, 1, 0, nullptr, &default_keep_going_flag,
       "keep-going"),
    SW('l', real_number, &opts.max_load_average, 1, 1, 0, &default_load_average,
       &default_load_average, "load-average"),
    SW('L', flag_on, &opts.check_symlink_flag, 1, 1, 0, nullptr, nullptr,
       "check-symlink-times"),
    SW('m', ignored, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
    SW('n', flag_on, &opts.just_print_flag, 1, 1, 1, nullptr, nullptr, "just-print"),
    SW('O', text_list, &opts.output_sync_option, 1, 1, 0, no_arg_output_sync, nullptr, "output-sync"),
    SW('o', file_list, &opts.old_files, 0, 0, 0, nullptr, nullptr, "old-file"),
    SW('p', flag_on, &opts.print_data_base_flag, 1, 1, 0, nullptr, nullptr, "print-data-base"),
    SW('q', flag_on, &opts.question_flag, 1, 1, 1, nullptr, nullptr, "question"),
    SW('r', flag_on, &opts.no_builtin_rules_flag, 1, 1, 0, nullptr, nullptr, "no-builtin-rules"),
    SW('R', flag_on, &opts.no_builtin_variables_flag, 1, 1, 0, nullptr, nullptr,
       "no-builtin-variables"),
    SW('s', flag_on, &opts.silent_flag, 1, 1, 0, nullptr, nullptr, "silent"),
    SW('S', flag_off, &opts.keep_going_flag, 1, 1, 0, nullptr, &default_keep_going_flag,
       "no-keep-going"),
    SW('t', flag_on, &opts.touch_flag, 1, 1, 1, nullptr, nullptr, "touch"),
    SW('v', flag_on, &opts.print_version_flag, 1, 1, 0, nullptr, nullptr, "version"),
    SW(130, text_list, &opts.verbosity_flags, 1, 1, 0, nullptr, nullptr, "verbosity"),
    SW('w', flag_on, &opts.print_directory_flag, 1, 1, 0, nullptr, nullptr, "print-directory"),
    SW(131, flag_on, &opts.inhibit_print_directory_flag, 1, 1, 0, nullptr, nullptr,
       "no-print-directory"),
    SW('W', file_list, &opts.new_files, 0, 0, 0, nullptr, nullptr, "what-if"),
    SW(132, flag_on, &opts.warn_undefined_variables_flag, 1, 1, 0, nullptr, nullptr,
       "warn-undefined-variables"),
    SW(133, text_list, &opts.eval_strings, 1, 0, 0, nullptr, nullptr, "eval"),
    SW(134, text_list, &opts.compile_commands_files, 0, 0, 0, "compile_commands.json", nullptr,
       "compile-commands"),
    SW(135, text_list, &opts.graph_files, 0, 0, 0, "-", nullptr, "graph"),
    SW(136, text_list, &opts.targets_flags, 0, 0, 0, "", nullptr, "targets"),
    SW(137, flag_on, &opts.track_recipes_flag, 1, 1, 0, nullptr, nullptr, "track-recipes"),
    SW(138, flag_on, &opts.progress_flag, 1, 1, 0, nullptr, nullptr, "progress"),
    SW(139, flag_on, &opts.explain_flag, 1, 1, 0, nullptr, nullptr, "explain"),
    SW(0, ignored, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
};
#undef SW

const struct option long_option_aliases[] = {
    {"quiet", no_argument, nullptr, 's'},
    {"stop", no_argument, nullptr, 'S'},
    {"new-file", required_argument, nullptr, 'W'},
    {"assume-new", required_argument, nullptr, 'W'},
    {"assume-old", required_argument, nullptr, 'o'},
    {"max-load", optional_argument, nullptr, 'l'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"recon", no_argument, nullptr, 'n'},
    {"tundfile", required_argument, nullptr, 'f'},
};
const int num_aliases = sizeof(long_option_aliases) / sizeof(long_option_aliases[0]);

// Room for every letter with two colons, the leading "-" and the NUL.
char options[1 + 3 * (sizeof(switches) / sizeof(switches[0])) + 1];
struct option long_options[sizeof(switches) / sizeof(switches[0]) +
                           sizeof(long_option_aliases) / sizeof(long_option_aliases[0]) + 1];

bool takes_argument(const switch_entry *cs) {
  return cs->kind == text_list || cs->kind == file_list || cs->kind == positive_count ||
         cs->kind == real_number;
}

const switch_entry *find_switch(int letter) {
  for (const switch_entry *cs = switches; cs->letter != 0; ++cs)
    if (cs->letter == letter) return cs;
  return nullptr;
}

// A separate next word that a switch with an optional number takes as its
// argument: digits only (even none) for a count, a digit or "." first for a
// real number.
bool takes_next_word_p(const switch_entry *cs, const char *word) {
  if (cs->kind == positive_count) {
    for (const char *p = word; *p != '\0'; ++p)
      if (!ISDIGIT(*p)) return false;
    return true;
  }
  if (cs->kind == real_number) return ISDIGIT(word[0]) || word[0] == '.';
  return false;
}

void string_list_add(string_list **slp, const char *s) {
  string_list *sl = *slp;
  if (sl == nullptr) {
    sl = static_cast<string_list *>(xmalloc(sizeof(string_list)));
    sl->capacity = 5;
    sl->count = 0;
    sl->items = static_cast<const char **>(xmalloc(sl->capacity * sizeof(const char *)));
    *slp = sl;
  } else if (sl->count == sl->capacity - 1) {
    // Doubling keeps a list of millions of words (a TUNDFLAGS value that
    // expands to them) linear to build.
    if (sl->capacity > UINT_MAX / 2) out_of_memory();
    sl->capacity *= 2;
    sl->items = static_cast<const char **>(
        xrealloc(sl->items, xsize_mul(sl->capacity, sizeof(const char *))));
  }
  sl->items[sl->count++] = s;
  sl->items[sl->count] = nullptr;
}

// Buffers of decoded TUNDFLAGS words: decoded switch values point into
// them, so they are kept (chained through their first word) for the run.
void *env_switch_buffers = nullptr;

// The rule file copied from standard input, owned by the process that
// created it (or that received it from the process it replaced).
char *stdin_tundfile = nullptr;
pid_t stdin_tundfile_owner = 0;
// Tells a re-executed process which -f/-o file is the copy of standard
// input, so the process that ends the run removes it.
const char stdin_marker_name[] = "TUND_STDIN_TUNDFILE";

unsigned int restarts = 0;

char current_directory[PATH_MAX];
char stdout_buffer[1024];

}  // namespace

// ---------------------------------------------------------------------------
// Switch decoding.

void init_switches(void) {
  if (options[0] != '\0') return;
  char *p = options;
  *p++ = '-';
  int n = 0;
  for (const switch_entry *cs = switches; cs->letter != 0; ++cs) {
    if (cs->letter <= 127) {
      *p++ = (char)cs->letter;
      if (takes_argument(cs)) {
        *p++ = ':';
        if (cs->no_arg_value != nullptr) *p++ = ':';
      }
    }
    if (cs->long_name == nullptr) continue;
    long_options[n].name = cs->long_name;
    long_options[n].flag = nullptr;
    long_options[n].val = cs->letter;
    if (!takes_argument(cs))
      long_options[n].has_arg = no_argument;
    else if (cs->no_arg_value != nullptr)
      long_options[n].has_arg = optional_argument;
    else
      long_options[n].has_arg = required_argument;
    ++n;
  }
  *p = '\0';
  for (int i = 0; i < num_aliases; ++i) long_options[n++] = long_option_aliases[i];
  long_options[n] = {nullptr, 0, nullptr, 0};
}

const char *switches_short_options(void) {
  init_switches();
  return options;
}

void handle_non_switch_argument(const char *arg, int env) {
  if (arg[0] == '-' && arg[1] == '\0') return;

  // The assignment parser may write into its line; argv stays intact for a
  // later re-execution.
  char *copy = xstrdup(arg);
  variable *v = try_variable_definition(NILF, copy, origin_command_line, 0);
  free(copy);
  if (v != nullptr) {
    command_variable *cv;
    for (cv = command_variables; cv != nullptr; cv = cv->next)
      if (cv->variable == v) break;
    if (cv == nullptr) {
      cv = static_cast<command_variable *>(xmalloc(sizeof(command_variable)));
      cv->variable = v;
      cv->next = command_variables;
      command_variables = cv;
    }
    return;
  }
  if (env) return;

  file *f = enter_file(expand_command_line_file(arg));
  f->command_line_target = 1;
  dep *d = alloc_dep();
  d->file = f;
  if (lastgoal == nullptr)
    goals = d;
  else
    lastgoal->next = d;
  lastgoal = d;

  variable *gv = lookup_variable(STRING_SIZE_TUPLE("TUNDCMDGOALS"));
  if (gv == nullptr) {
    define_variable_cname("TUNDCMDGOALS", f->name, origin_default, 0);
  } else {
    size_t ol = strlen(gv->value), nl = strlen(f->name);
    char *value = static_cast<char *>(xmalloc(ol + 1 + nl + 1));
    memcpy(value, gv->value, ol);
    value[ol] = ' ';
    memcpy(value + ol + 1, f->name, nl + 1);
    define_variable_cname("TUNDCMDGOALS", value, origin_default, 0);
    free(value);
  }
}

void decode_switches(int argc, const char **argv, int env) {
  init_switches();
  if (argc < 1) return;

  // The parser's own messages name the program as every other message does.
  char **words = static_cast<char **>(xmalloc((argc + 1) * sizeof(char *)));
  words[0] = const_cast<char *>(program);
  for (int i = 1; i < argc; ++i) words[i] = const_cast<char *>(argv[i]);
  words[argc] = nullptr;

  int bad = 0;
  opterr = !env;
  optind = 0;  // full re-initialisation of the parser
  while (optind < argc) {
    int c = getopt_long(argc, words, options, long_options, nullptr);
    if (c == EOF) break;
    if (c == 1) {
      handle_non_switch_argument(optarg, env);
      continue;
    }
    if (c == '?') {
      bad = 1;
      continue;
    }
    const switch_entry *cs = find_switch(c);
    if (cs == nullptr) continue;
    bool applies = !env || cs->from_env;
    switch (cs->kind) {
      case flag_on:
      case flag_off:
        if (applies) *static_cast<int *>(cs->value) = cs->kind == flag_on;
        break;
      case text_list:
      case file_list: {
        if (!applies) break;
        const char *arg = optarg;
        if (arg == nullptr) {
          arg = xstrdup(static_cast<const char *>(cs->no_arg_value));
        } else if (*arg == '\0') {
          if (cs->letter <= 127) {
            char opt[2] = {(char)cs->letter, '\0'};
            error(NILF, _("the `%s%s' option requires a non-empty string argument"), "-", opt);
          } else {
            error(NILF, _("the `%s%s' option requires a non-empty string argument"), "--",
                  cs->long_name);
          }
          bad = 1;
        }
        // An empty name is kept as it stands: it is already reported, and
        // normalising it would end the run before the usage text.
        if (cs->kind == file_list && *arg != '\0') arg = expand_command_line_file(arg);
        string_list_add(static_cast<string_list **>(cs->value), arg);
        break;
      }
      case positive_count: {
        if (optarg == nullptr && optind < argc && takes_next_word_p(cs, words[optind]))
          optarg = words[optind++];
        if (!applies) break;
        if (optarg == nullptr) {
          *static_cast<unsigned int *>(cs->value) =
              *static_cast<const unsigned int *>(cs->no_arg_value);
          break;
        }
        const char *p = optarg;
        while (ISDIGIT(*p)) ++p;
        errno = 0;
        unsigned long n = strtoul(optarg, nullptr, 10);
        if (n < 1 || *p != '\0' || p == optarg || errno == ERANGE || n > UINT_MAX) {
          error(NILF, _("the `-%c' option requires a positive integral argument"), cs->letter);
          bad = 1;
        } else {
          *static_cast<unsigned int *>(cs->value) = (unsigned int)n;
        }
        break;
      }
      case real_number:
        if (optarg == nullptr && optind < argc && takes_next_word_p(cs, words[optind]))
          optarg = words[optind++];
        if (!applies) break;
        *static_cast<double *>(cs->value) =
            optarg != nullptr ? strtod(optarg, nullptr)
                              : *static_cast<const double *>(cs->no_arg_value);
        break;
      case ignored:
        break;
    }
  }

  // Words after "--" are never switches.
  for (int i = optind; i < argc; ++i) handle_non_switch_argument(words[i], env);
  free(words);

  if (!env && (bad || opts.print_usage_flag)) {
    print_usage(bad);
    die(bad ? 2 : 0);
  }
}

void decode_env_switches(const char *envar, size_t len) {
  char *ref = static_cast<char *>(xmalloc(xsize_add(len, 4)));
  ref[0] = '$';
  ref[1] = '(';
  memcpy(ref + 2, envar, len);
  ref[len + 2] = ')';
  ref[len + 3] = '\0';
  char *value = xstrdup(variable_expand(ref));
  free(ref);

  const char *p = next_token(value);
  size_t vlen = strlen(p);
  if (vlen == 0) {
    free(value);
    return;
  }

  // Layout: a link to the previous buffer, one spare byte (room for the "-"
  // put before a letters-only first word), then the words.
  char *block = static_cast<char *>(xmalloc(xsize_add(xsize_mul(vlen, 2), sizeof(void *) + 2)));
  memcpy(block, &env_switch_buffers, sizeof(void *));
  env_switch_buffers = block;
  char *buf = block + sizeof(void *);
  char *q = buf + 1;

  const char **argv = static_cast<const char **>(xmalloc(xsize_mul(vlen + 3, sizeof(char *))));
  size_t argc = 0;
  argv[argc++] = "";
  argv[argc++] = q;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
    } else if (ISBLANK(*p)) {
      *q++ = '\0';
      do ++p;
      while (ISBLANK(*p));
      if (*p == '\0') break;
      argv[argc++] = q;
      continue;
    }
    *q++ = *p++;
  }
  *q = '\0';
  argv[argc] = nullptr;
  free(value);

  // A value of letters only (the usual form) is a group of short switches.
  if (argv[1][0] != '-' && strchr(argv[1], '=') == nullptr) {
    buf[0] = '-';
    argv[1] = buf;
  }

  // The switch parser counts words in an int; more would take more
  // memory than there is.
  if (argc > INT_MAX) out_of_memory();
  decode_switches((int)argc, argv, 1);
  free(argv);
}

TUND_NO_COVERAGE void reset_switches(void) {
  tund_options_reset();
  while (env_switch_buffers != nullptr) {
    void *next;
    memcpy(&next, env_switch_buffers, sizeof next);
    free(env_switch_buffers);
    env_switch_buffers = next;
  }
  while (command_variables != nullptr) {
    command_variable *next = command_variables->next;
    free(command_variables);
    command_variables = next;
  }
  while (goals != nullptr) {
    dep *next = goals->next;
    free_dep(goals);
    goals = next;
  }
  lastgoal = nullptr;
}

void decode_debug_flags(void) {
  if (opts.debug_flag) opts.db_level = DB_ALL;
  if (opts.db_flags == nullptr) return;
  for (unsigned int i = 0; i < opts.db_flags->count; ++i) {
    const char *p = opts.db_flags->items[i];
    while (1) {
      switch (tolower((unsigned char)p[0])) {
        case 'a':
          opts.db_level |= DB_ALL;
          break;
        case 'b':
          opts.db_level |= DB_BASIC;
          break;
        case 'i':
          opts.db_level |= DB_BASIC | DB_IMPLICIT;
          break;
        case 'j':
          opts.db_level |= DB_JOBS;
          break;
        case 'm':
          opts.db_level |= DB_BASIC | DB_TUNDFILES;
          break;
        case 'v':
          opts.db_level |= DB_BASIC | DB_VERBOSE;
          break;
        default:
          fatal(NILF, _("unknown debug level specification `%s'"), p);
      }
      while (*++p != '\0')
        if (*p == ',' || *p == ' ') break;
      if (*p == '\0') break;
      ++p;
    }
  }
}

void decode_output_sync(void) {
  if (opts.output_sync_option == nullptr || opts.output_sync_option->count == 0) return;
  const char *type = opts.output_sync_option->items[opts.output_sync_option->count - 1];
  if (streq(type, "none"))
    opts.output_sync = OUTPUT_SYNC_NONE;
  else if (streq(type, "line"))
    opts.output_sync = OUTPUT_SYNC_LINE;
  else if (streq(type, "target"))
    opts.output_sync = OUTPUT_SYNC_TARGET;
  else
    fatal(NILF, _("unknown output-sync type `%s'"), type);
}

namespace {

// quote_for_env, with every dollar sign written `dollars` times.
char *quote_switch_argument(char *out, const char *in, int dollars) {
  for (; *in != '\0'; ++in) {
    if (*in == '$') {
      for (int i = 0; i < dollars; ++i) *out++ = '$';
      continue;
    }
    if (ISBLANK(*in) || *in == '\\') *out++ = '\\';
    *out++ = *in;
  }
  return out;
}

}  // namespace

char *quote_for_env(char *out, const char *in) { return quote_switch_argument(out, in, 2); }

namespace {

// The switch text of the last define_tundflags, quoted as in TFLAGS.
char *switches_text;

struct flag_item {
  flag_item *next;
  const switch_entry *cs;
  const char *arg;  // null: no argument; "" : argument omitted
  char *owned;      // printed number, freed with the item
};

}  // namespace

const char *define_tundflags(int all, int rebuilding) {
  flag_item *flags = nullptr;
  size_t need = 2;

  auto add = [&](const switch_entry *cs, const char *arg, char *owned) {
    flag_item *f = static_cast<flag_item *>(xmalloc(sizeof(flag_item)));
    f->cs = cs;
    f->arg = arg;
    f->owned = owned;
    f->next = flags;
    flags = f;
    need += 4 + (cs->long_name ? strlen(cs->long_name) : 1) + 2;
    if (arg != nullptr) need += 4 * strlen(arg) + 2;
  };

  // Items go to the front, so the list ends up in reverse table order.
  for (const switch_entry *cs = switches; cs->letter != 0; ++cs) {
    if (!cs->to_env || (rebuilding && cs->not_when_rebuilding)) continue;
    switch (cs->kind) {
      case flag_on:
      case flag_off: {
        int v = *static_cast<const int *>(cs->value);
        if ((cs->kind == flag_on) == (v != 0) &&
            (cs->default_value == nullptr || v != *static_cast<const int *>(cs->default_value)))
          add(cs, nullptr, nullptr);
        break;
      }
      case positive_count: {
        if (!all) break;
        unsigned int v = *static_cast<const unsigned int *>(cs->value);
        if (cs->default_value != nullptr &&
            v == *static_cast<const unsigned int *>(cs->default_value))
          break;
        if (cs->no_arg_value != nullptr &&
            v == *static_cast<const unsigned int *>(cs->no_arg_value))
          add(cs, "", nullptr);
        else if (cs->letter == 'j')
          add(cs, "1", nullptr);
        else {
          char *s = static_cast<char *>(xmalloc(24));
          snprintf(s, 24, "%u", v);
          add(cs, s, s);
        }
        break;
      }
      case real_number: {
        if (!all) break;
        double v = *static_cast<const double *>(cs->value);
        if (cs->default_value != nullptr && v == *static_cast<const double *>(cs->default_value))
          break;
        if (cs->no_arg_value != nullptr && v == *static_cast<const double *>(cs->no_arg_value)) {
          add(cs, "", nullptr);
        } else {
          // As "%g" prints it, with more digits when those six would give
          // a recursive invocation another value.
          char *s = static_cast<char *>(xmalloc(64));
          if (v == 0) v = 0;  // "-0" would not be read back as the argument
          snprintf(s, 64, "%g", v);
          for (int digits = 7; digits <= 17 && strtod(s, nullptr) != v; ++digits)
            snprintf(s, 64, "%.*g", digits, v);
          add(cs, s, s);
        }
        break;
      }
      case text_list:
      case file_list: {
        if (!all) break;
        const string_list *sl = *static_cast<string_list *const *>(cs->value);
        if (sl == nullptr) break;
        // Last first: the row's items end up in their own order.
        for (unsigned int i = sl->count; i-- > 0;) {
          const char *item = sl->items[i];
          if (cs->kind == file_list && item[0] == '~') {
            // A name that begins with a tilde only after a leading "./" was
            // dropped: written as it stands, the recursive invocation would
            // take it for a home directory. "./" keeps it the same name.
            size_t l = strlen(item);
            char *s = static_cast<char *>(xmalloc(l + 3));
            memcpy(s, "./", 2);
            memcpy(s + 2, item, l + 1);
            add(cs, s, s);
          } else {
            add(cs, item, nullptr);
          }
        }
        break;
      }
      case ignored:
        break;
    }
  }

  // The switch text, with each dollar sign of an argument written
  // `dollars` times; returns its end.
  auto compose = [&](char *buf, int dollars) {
    char *p = buf;
    *p++ = '-';
    for (flag_item *f = flags; f != nullptr; f = f->next) {
      bool long_only = f->cs->letter > 127;
      if (long_only) {
        *p++ = ' ';
        *p++ = '-';
        *p++ = '-';
        size_t l = strlen(f->cs->long_name);
        memcpy(p, f->cs->long_name, l);
        p += l;
      } else {
        *p++ = (char)f->cs->letter;
      }
      if (f->arg != nullptr) {
        if (*f->arg != '\0') {
          // A short switch with an optional text argument (-O) takes it
          // only attached; an optional number is also taken from the next
          // word.
          if (long_only)
            *p++ = '=';
          else if (f->cs->kind != text_list || f->cs->no_arg_value == nullptr)
            *p++ = ' ';
          p = quote_switch_argument(p, f->arg, dollars);
        }
        *p++ = ' ';
        *p++ = '-';
      } else if (long_only) {
        *p++ = ' ';
        *p++ = '-';
      }
    }
    if (p == buf + 1) {
      p = buf;
    } else if (p[-1] == '-') {
      p -= 2;
    }
    *p = '\0';
    return p;
  };

  // TFLAGS is passed on as it stands. TUNDFLAGS is expanded when it is
  // put into a recipe's environment and again when the recursive
  // invocation decodes it, so a dollar sign of an argument is doubled
  // twice there (the texts the references added below stand for are made
  // for the decoder's expansion alone).
  free(switches_text);
  switches_text = static_cast<char *>(xcalloc(need));
  compose(switches_text, 2);
  define_variable_cname("TFLAGS", switches_text, origin_environment, 1);

  // Room for the trailing references added below.
  need += sizeof(" $(-*-eval-flags-*-)") + sizeof(" -- $(-*-command-variables-*-)");
  char *buf = static_cast<char *>(xcalloc(need));
  char *p = compose(buf, 4);
  while (flags != nullptr) {
    flag_item *next = flags->next;
    free(flags->owned);
    free(flags);
    flags = next;
  }

  if (opts.eval_strings != nullptr && opts.eval_strings->count > 0) {
    if (p != buf) *p++ = ' ';
    p = stpcpy(p, "$(-*-eval-flags-*-)");
  }
  // The switch text never ends in the " -" that follows a valued switch
  // (compose drops it): a dash at its end is an argument's own.
  if (all && command_variables != nullptr) {
    // Alone, the assignments still need the "--" when one of them begins
    // with a dash, which the decoder would take for switches.
    bool dash = false;
    for (command_variable *cv = command_variables; cv != nullptr && !dash; cv = cv->next)
      dash = cv->variable->name[0] == '-';
    if (p != buf)
      p = stpcpy(p, " -- ");
    else if (dash)
      p = stpcpy(p, "-- ");
    p = stpcpy(p, posix_pedantic ? "$(-*-command-variables-*-)" : "$(TUNDOVERRIDES)");
  }

  const char *value = buf;
  if (buf[0] == '-' && buf[1] != '-') ++value;
  variable *v = define_variable_cname("TUNDFLAGS", value, origin_file, 1);
  free(buf);
  if (!all) v->export_mode = export_always;
  global_variables_changed();
  return v->value;
}

// ---------------------------------------------------------------------------
// Usage and version texts.

void print_version(void) {
  static int printed = 0;
  if (printed) return;
  printed = 1;
  const char *precede = opts.print_data_base_flag ? "# " : "";
  printf(_("%sIXO Tund %s\n"), precede, version_string);
  printf(_("%sBuilt for %s\n"), precede, tund_host);
  printf(_("%sCopyright (C) 2026 the tund developers.\n"), precede);
  printf(_("%sThis program is provided as is, without warranty of any kind.\n"), precede);
  fflush(stdout);
}

void print_usage(int bad) {
  static const char *const lines[] = {
      N_("Options:\n"),
      N_("  -b, -m                      Ignored for compatibility.\n"),
      N_("  -B, --always-tund           Unconditionally tund all targets.\n"),
      N_("  -C DIRECTORY, --directory=DIRECTORY\n"
         "                              Change to DIRECTORY before doing anything.\n"),
      N_("  -d                          Print lots of debugging information.\n"),
      N_("  --debug[=FLAGS]             Print various types of debugging information.\n"),
      N_("  -e, --environment-overrides\n"
         "                              Environment variables override tundfiles.\n"),
      N_("  --eval=STRING               Evaluate STRING as a tundfile statement.\n"),
      N_("  --explain                   Say why each target is rebuilt.\n"),
      N_("  -f FILE, --file=FILE, --tundfile=FILE\n"
         "                              Read FILE as a tundfile.\n"),
      N_("  -h, --help                  Print this message and exit.\n"),
      N_("  -i, --ignore-errors         Ignore errors from recipes.\n"),
      N_("  -I DIRECTORY, --include-dir=DIRECTORY\n"
         "                              Search DIRECTORY for included tundfiles.\n"),
      N_("  -j [N], --jobs[=N]          Allow N jobs at once; infinite jobs with no arg.\n"),
      N_("  -k, --keep-going            Keep going when some targets can't be made.\n"),
      N_("  -l [N], --load-average[=N], --max-load[=N]\n"
         "                              Don't start multiple jobs unless load is below N.\n"),
      N_("  -L, --check-symlink-times   Use the latest mtime between symlinks and target.\n"),
      N_("  -n, --just-print, --dry-run, --recon\n"
         "                              Don't actually run any recipe; just print them.\n"),
      N_("  -O[TYPE], --output-sync[=TYPE]\n"
         "                              Group the output of parallel jobs by TYPE\n"
         "                              (target, line or none; target by default).\n"),
      N_("  -o FILE, --old-file=FILE, --assume-old=FILE\n"
         "                              Consider FILE to be very old and don't retund it.\n"),
      N_("  -p, --print-data-base       Print tund's internal database.\n"),
      N_("  --progress                  Count the targets started: [N/M].\n"),
      N_("  -q, --question              Run no recipe; exit status says if up to date.\n"),
      N_("  -r, --no-builtin-rules      Disable the built-in implicit rules.\n"),
      N_("  -R, --no-builtin-variables  Disable the built-in variable settings.\n"),
      N_("  -s, --silent, --quiet       Don't echo recipes.\n"),
      N_("  -S, --no-keep-going, --stop\n"
         "                              Turns off -k.\n"),
      N_("  -t, --touch                 Touch targets instead of remaking them.\n"),
      N_("  -v, --version               Print the version number of tund and exit.\n"),
      N_("  -w, --print-directory       Print the current directory.\n"),
      N_("  --no-print-directory        Turn off -w, even if it was turned on implicitly.\n"),
      N_("  -W FILE, --what-if=FILE, --new-file=FILE, --assume-new=FILE\n"
         "                              Consider FILE to be infinitely new.\n"),
      N_("  --warn-undefined-variables  Warn when an undefined variable is referenced.\n"),
      N_("  --compile-commands[=FILE]   Write the compile commands to FILE as JSON.\n"),
      N_("  --graph[=FILE]              Write the dependency graph to FILE in dot.\n"),
      N_("  --targets[=all]             List the targets of the tundfiles.\n"),
      N_("  --track-recipes             Remake targets whose recipe changed.\n"),
  };
  if (opts.print_version_flag) print_version();
  FILE *usageto = bad ? stderr : stdout;
  fprintf(usageto, _("Usage: %s [options] [target] ...\n"), program);
  for (const char *line : lines) fputs(_(line), usageto);
  fprintf(usageto, _("\nThis program built for %s\n"), tund_host);
  fputs(_("Report problems to the tund developers.\n"), usageto);
  fflush(usageto);
}

// ---------------------------------------------------------------------------
// The data-base dump.

void print_data_base(void) {
  time_t when = time(nullptr);
  printf(_("\n# Tund data base, printed on %s"), ctime(&when));
  print_variable_data_base();
  print_dir_data_base();
  print_rule_data_base();
  print_file_data_base();
  print_vpath_data_base();
  strcache_print_stats("#");
  when = time(nullptr);
  printf(_("\n# Finished Tund data base on %s\n"), ctime(&when));
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// Helpers of the main flow.

void log_working_directory(int entering) {
  static int entered = 0;
  entering = entering != 0;
  if (!opts.print_directory_flag || entering == entered) return;
  entered = entering;

  if (opts.print_data_base_flag) fputs("# ", stdout);
  if (tundlevel == 0) {
    if (starting_directory == nullptr)
      printf(entering ? _("%s: Entering an unknown directory\n")
                      : _("%s: Leaving an unknown directory\n"),
             program);
    else
      printf(entering ? _("%s: Entering directory `%s'\n") : _("%s: Leaving directory `%s'\n"),
             program, starting_directory);
  } else {
    if (starting_directory == nullptr)
      printf(entering ? _("%s[%u]: Entering an unknown directory\n")
                      : _("%s[%u]: Leaving an unknown directory\n"),
             program, tundlevel);
    else
      printf(entering ? _("%s[%u]: Entering directory `%s'\n")
                      : _("%s[%u]: Leaving directory `%s'\n"),
             program, tundlevel, starting_directory);
  }
  fflush(stdout);
}

const char *expand_command_line_file(const char *name) {
  if (name[0] == '\0') fatal(NILF, _("empty string invalid as file name"));

  char *expanded = nullptr;
  if (name[0] == '~') {
    expanded = tilde_expand(name);
    if (expanded != nullptr) name = expanded;
  }
  while (name[0] == '.' && name[1] == '/' && name[2] != '\0') {
    name += 2;
    while (*name == '/') ++name;
  }
  if (*name == '\0') name = "./";
  const char *cached = strcache_add(name);
  free(expanded);
  return cached;
}

FILE *open_tmpfile(char **name, const char *template_) {
  char *tmpl = xstrdup(template_);
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    free(tmpl);
    *name = nullptr;
    return nullptr;
  }
  *name = tmpl;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    int e = errno;
    close(fd);
    unlink(tmpl);
    errno = e;
  }
  return f;
}

void remove_stdin_tundfile_for_signal(void) {
  // Only async-signal-safe calls: this runs in the fatal-signal handler.
  const char *name = stdin_tundfile;
  if (name != nullptr && stdin_tundfile_owner == getpid()) unlink(name);
}

void debug_signal_handler(int sig) {
  if (signal_reached_spawned_child(sig)) return;
  opts.db_level = opts.db_level ? DB_NONE : DB_BASIC;
}

void connect_modules(void) {
  misc_die_hook = die;
  misc_before_message_hook = log_working_directory;
  commands_fatal_signal_hook = remove_stdin_tundfile_for_signal;
  model_hooks = {parse_file_seq,      find_percent,       find_percent_cached,
                 print_commands,      set_file_variables, dir_file_exists_p};
  function_hooks = {eval_buffer, forget_read_mtimes, construct_command_argv,
                    [](int in, int out, char **argv, char **envp) {
                      return job_os.spawn(in, out, 2, argv, envp);
                    },
                    reap_children};
  ar_f_mtime_hook = f_mtime;
}

void initialize_global_hash_tables(void) {
  init_hash_global_variable_set();
  strcache_init();
  init_hash_files();
  hash_init_directories();
  hash_init_function_table();
}

namespace {

// Removes the standard-input rule file, once, in the process that owns it.
void remove_stdin_tundfile(int report) {
  if (stdin_tundfile == nullptr || stdin_tundfile_owner != getpid()) return;
  if (unlink(stdin_tundfile) < 0 && errno != ENOENT && report)
    perror_with_name(_("unlink (temporary file): "), stdin_tundfile);
  // Forget the name before freeing it: the fatal-signal handler reads it.
  char *name = stdin_tundfile;
  stdin_tundfile = nullptr;
  free(name);
}

bool in_list_p(const string_list *sl, const char *name) {
  if (sl == nullptr) return false;
  for (unsigned int i = 0; i < sl->count; ++i)
    if (streq(sl->items[i], name)) return true;
  return false;
}

// The level a TUNDLEVEL value gives: the whole text a decimal number (leading
// white space and a "+" allowed, as strtoul reads one) no larger than UINT_MAX - 1,
// so that the children's level one higher still fits; anything else is 0.
unsigned int parse_tundlevel(const char *text) {
  const char *p = text;
  while (isspace((unsigned char)*p)) ++p;
  if (*p == '+') ++p;
  if (!isdigit((unsigned char)*p)) return 0;
  unsigned long long level = 0;
  for (; isdigit((unsigned char)*p); ++p) {
    level = level * 10 + (unsigned int)(*p - '0');
    if (level > UINT_MAX - 1) return 0;
  }
  return *p == '\0' ? (unsigned int)level : 0;
}

// The program's name as one word of a /bin/sh command line, for the
// recursive value of TUND: null when it holds nothing the shell would
// interpret, else the name in single quotes (an embedded quote as '\'') with
// each "$" doubled so that expansion gives it back.
char *shell_quoted_program(const char *name) {
  static const char interpreted[] = " \t\n\r\v\f|&;<>()$`\\\"'*?[]#~{}!^";
  if (strpbrk(name, interpreted) == nullptr) return nullptr;
  size_t len = 3;
  for (const char *p = name; *p != '\0'; ++p) len += *p == '\'' ? 4 : *p == '$' ? 2 : 1;
  char *quoted = static_cast<char *>(xmalloc(len));
  char *o = quoted;
  *o++ = '\'';
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p == '\'') {
      memcpy(o, "'\\''", 4);
      o += 4;
    } else {
      if (*p == '$') *o++ = '$';
      *o++ = *p;
    }
  }
  *o++ = '\'';
  *o = '\0';
  return quoted;
}

void install_signal(int sig, void (*handler)(int), struct sigaction *old) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, old);
}

void mark_new_files(void) {
  if (opts.new_files == nullptr) return;
  for (unsigned int i = 0; i < opts.new_files->count; ++i) {
    file *f = enter_file(opts.new_files->items[i]);
    f->mtime = f->initial_mtime = NEW_MTIME;
  }
}

[[noreturn]] void reexecute(int argc, char **argv) {
  remove_intermediates(0);
  if (opts.print_data_base_flag) print_data_base();
  log_working_directory(0);
  clean_jobserver(0);

  rewrite_tundfile_args(argc, argv);

  char **nargv = static_cast<char **>(xmalloc((argc + 2) * sizeof(char *)));
  memcpy(nargv, argv, argc * sizeof(char *));
  int nargc = argc;
  if (stdin_tundfile != nullptr) {
    size_t l = strlen(stdin_tundfile);
    char *o = static_cast<char *>(xmalloc(l + 3));
    o[0] = '-';
    o[1] = 'o';
    memcpy(o + 2, stdin_tundfile, l + 1);
    bool present = false;
    for (int i = 1; i < argc; ++i)
      if (streq(argv[i], o)) present = true;
    if (present)
      free(o);
    else
      nargv[nargc++] = o;
    setenv(stdin_marker_name, stdin_tundfile, 1);
  }
  nargv[nargc] = nullptr;

  if (opts.directories != nullptr && opts.directories->count > 0) {
    if (directory_before_chdir == nullptr || chdir(directory_before_chdir) < 0) {
      if (directory_before_chdir != nullptr) perror_with_name("chdir", "");
      fatal(NILF, _("Couldn't change back to original directory."));
    }
  }

  ++restarts;
  {
    // The new process decodes the value with one expansion, before it has
    // defined what the references of TUNDFLAGS stand for: it gets the
    // switch text of TFLAGS (its own command line gives it the assignments
    // and --eval strings).
    define_tundflags(1, 1);
    const char *flags = switches_text;
    size_t l = strlen(flags);
    char *e = static_cast<char *>(xmalloc(sizeof("TUNDFLAGS=") + l));
    memcpy(e, "TUNDFLAGS=", sizeof("TUNDFLAGS=") - 1);
    memcpy(e + sizeof("TUNDFLAGS=") - 1, flags, l + 1);
    putenv(e);
  }

  // A trace of the rule-file phase, which runs with debugging off unless
  // the rule-file bit is set.
  if (ISDB(DB_TUNDFILES)) {
    printf(_("Re-executing[%u]:"), restarts);
    for (int i = 0; nargv[i] != nullptr; ++i) printf(" %s", nargv[i]);
    putchar('\n');
  }

  unsigned int count = restarts;
  for (char **ep = environ; *ep != nullptr; ++ep) {
    if (strneq(*ep, "TUNDLEVEL=", sizeof("TUNDLEVEL=") - 1)) {
      char *e = static_cast<char *>(xmalloc(sizeof("TUNDLEVEL=") + 12));
      snprintf(e, sizeof("TUNDLEVEL=") + 12, "%s=%u", "TUNDLEVEL", tundlevel);
      *ep = e;
    } else if (strneq(*ep, "TUND_RESTARTS=", sizeof("TUND_RESTARTS=") - 1)) {
      char *e = static_cast<char *>(xmalloc(sizeof("TUND_RESTARTS=") + 12));
      snprintf(e, sizeof("TUND_RESTARTS=") + 12, "TUND_RESTARTS=%u", count);
      *ep = e;
      count = 0;
    }
  }
  if (count != 0) {
    char *e = static_cast<char *>(xmalloc(sizeof("TUND_RESTARTS=") + 12));
    snprintf(e, sizeof("TUND_RESTARTS=") + 12, "TUND_RESTARTS=%u", count);
    putenv(e);
  }

  fflush(stdout);
  fflush(stderr);
  if (job_rfd >= 0) {
    close(job_rfd);
    job_rfd = -1;
  }
  exec_command(nargv, environ);
}

// Brings the rule files themselves up to date; returns the rule-file status
// (0, or 2 when one failed to be rebuilt). Re-executes when one changed.
int update_tundfiles(int argc, char **argv) {
  int status = 0;
  int orig_db_level = opts.db_level;
  if (!ISDB(DB_TUNDFILES)) opts.db_level = DB_NONE;
  DB(DB_BASIC, (_("Updating tundfiles....\n")));

  unsigned int n = 0;
  for (dep *d = read_tundfiles; d != nullptr; d = d->next) ++n;
  FILE_TIMESTAMP *mtimes = static_cast<FILE_TIMESTAMP *>(xmalloc((n + 1) * sizeof(FILE_TIMESTAMP)));
  unsigned int mm_idx = 0;

  dep *last = nullptr;
  for (dep *d = read_tundfiles; d != nullptr;) {
    file *f = d->file;
    bool loops = false;
    if (f->double_colon != nullptr) {
      for (file *e = f->double_colon; e != nullptr; e = e->dc_next)
        if (e->deps == nullptr && e->cmds != nullptr) {
          loops = true;
          break;
        }
    }
    if (loops) {
      DB(DB_VERBOSE, (_("Tundfile `%s' might loop; not remaking it.\n"), f->name));
      dep *next = d->next;
      if (last == nullptr)
        read_tundfiles = next;
      else
        last->next = next;
      free_dep(d);
      d = next;
      continue;
    }
    // The time the file had when it was read stands for a stat of it.
    struct timespec read_time;
    if (f->mtime == UNKNOWN_MTIME && read_mtime_of(f, &read_time))
      mtimes[mm_idx++] = f_mtime_known(f, &read_time);
    else
      mtimes[mm_idx++] = file_mtime_no_search(f);
    last = d;
    d = d->next;
  }

  forget_read_mtimes();

  define_tundflags(1, 1);
  rebuilding_tundfiles = 1;
  int result = update_goal_chain(read_tundfiles);
  rebuilding_tundfiles = 0;

  switch (result) {
    case -1:
    case 1:
      break;
    case 0:
      free(mtimes);
      opts.db_level = orig_db_level;
      reexecute(argc, argv);
    case 2: {
      bool any_remade = false, any_failed = false;
      unsigned int i = 0;
      for (dep *d = read_tundfiles; d != nullptr; d = d->next, ++i) {
        file *f = d->file;
        f->considered = 0;
        if (f->updated) {
          if (f->update_status == 0) {
            any_remade |= file_mtime_no_search(f) != mtimes[i];
          } else if (!(d->outcome & READ_DONT_CARE)) {
            error(NILF, _("Failed to retund tundfile `%s'."), f->name);
            FILE_TIMESTAMP mt = file_mtime_no_search(f);
            any_remade |= mt != NONEXISTENT_MTIME && mt != mtimes[i];
            status = 2;
          }
        } else if (!(d->outcome & READ_DONT_CARE)) {
          if (d->outcome & READ_SEARCH_DIRS) {
            error(NILF, _("Included tundfile `%s' was not found."), dep_name(d));
          } else {
            error(NILF, _("Tundfile `%s' was not found"), dep_name(d));
            any_failed = true;
          }
        }
      }
      while (read_tundfiles != nullptr) {
        dep *next = read_tundfiles->next;
        free_dep(read_tundfiles);
        read_tundfiles = next;
      }
      if (any_remade) {
        free(mtimes);
        opts.db_level = orig_db_level;
        reexecute(argc, argv);
      }
      if (any_failed) die(2);
      break;
    }
    default:
      abort();
  }

  opts.db_level = orig_db_level;
  free(mtimes);
  return status;
}

// Copies standard input into a temporary rule file and puts its name in
// place of the "-" in the -f list.
void read_stdin_tundfile(void) {
  for (unsigned int i = 0; i < opts.tundfiles->count; ++i) {
    if (!streq(opts.tundfiles->items[i], "-")) continue;
    if (stdin_tundfile != nullptr)
      fatal(NILF, _("Tundfile from standard input specified twice."));

    const char *tmpdir = getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0') tmpdir = "/var/tmp/";
    size_t l = strlen(tmpdir);
    char *tmpl = static_cast<char *>(xmalloc(l + sizeof("/ItXXXXXX")));
    memcpy(tmpl, tmpdir, l);
    char *p = tmpl + l;
    if (tmpdir[l - 1] != '/') *p++ = '/';
    memcpy(p, "ItXXXXXX", sizeof("ItXXXXXX"));

    // A fatal signal between creating the file and recording its name
    // would leave it behind: hold the signals until the name is known.
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &fatal_signal_set, &old_mask);
    char *name;
    FILE *out = open_tmpfile(&name, tmpl);
    free(tmpl);
    if (out == nullptr) pfatal_with_name(_("fopen (temporary file)"));
    stdin_tundfile_owner = getpid();
    stdin_tundfile = name;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    // A read error would leave the rule file cut short: fatal, as for a
    // named rule file.
    char buf[2048];
    while (!feof(stdin) && !ferror(stdin)) {
      size_t n = fread(buf, 1, sizeof buf, stdin);
      int read_errno = errno;
      if (n > 0 && fwrite(buf, 1, n, out) != n) pfatal_with_name(_("fwrite (temporary file)"));
      if (ferror(stdin)) {
        errno = read_errno;
        pfatal_with_name("-");
      }
    }
    if (fclose(out) != 0) pfatal_with_name(_("fwrite (temporary file)"));

    opts.tundfiles->items[i] = strcache_add(stdin_tundfile);
    file *f = enter_file(opts.tundfiles->items[i]);
    f->updated = 1;
    f->update_status = 0;
    f->command_state = cs_finished;
    f->intermediate = 0;
    f->optional = 0;
  }
}

// In a re-executed process: adopt the standard-input copy the process
// before it made, when it is named both by -f and by -o.
void adopt_stdin_tundfile(const char *marker) {
  if (marker == nullptr || *marker == '\0' || restarts == 0) return;
  const char *name = expand_command_line_file(marker);
  if (!in_list_p(opts.tundfiles, name) || !in_list_p(opts.old_files, name)) return;
  stdin_tundfile_owner = getpid();
  stdin_tundfile = xstrdup(name);
}

}  // namespace

char *command_variables_text(void) {
  size_t need = 1;
  for (command_variable *cv = command_variables; cv != nullptr; cv = cv->next)
    need += 4 * strlen(cv->variable->name) + 4 * strlen(cv->variable->value) + 5;
  char *buf = static_cast<char *>(xmalloc(need));
  char *p = buf;
  // The recursive invocation expands the text once when it decodes it, and
  // its definition expands the name, and a simple variable's value, once
  // more: their dollar signs are doubled twice.
  for (command_variable *cv = command_variables; cv != nullptr; cv = cv->next) {
    if (p != buf) *p++ = ' ';
    p = quote_switch_argument(p, cv->variable->name, 4);
    // A name that ends in an operator's first character keeps it: an
    // escaped blank separates the two.
    size_t nl = strlen(cv->variable->name);
    if (cv->variable->recursive && nl > 0 && strchr("+?", cv->variable->name[nl - 1]) != nullptr) {
      *p++ = '\\';
      *p++ = ' ';
    }
    if (!cv->variable->recursive) *p++ = ':';
    *p++ = '=';
    p = quote_switch_argument(p, cv->variable->value, cv->variable->recursive ? 2 : 4);
  }
  *p = '\0';
  return buf;
}

char *eval_flags_text(void) {
  size_t need = 1;
  for (unsigned int i = 0; i < opts.eval_strings->count; ++i)
    need += sizeof("--eval=") + 2 * strlen(opts.eval_strings->items[i]);
  char *buf = static_cast<char *>(xmalloc(need));
  char *p = buf;
  for (unsigned int i = 0; i < opts.eval_strings->count; ++i) {
    if (i > 0) *p++ = ' ';
    p = stpcpy(p, "--eval=");
    p = quote_for_env(p, opts.eval_strings->items[i]);
  }
  *p = '\0';
  return buf;
}

// The switches are parsed again with the same tables, so every spelling is
// found: -f X, -fX, -sf X, -sfX, --file X, --file=X, --tundfile=X and
// unambiguous abbreviations.
void rewrite_tundfile_args(int argc, char **argv) {
  if (opts.tundfiles == nullptr) return;
  init_switches();
  char **words = static_cast<char **>(xmalloc((argc + 1) * sizeof(char *)));
  memcpy(words, argv, (argc + 1) * sizeof(char *));
  unsigned int next = 0;
  opterr = 0;
  optind = 0;
  while (optind < argc) {
    int c = getopt_long(argc, words, options, long_options, nullptr);
    if (c == EOF) break;
    const switch_entry *cs = c > 1 && c != '?' ? find_switch(c) : nullptr;
    if (cs == nullptr) continue;
    if ((cs->kind == positive_count || cs->kind == real_number) && optarg == nullptr &&
        optind < argc && takes_next_word_p(cs, words[optind]))
      ++optind;
    if (c != 'f' || optarg == nullptr || next >= opts.tundfiles->count) continue;
    const char *name = opts.tundfiles->items[next++];
    for (int k = 1; k < argc; ++k) {
      size_t len = strlen(argv[k]);
      if (optarg < argv[k] || optarg > argv[k] + len) continue;
      if (optarg == argv[k]) {
        argv[k] = const_cast<char *>(name);
      } else {
        size_t pre = (size_t)(optarg - argv[k]);
        size_t nl = strlen(name);
        char *s = static_cast<char *>(xmalloc(pre + nl + 1));
        memcpy(s, argv[k], pre);
        memcpy(s + pre, name, nl + 1);
        argv[k] = s;
      }
      break;
    }
  }
  free(words);
}

// ---------------------------------------------------------------------------
// The orderly exit.

void die(int status) {
  static char dying = 0;
  if (dying) {
    remove_stdin_tundfile(0);
    exit(status);
  }
  dying = 1;
  workers_quiesce();

  if (opts.print_version_flag) print_version();

  // Wait for the jobs still running; their failures count as errors when
  // the run is failing anyway.
  while (job_slots_used > 0) reap_children(1, status != 0);

  remote_cleanup();
  remove_intermediates(0);
  progress_finish();
  if (opts.print_data_base_flag) print_data_base();
  verify_file_data_base();
  clean_jobserver(status);

  // Before changing back: a relative TMPDIR named the file from here.
  remove_stdin_tundfile(1);

  if (directory_before_chdir != nullptr && chdir(directory_before_chdir) < 0) {
    // Ignored: the run is over.
  }
  log_working_directory(0);
  exit(status);
}

// ---------------------------------------------------------------------------
// The whole run.

// A larger stack for deep recursion in expansion and the graph walk; the
// limit found is kept for the recipes.
static void raise_stack_limit(void) {
  struct rlimit rlim;
  if (getrlimit(RLIMIT_STACK, &rlim) == 0 && rlim.rlim_cur != 0 &&
      rlim.rlim_cur < rlim.rlim_max) {
    stack_limit.rlim_cur = rlim.rlim_cur;
    stack_limit.rlim_max = rlim.rlim_max;
    rlim.rlim_cur = rlim.rlim_max;
    setrlimit(RLIMIT_STACK, &rlim);
  } else {
    stack_limit.rlim_cur = 0;
  }
}

// The fatal signals delete half-made targets; those ignored when the run
// started stay ignored. SIGCHLD starts with its default action.
static void install_signal_handlers(void) {
  prepare_fatal_signal_texts();
  sigemptyset(&fatal_signal_set);
  static const int fatal_sigs[] = {SIGHUP, SIGQUIT, SIGINT, SIGTERM, SIGXCPU, SIGXFSZ};
  for (int sig : fatal_sigs) {
    struct sigaction old;
    install_signal(sig, fatal_error_signal, &old);
    if (old.sa_handler == SIG_IGN)
      sigaction(sig, &old, nullptr);
    else
      sigaddset(&fatal_signal_set, sig);
  }
  install_signal(SIGCHLD, SIG_DFL, nullptr);
}

// The program name from argv[0]; an empty argument vector gets one word.
static void set_program_name(int *argc, char ***argv) {
  static char empty_arg0[] = "";
  static char *no_args[] = {empty_arg0, nullptr};
  if (*argc < 1 || (*argv)[0] == nullptr) {
    *argc = 1;
    *argv = no_args;
  }
  const char *arg0 = (*argv)[0];
  if (arg0[0] == '\0') {
    program = "tund";
  } else {
    const char *slash = strrchr(arg0, '/');
    program = slash != nullptr ? slash + 1 : arg0;
  }
}

// The directory the run started in, to come back to at exit.
static void remember_start_directory(void) {
  if (getcwd(current_directory, sizeof current_directory) == nullptr) {
    perror_with_name("getcwd", "");
    current_directory[0] = '\0';
    directory_before_chdir = nullptr;
  } else {
    directory_before_chdir = xstrdup(current_directory);
  }
}

static void define_special_variables(void) {
  define_variable_cname(".VARIABLES", "", origin_default, 0)->special = 1;
  define_variable_cname(".RECIPEPREFIX", "", origin_default, 0)->special = 1;
  define_variable_cname(".SHELLFLAGS", "-c", origin_default, 0);
  define_variable_cname(".FEATURES",
                        "target-specific order-only second-expansion else-if shortest-stem "
                        "undefine archives jobserver check-symlink",
                        origin_default, 0);
}

// Defines the environment's variables; returns the standard-input marker a
// replaced process left there (caller frees), or null. Entries without "="
// have no name to define.
static char *import_environment(char **envp) {
  const char *stdin_marker = nullptr;
  if (envp != nullptr) {
    for (char **ep = envp; *ep != nullptr; ++ep) {
      const char *eq = strchr(*ep, '=');
      if (eq == nullptr || eq == *ep) continue;
      size_t len = (size_t)(eq - *ep);
      if (len == sizeof(stdin_marker_name) - 1 && strneq(*ep, stdin_marker_name, len)) {
        stdin_marker = eq + 1;
        continue;
      }
      variable *v = define_variable(*ep, len, eq + 1, origin_environment, 1);
      v->export_mode = export_always;
      if (len == 5 && strneq(*ep, "SHELL", 5)) {
        v->export_mode = export_never;
        shell_var.name = xstrdup("SHELL");
        shell_var.length = 5;
        shell_var.value = xstrdup(eq + 1);
      } else if (len == sizeof("TUND_RESTARTS") - 1 && strneq(*ep, "TUND_RESTARTS", len)) {
        v->export_mode = export_never;
        restarts = (unsigned int)strtoul(eq + 1, nullptr, 10);
      }
    }
    global_variables_changed();
  }
  // The marker is private between a process and the one replacing it.
  char *marker_copy = stdin_marker != nullptr ? xstrdup(stdin_marker) : nullptr;
  unsetenv(stdin_marker_name);
  return marker_copy;
}

// TUND_COMMAND, TUND and the command-line variables for recipes and
// recursive invocations; a relative program path becomes absolute.
static void define_invocation_variables(char **argv) {
  if (current_directory[0] != '\0' && argv[0][0] != '/' && strchr(argv[0], '/') != nullptr)
    argv[0] = xstrdup(concat(3, current_directory, "/", argv[0]));

  define_variable_cname("TUND_COMMAND", argv[0], origin_default, 0);
  // A name with shell syntax in it (from the directory it was started in)
  // must reach the recipe's shell as exactly one word.
  char *quoted = shell_quoted_program(argv[0]);
  define_variable_cname("TUND", quoted != nullptr ? quoted : "$(TUND_COMMAND)", origin_default, 1);
  free(quoted);

  if (command_variables != nullptr) {
    char *text = command_variables_text();
    define_variable_cname("-*-command-variables-*-", text, origin_automatic, 0);
    free(text);
    define_variable_cname("TUNDOVERRIDES", "${-*-command-variables-*-}", origin_environment, 1);
  }
}

// Changes to the -C directories, then settles the recursion level, the
// directory messages, the include path and CURDIR.
static void enter_working_directory(void) {
  if (opts.directories != nullptr)
    for (unsigned int i = 0; i < opts.directories->count; ++i)
      if (chdir(opts.directories->items[i]) < 0) pfatal_with_name(opts.directories->items[i]);

  variable *v = lookup_variable(STRING_SIZE_TUPLE("TUNDLEVEL"));
  if (v != nullptr && v->value[0] != '\0' && v->value[0] != '-')
    tundlevel = parse_tundlevel(v->value);
  else
    tundlevel = 0;

  if (!opts.silent_flag && (opts.directories != nullptr || tundlevel > 0))
    opts.print_directory_flag = 1;
  if (opts.inhibit_print_directory_flag) opts.print_directory_flag = 0;

  if (opts.no_builtin_variables_flag) opts.no_builtin_rules_flag = 1;

  construct_include_path(opts.include_directories != nullptr ? opts.include_directories->items
                                                             : nullptr);

  if (opts.directories == nullptr) {
    starting_directory = current_directory;
  } else if (getcwd(current_directory, sizeof current_directory) == nullptr) {
    perror_with_name("getcwd", "");
    current_directory[0] = '\0';
    starting_directory = nullptr;
  } else {
    starting_directory = current_directory;
  }

  define_variable_cname("CURDIR", current_directory, origin_file, 0);
}

// Everything defined before the rule files are read: suffixes, built-in
// rules and variables, TUNDFLAGS, .DEFAULT and .DEFAULT_GOAL.
static void define_builtins(void) {
  set_default_suffixes();
  install_default_suffix_rules();
  define_automatic_variables();
  define_tundflags(0, 0);
  define_default_variables();

  default_file = enter_file(strcache_add(".DEFAULT"));
  default_goal_var = define_variable_cname(".DEFAULT_GOAL", "", origin_file, 0);
}

// The --eval texts, read before the rule files.
static void eval_command_line_strings(void) {
  if (opts.eval_strings == nullptr) return;
  for (unsigned int i = 0; i < opts.eval_strings->count; ++i) {
    char *p = xstrdup(opts.eval_strings->items[i]);
    eval_buffer(p);
    free(p);
  }
  char *text = eval_flags_text();
  define_variable_cname("-*-eval-flags-*-", text, origin_automatic, 0);
  free(text);
}

// After reading: the special targets take effect, the pattern rules and
// search paths are settled, and -o and -W files get their times.
static void complete_graph(void) {
  snap_deps();
  convert_to_pattern();
  install_default_implicit_rules();
  count_implicit_rule_limits();
  build_vpath_lists();

  if (opts.old_files != nullptr) {
    for (unsigned int i = 0; i < opts.old_files->count; ++i) {
      file *f = enter_file(opts.old_files->items[i]);
      f->mtime = f->initial_mtime = OLD_MTIME;
      f->updated = 1;
      f->update_status = 0;
      f->command_state = cs_finished;
    }
  }

  if (restarts == 0) mark_new_files();
}

// The goal .DEFAULT_GOAL names, or null.
static file *default_goal_file(void) {
  // The reader may have replaced or removed the variable record.
  default_goal_var = lookup_variable(STRING_SIZE_TUPLE(".DEFAULT_GOAL"));
  if (default_goal_var == nullptr) return nullptr;
  char *text = default_goal_var->recursive ? allocated_variable_expand(default_goal_var->value)
                                           : xstrdup(default_goal_var->value);
  file *f = nullptr;
  if (text[0] != '\0') {
    f = lookup_file(text);
    if (f == nullptr) {
      char *p = text;
      nameseq *ns = PARSE_FILE_SEQ(&p, nameseq, '\0', nullptr, 0);
      if (ns != nullptr) {
        if (ns->next != nullptr) fatal(NILF, _(".DEFAULT_GOAL contains more than one target"));
        f = enter_file(strcache_add(ns->name));
        free_ns_chain(ns);
      }
    }
  }
  free(text);
  return f;
}

// The goals of the command line, else the default goal; fatal without one.
static void select_goals(void) {
  if (goals != nullptr) {
    lastgoal->next = nullptr;
  } else {
    file *f = default_goal_file();
    if (f != nullptr) {
      goals = alloc_dep();
      goals->file = f;
      lastgoal = goals;
    }
  }

  if (goals == nullptr) {
    if (read_tundfiles == nullptr)
      fatal(NILF, _("No targets specified and no tundfile found"));
    fatal(NILF, _("No targets"));
  }
}

// Updates the goals; the exit status, with the rule-file status when the
// goals themselves succeeded.
static int update_goals(int tundfile_status) {
  progress_count_goals(goals);
  DB(DB_BASIC, (_("Updating goal targets....\n")));
  prefetch_goal_times(goals);

  int status;
  switch (update_goal_chain(goals)) {
    case -1:
    case 0:
      status = tundfile_status;
      break;
    case 1:
      status = 1;
      break;
    case 2:
      status = 2;
      break;
    default:
      abort();
  }

  if (clock_skew_detected)
    error(NILF, _("warning:  Clock skew detected.  Your build may be incomplete."));
  status = tools_finish(status);
  track_finish();
  return status;
}

// The process set-up, up to the environment's variables; returns the
// standard-input marker found there (caller frees), or null.
static char *start_up(int *argc, char ***argv, char **envp) {
  connect_modules();
  raise_stack_limit();
  // Where this stack ends: deeper recursion moves to larger stacks.
  stack_init();
  atexit(close_stdout);
  reading_file = nullptr;
  setlocale(LC_ALL, "");
  bindtextdomain("tund", localedir);
  textdomain("tund");
  install_signal_handlers();
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  set_program_name(argc, argv);
  user_access();
  initialize_global_hash_tables();
  remember_start_directory();
  define_special_variables();
  return import_environment(envp);
}

// Decodes TUNDFLAGS and the command line and acts on what must happen
// before reading: -v, -C, the standard-input rule file.
static void apply_switches(int argc, char **argv, char *marker_copy) {
  decode_env_switches(STRING_SIZE_TUPLE("TUNDFLAGS"));
  decode_switches(argc, const_cast<const char **>(argv), 0);
  decode_debug_flags();
  tools_setup();
  decode_output_sync();
  opts.always_tund_flag = opts.always_tund_set && restarts == 0;
  if (opts.print_version_flag || opts.print_data_base_flag || opts.db_level) print_version();
  if (opts.print_version_flag) die(0);
  define_invocation_variables(argv);
  enter_working_directory();
  adopt_stdin_tundfile(marker_copy);
  free(marker_copy);
  if (opts.tundfiles != nullptr) read_stdin_tundfile();
  // SIGCHLD gets child_handler once a jobserver read may block (job.cc).
  install_signal(SIGUSR1, debug_signal_handler, nullptr);
}

// Reads the rule files and completes the graph they describe.
static void read_rules(void) {
  define_builtins();
  eval_command_line_strings();
  read_tundfiles = read_all_tundfiles(opts.tundfiles != nullptr ? opts.tundfiles->items : nullptr);
  decode_env_switches(STRING_SIZE_TUPLE("TUNDFLAGS"));
  decode_output_sync();
  jobserver_setup();
  define_tundflags(1, 0);
  complete_graph();
  remote_setup();
  track_setup();
  tools_after_reading();
}

// Brings the rule files up to date, re-executing when one changed; returns
// the rule-file status.
static int remake_rule_files(int argc, char **argv) {
  int tundfile_status = 0;
  if (read_tundfiles != nullptr) tundfile_status = update_tundfiles(argc, argv);
  define_tundflags(1, 0);
  opts.always_tund_flag = opts.always_tund_set;
  if (restarts != 0) mark_new_files();
  remove_stdin_tundfile(1);
  return tundfile_status;
}

int tund_main(int argc, char **argv, char **envp) {
  char *marker_copy = start_up(&argc, &argv, envp);
  apply_switches(argc, argv, marker_copy);
  read_rules();
  int tundfile_status = remake_rule_files(argc, argv);
  select_goals();
  die(update_goals(tundfile_status));
}
