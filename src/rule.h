// Pattern rules and the conversion of suffix rules.
#pragma once

#include <cstddef>

struct dep;
struct commands;

// One pattern rule.
struct rule {
  rule *next;
  const char **targets;   // target patterns (cached), each with one %
  size_t *lens;           // their lengths
  const char **suffixes;  // just after each target's %
  dep *deps;              // prerequisite patterns in order
  commands *cmds;         // shared recipe, never freed with the rule
  unsigned int num;       // number of targets
  char terminal;          // written with ::
  char in_use;            // part of the chain being searched
};

// A built-in rule: target, prerequisites (space-separated), recipe.
struct pspec {
  const char *target, *dep, *commands;
};

extern rule *pattern_rules;
extern rule *last_pattern_rule;
extern unsigned int num_pattern_rules;
extern unsigned int max_pattern_targets;
extern size_t max_pattern_deps;
extern size_t max_pattern_dep_length;
extern size_t maxsuffix;
// Bumped whenever a rule is added to or removed from the list, so the rule
// search can keep an index of the targets.
extern unsigned int pattern_rules_generation;

// num must fit in an unsigned int; more ends the run through out_of_memory.
void create_pattern_rule(const char **targets, const char **target_percents,
                         size_t num, int terminal, dep *deps,
                         commands *commands, int override);
void install_pattern_rule(pspec *p, int terminal);
int new_pattern_rule(rule *r, int override);
void freerule(rule *r, rule *lastrule);
void convert_to_pattern(void);
void count_implicit_rule_limits(void);
void print_rule_data_base(void);
