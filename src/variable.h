// The variable store, scopes, assignments, automatic and special variables,
// and the environment given to recipes.
#pragma once

#include "hash.h"
#include "misc.h"

struct file;

// Origins in increasing precedence.
enum variable_origin {
  origin_default = 0,
  origin_environment,
  origin_file,
  origin_env_override,
  origin_command_line,
  origin_override,
  origin_automatic,
  origin_invalid  // never stored
};

enum variable_flavor {
  flavor_none = 0,
  flavor_simple,       // :=
  flavor_recursive,    // =
  flavor_append,       // +=
  flavor_conditional   // ?=
};

enum variable_export {
  export_always = 0,
  export_never,
  export_if_set,     // exported unless the origin is origin_default
  export_default     // decided by target_environment
};

// One variable; owns name and value.
struct variable {
  char *name;
  size_t length;          // strlen(name)
  char *value;
  floc location;           // where last defined; filenm null = none
  unsigned int recursive : 1;
  unsigned int append : 1;       // target-specific +=, joined at expansion
  unsigned int per_target : 1;
  unsigned int special : 1;      // .VARIABLES, .RECIPEPREFIX
  unsigned int exportable : 1;   // name usable in the environment
  unsigned int expanding : 1;    // being expanded now
  unsigned int is_private : 1;
  unsigned int dead : 1;         // undefined; still held by a walk or an expansion
  unsigned int recursion_budget : 15;
  variable_flavor flavor : 3;    // meaningful in parsed definitions only
  variable_origin origin : 4;
  variable_export export_mode : 3;
};

struct variable_set_list;

// One scope level.
struct variable_set {
  hash_table table;
  variable_set_list *owner;  // the chain node holding it, or null
};

// One node of a scope chain.
struct variable_set_list {
  variable_set_list *next;
  variable_set *set;
  int inherits_next;  // levels from next on are inherited from elsewhere
  // A lookup passes the run of empty scopes after this one in one step:
  // skip is the first scope after the run (or null) and skip_inherits says
  // whether the run reaches inherited scopes. Both hold while skip_gen
  // equals scope_gen and no scope of the run, nor skip, has turned empty or
  // non-empty since skip_time (see scope_step). The lookups that passed the
  // run are added to the tables of its scopes later (skipped_lookups), so
  // their statistics read as if every scope had been asked.
  variable_set_list *skip;
  unsigned long skip_gen;
  unsigned long skipped_lookups;
  int skip_inherits;
  unsigned long skip_time;
  // Nodes from here to the end of the chain, while depth_gen is scope_gen.
  unsigned long depth;
  unsigned long depth_gen;
};

// One pattern-specific variable.
struct pattern_var {
  pattern_var *next;
  const char *suffix;     // just after the % in pattern
  const char *pattern;    // the whole pattern, cached
  size_t pattern_length;
  struct variable variable;
};

// Assignment modifiers reported by parse_var_assignment (read).
struct var_modifiers {
  unsigned int is_assign : 1;
  unsigned int is_define : 1;
  unsigned int is_undefine : 1;
  unsigned int has_export : 1;
  unsigned int has_override : 1;
  unsigned int has_private : 1;
};

extern variable_set global_variable_set;
// Bumped whenever a file's scope chain may need linking again (a parent or
// a merge changed); a file linked under the current value is up to date.
extern unsigned int file_variables_gen;
extern variable_set_list global_setlist;
extern variable_set_list *current_variable_set_list;
extern pattern_var *pattern_vars;
// Set once a target- or pattern-specific variable has been defined.
extern int target_variables_defined;
extern char cmd_prefix;
extern int export_all_variables;
// The shell recipes run under when SHELL names none: "/bin/sh".
extern const char *default_shell;
// The SHELL variable as the rule files define it, kept out of the
// environment recipes get.
extern variable shell_var;

void init_hash_global_variable_set(void);
// Creates or replaces a variable (origin precedence applies); null set =
// global. Never fails; returns the set's variable of that name.
variable *define_variable_in_set(const char *name, size_t length,
                                 const char *value, variable_origin origin,
                                 int recursive, variable_set *set,
                                 const floc *flocp);
#define define_variable(n, l, v, o, r) \
  define_variable_in_set((n), (l), (v), (o), (r), current_variable_set_list->set, NILF)
#define define_variable_cname(n, v, o, r) \
  define_variable_in_set((n), (sizeof(n) - 1), (v), (o), (r), current_variable_set_list->set, NILF)
#define define_variable_loc(n, l, v, o, r, f) \
  define_variable_in_set((n), (l), (v), (o), (r), current_variable_set_list->set, (f))
#define define_variable_global(n, l, v, o, r, f) \
  define_variable_in_set((n), (l), (v), (o), (r), nullptr, (f))
#define define_variable_for_file(n, l, v, o, r, f) \
  define_variable_in_set((n), (l), (v), (o), (r), (f)->variables->set, NILF)

void undefine_variable_in_set(const char *name, size_t length,
                              variable_origin origin, variable_set *set);
#define undefine_variable_global(n, l, o) undefine_variable_in_set((n), (l), (o), nullptr)
// Searches current_variable_set_list; null when undefined.
variable *lookup_variable(const char *name, size_t length);
variable *lookup_variable_in_set(const char *name, size_t length,
                                 const variable_set *set);
variable_set_list *create_new_variable_set(void);
void free_variable_set(variable_set_list *list);
void free_variable_name_and_value(const void *item);
variable_set_list *push_new_variable_scope(void);
void pop_variable_scope(void);
// Builds or relinks a target's scope chain.
void initialize_file_variables(file *f, int reading);
void merge_variable_sets(variable_set *to_set, variable_set *from_set);
void merge_variable_set_lists(variable_set_list **to_list,
                              variable_set_list *from_list);
pattern_var *create_pattern_var(const char *pattern, const char *suffix);

// A copy of the global variables (slot by slot), of the pattern-specific
// ones and of the switches they set, for restore_variables.
struct variable_snapshot;
variable_snapshot *save_variables(void);
// Puts the global scope back exactly as saved: the variables defined since
// are removed, the changed ones get their saved records back in the slots
// they had, the removed ones return; the pattern-specific variables are
// replaced by the saved ones; scopes an abandoned expansion left pushed are
// popped. For a driver that starts over; nothing may be expanding.
void restore_variables(const variable_snapshot *snapshot);
void free_variable_snapshot(variable_snapshot *snapshot);
pattern_var *lookup_pattern_var(pattern_var *start, const char *target);

// Assignments.
char *parse_variable_definition(const char *line, variable_flavor *flavor);
variable *assign_variable_definition(variable *v, char *line);
variable *try_variable_definition(const floc *flocp, char *line,
                                  variable_origin origin, int target_var);
variable *do_variable_definition(const floc *flocp, const char *name,
                                 const char *value, variable_origin origin,
                                 variable_flavor flavor, int target_var);
variable *set_special_var(variable *var);

// Automatic, special variables and the environment.
void define_automatic_variables(void);
variable *lookup_special_var(variable *var);
// Environment strings for a recipe of file, or the scope in force: one heap
// block, released with free().
char **target_environment(file *f);
// Bumped by every change that can change what the global scope gives the
// environment: a variable defined, redefined, appended to or removed there,
// or an export decision changed. The selection of exported global variables
// is kept while it holds.
extern unsigned long global_variables_gen;
inline void global_variables_changed(void) { ++global_variables_gen; }
void print_variable(const void *item, void *arg);
void print_variable_set(variable_set *set, const char *prefix);
void print_variable_data_base(void);
void print_file_variables(const file *f);
// Printed name of an origin ("default", "tundfile", ...).
const char *origin_name(variable_origin origin);
