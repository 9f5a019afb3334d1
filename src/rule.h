// Pattern rules and the conversion of suffix rules.
#pragma once

struct dep;
struct commands;

// One pattern rule.
struct rule {
  rule *next;
  const char **targets;   // target patterns (cached), each with one %
  unsigned int *lens;     // their lengths
  const char **suffixes;  // just after each target's %
  dep *deps;              // prerequisite patterns in order
  commands *cmds;         // shared recipe, never freed with the rule
  unsigned short num;     // number of targets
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
extern unsigned int max_pattern_deps;
extern unsigned int max_pattern_dep_length;
extern unsigned int maxsuffix;
// Bumped whenever a rule is added to or removed from the list, so the rule
// search can keep an index of the targets.
extern unsigned int pattern_rules_generation;

void create_pattern_rule(const char **targets, const char **target_percents,
                         unsigned int num, int terminal, dep *deps,
                         commands *commands, int override);
void install_pattern_rule(pspec *p, int terminal);
int new_pattern_rule(rule *r, int override);
void freerule(rule *r, rule *lastrule);
void convert_to_pattern(void);
void count_implicit_rule_limits(void);
void print_rule_data_base(void);
