// Pattern rules: the ordered rule list, duplicate handling, the conversion
// of old-style suffix rules and the limits that size the rule search.
#include "rule.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "misc.h"
#include "strcache.h"

rule *pattern_rules;
rule *last_pattern_rule;
unsigned int num_pattern_rules;
unsigned int max_pattern_targets;
size_t max_pattern_deps;
size_t max_pattern_dep_length;
size_t maxsuffix;
unsigned int pattern_rules_generation;

static void rule_append(rule *r) {
  ++pattern_rules_generation;
  if (pattern_rules == nullptr)
    pattern_rules = r;
  else
    last_pattern_rule->next = r;
  last_pattern_rule = r;
}

static int rule_same_deps_p(const rule *a, const rule *b) {
  const dep *d = a->deps, *d2 = b->deps;
  for (; d != nullptr && d2 != nullptr; d = d->next, d2 = d2->next)
    if (!streq(dep_name(d), dep_name(d2))) return 0;
  return d == nullptr && d2 == nullptr;
}

int new_pattern_rule(rule *r, int override) {
  r->in_use = 0;
  r->terminal = 0;
  r->next = nullptr;

  rule *lastrule = nullptr;
  for (rule *old = pattern_rules; old != nullptr; lastrule = old, old = old->next)
    for (unsigned int i = 0; i < r->num; ++i) {
      unsigned int j = 0;
      while (j < old->num && streq(r->targets[i], old->targets[j])) ++j;
      if (j != old->num || !rule_same_deps_p(r, old)) continue;
      if (!override) {
        // The rule already listed wins; the new one was never linked.
        freerule(r, nullptr);
        return 0;
      }
      freerule(old, lastrule);
      rule_append(r);
      return 1;
    }

  rule_append(r);
  return 1;
}

void create_pattern_rule(const char **targets, const char **target_percents,
                         size_t num, int terminal, dep *deps,
                         commands *cmds, int override) {
  if (num > UINT_MAX) out_of_memory();
  rule *r = (rule *)xcalloc(sizeof(rule));
  r->num = (unsigned int)num;
  r->cmds = cmds;
  r->deps = deps;
  r->targets = targets;
  r->suffixes = target_percents;
  r->lens = (size_t *)xmalloc(xsize_mul(num, sizeof(size_t)));
  for (size_t i = 0; i < num; ++i) {
    r->lens[i] = strlen(targets[i]);
    assert(r->suffixes[i] != nullptr);
    ++r->suffixes[i];
  }
  if (new_pattern_rule(r, override)) r->terminal = (char)terminal;
}

void install_pattern_rule(pspec *p, int terminal) {
  rule *r = (rule *)xcalloc(sizeof(rule));
  r->num = 1;
  r->targets = (const char **)xmalloc(sizeof(const char *));
  r->suffixes = (const char **)xmalloc(sizeof(const char *));
  r->lens = (size_t *)xmalloc(sizeof(size_t));

  r->targets[0] = strcache_add(p->target);
  const char *percent = model_hooks.find_percent_cached(&r->targets[0]);
  assert(percent != nullptr);
  r->suffixes[0] = percent + 1;
  r->lens[0] = strlen(r->targets[0]);

  // The parser may write into its text, so it gets a private copy.
  char *text = xstrdup(p->dep);
  char *ptr = text;
  r->deps = PARSE_FILE_SEQ(&ptr, dep, '\0', nullptr, PARSE_NO_GLOB);
  free(text);

  if (new_pattern_rule(r, 0)) {
    r->terminal = (char)terminal;
    commands *c = alloc_commands();
    c->location.filenm = nullptr;
    c->location.lineno = 0;
    c->text = xstrdup(p->commands);
    c->lines = nullptr;
    r->cmds = c;
  }
}

void freerule(rule *r, rule *lastrule) {
  rule *next = r->next;

  // The recipe may still be shared; it stays with the other recipe records.
  // Also frees the prerequisite text kept for second expansion.
  free_dep_chain(r->deps);
  free(r->targets);
  free(r->suffixes);
  free(r->lens);

  ++pattern_rules_generation;
  // Unlink by pointer identity only: a rule that was never linked leaves
  // the list alone.
  if (pattern_rules == r) {
    if (lastrule != nullptr) abort();
    pattern_rules = next;
  } else if (lastrule != nullptr) {
    lastrule->next = next;
  }
  if (last_pattern_rule == r) last_pattern_rule = lastrule;

  free(r);
}

// One converted rule: target "%" TARGET (or "(%.o)" when target is null),
// prerequisite "%" SOURCE (none when source is null).
static void convert_suffix_rule(const char *target, const char *source,
                                commands *cmds) {
  const char **names = (const char **)xmalloc(sizeof(const char *));
  const char **percents = (const char **)xmalloc(sizeof(const char *));

  if (target == nullptr) {
    names[0] = strcache_add("(%.o)");
    percents[0] = names[0] + 1;
  } else {
    names[0] = strcache_add(concat(2, "%", target));
    percents[0] = names[0];
  }

  dep *deps = nullptr;
  if (source != nullptr) {
    deps = alloc_dep();
    deps->name = strcache_add(concat(2, "%", source));
  }

  create_pattern_rule(names, percents, 1, 0, deps, cmds, 0);
}

void convert_to_pattern(void) {
  maxsuffix = 0;
  if (suffix_file == nullptr) return;

  for (dep *d = suffix_file->deps; d != nullptr; d = d->next) {
    size_t len = strlen(dep_name(d));
    if (len > maxsuffix) maxsuffix = len;
  }

  char *rulename = (char *)xmalloc(xsize_add(xsize_mul(maxsuffix, 2), 1));

  for (dep *d = suffix_file->deps; d != nullptr; d = d->next) {
    const char *s = dep_name(d);
    size_t slen = strlen(s);
    if (slen == 0) continue;

    // The suffix alone: keeps match-anything rules off files with a known
    // suffix.
    convert_suffix_rule(s, nullptr, nullptr);

    file *sf = d->file != nullptr ? d->file : lookup_file(s);
    if (sf != nullptr && sf->cmds != nullptr)
      convert_suffix_rule("", s, sf->cmds);

    memcpy(rulename, s, slen);
    for (dep *d2 = suffix_file->deps; d2 != nullptr; d2 = d2->next) {
      const char *t = dep_name(d2);
      size_t tlen = strlen(t);
      if (slen == tlen && streq(s, t)) continue;
      memcpy(rulename + slen, t, tlen + 1);
      file *f = lookup_file(rulename);
      if (f == nullptr || f->cmds == nullptr) continue;
      if (tlen == 2 && t[0] == '.' && t[1] == 'a')
        convert_suffix_rule(nullptr, s, f->cmds);
      convert_suffix_rule(t, s, f->cmds);
    }
  }

  free(rulename);
}

void count_implicit_rule_limits(void) {
  num_pattern_rules = max_pattern_targets = max_pattern_deps = 0;
  max_pattern_dep_length = 0;

  char *name = nullptr;
  size_t namelen = 0;

  for (rule *r = pattern_rules; r != nullptr; r = r->next) {
    ++num_pattern_rules;
    if (r->num > max_pattern_targets) max_pattern_targets = r->num;

    size_t ndeps = 0;
    for (dep *d = r->deps; d != nullptr; d = d->next) {
      const char *dname = dep_name(d);
      size_t len = strlen(dname);
      ++ndeps;
      if (len > max_pattern_dep_length) max_pattern_dep_length = len;

      d->outcome = 0;
      // Text kept for second expansion is no file name yet.
      if (d->needs_second_expansion) continue;
      const char *slash = strrchr(dname, '/');
      if (slash == nullptr || strchr(slash, '%') == nullptr) continue;
      if (slash == dname) ++slash;
      size_t dlen = (size_t)(slash - dname);
      if (dlen > namelen) {
        namelen = dlen;
        name = (char *)xrealloc(name, namelen + 1);
      }
      memcpy(name, dname, dlen);
      name[dlen] = '\0';
      // For a rule's prerequisite the byte means "its directory is missing".
      d->outcome = !model_hooks.dir_file_exists_p(name, "");
    }
    if (ndeps > max_pattern_deps) max_pattern_deps = ndeps;
  }

  free(name);
}

static void print_rule(const rule *r) {
  for (unsigned int i = 0; i < r->num; ++i) {
    fputs(r->targets[i], stdout);
    putchar(i + 1 == r->num ? ':' : ' ');
  }
  if (r->terminal) putchar(':');
  print_prereqs(r->deps);
  if (r->cmds != nullptr) model_hooks.print_commands(r->cmds);
}

void print_rule_data_base(void) {
  puts(_("\n# Implicit Rules"));

  unsigned int rules = 0, terminal = 0;
  for (const rule *r = pattern_rules; r != nullptr; r = r->next) {
    ++rules;
    putchar('\n');
    print_rule(r);
    if (r->terminal) ++terminal;
  }

  if (rules == 0) {
    puts(_("\n# No implicit rules."));
  } else {
    printf(_("\n# %u implicit rules, %u"), rules, terminal);
    printf(" (%.1f%%)", (double)terminal / (double)rules * 100.0);
    puts(_(" terminal."));
  }

  // A count of 0 means the rules were never counted (a dump after an error
  // while reading), which is no inconsistency.
  if (num_pattern_rules != 0 && num_pattern_rules != rules)
    fatal(NILF, _("BUG: num_pattern_rules is wrong!  %u != %u"),
          num_pattern_rules, rules);
}
