// The variable store: sets, scope chains, pattern-specific entries,
// assignments, the program's own variables and the recipe environment.
#include "variable.h"

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <algorithm>
#include <queue>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expand.h"
#include "file.h"
#include "hash.h"
#include "misc.h"
#include "version.h"

static_assert(std::is_trivial_v<variable>);
static_assert(std::is_trivial_v<pattern_var>);

variable_set global_variable_set;
variable_set_list global_setlist = {nullptr, &global_variable_set, 0, nullptr, 0, 0, 0, 0, 0, 0};

// Scope chains. The skip steps of the nodes (scope_step) stay valid while
// scope_gen is unchanged and no scope they pass or stop at has turned empty
// or non-empty since they were taken; anything that links nodes
// differently or frees one calls scope_changed first, and a scope turning
// empty or non-empty calls scope_filled, which records the event by the
// depth of its node. In a chain of parents that gain their variables from
// the bottom up, as a build's recipes give them, every step then stays
// valid but the one just below the scope that changed.
static unsigned long scope_gen = 1;
static unsigned long scope_time = 1;
// The passes counted on nodes (skipped_lookups > 0), and runs passed under
// a step that has been replaced since: start, end, count.
static std::vector<variable_set_list *> skipping_nodes;
namespace {
struct skipped_run {
  variable_set_list *start;
  variable_set_list *end;
  unsigned long count;
};
}  // namespace
static std::vector<skipped_run> retired_runs;

// The latest scope_time of an emptiness change at each depth, as a tree of
// maxima over ranges of depths (leaves from scope_events_size on).
static std::vector<unsigned long> scope_events;
static unsigned long scope_events_size;

static unsigned long scope_depth(variable_set_list *n) {
  if (n == nullptr) return 0;
  if (n->depth_gen == scope_gen) return n->depth;
  // Up to the first node whose depth is known, then back down.
  std::vector<variable_set_list *> path;
  variable_set_list *r = n;
  while (r != nullptr && r->depth_gen != scope_gen) {
    path.push_back(r);
    r = r->next;
  }
  unsigned long d = r == nullptr ? 0 : r->depth;
  for (size_t i = path.size(); i-- > 0;) {
    path[i]->depth = ++d;
    path[i]->depth_gen = scope_gen;
  }
  return n->depth;
}

static void scope_events_record(unsigned long depth, unsigned long time) {
  if (depth >= scope_events_size) {
    unsigned long size = scope_events_size ? scope_events_size : 64;
    while (size <= depth) size *= 2;
    std::vector<unsigned long> grown(2 * size, 0);
    for (unsigned long i = 0; i < scope_events_size; ++i) grown[size + i] = scope_events[scope_events_size + i];
    for (unsigned long i = size - 1; i > 0; --i) grown[i] = std::max(grown[2 * i], grown[2 * i + 1]);
    scope_events.swap(grown);
    scope_events_size = size;
  }
  unsigned long i = scope_events_size + depth;
  scope_events[i] = time;
  for (i /= 2; i > 0; i /= 2) scope_events[i] = std::max(scope_events[2 * i], scope_events[2 * i + 1]);
}

// The latest event at a depth from lo up to, not including, hi.
static unsigned long scope_events_latest(unsigned long lo, unsigned long hi) {
  if (hi > scope_events_size) hi = scope_events_size;
  unsigned long latest = 0;
  for (lo += scope_events_size, hi += scope_events_size; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) latest = std::max(latest, scope_events[lo++]);
    if (hi & 1) latest = std::max(latest, scope_events[--hi]);
  }
  return latest;
}

// Adds the lookups that passed each run to the tables of its scopes: every
// run is a path towards the end of a chain, so the counts are carried up
// the chains from the deepest node, each node visited once.
static void flush_skipped_lookups(void) {
  if (skipping_nodes.empty() && retired_runs.empty()) return;
  for (variable_set_list *n : skipping_nodes) {
    if (n->skipped_lookups == 0) continue;
    retired_runs.push_back({n, n->skip, n->skipped_lookups});
    n->skipped_lookups = 0;
  }
  skipping_nodes.clear();
  std::unordered_map<variable_set_list *, long> carry;
  std::priority_queue<std::pair<unsigned long, variable_set_list *>> deepest;
  auto add = [&](variable_set_list *n, long count) {
    auto [it, fresh] = carry.try_emplace(n, 0);
    it->second += count;
    if (fresh) deepest.emplace(scope_depth(n), n);
  };
  for (const skipped_run &r : retired_runs) {
    add(r.start->next, (long)r.count);
    if (r.end != nullptr) add(r.end, -(long)r.count);
  }
  retired_runs.clear();
  while (!deepest.empty()) {
    variable_set_list *n = deepest.top().second;
    deepest.pop();
    long count = carry[n];
    carry.erase(n);
    if (count == 0) continue;
    n->set->table.lookups += (unsigned long)count;
    if (n->next != nullptr) add(n->next, count);
  }
}

static void scope_changed(void) {
  flush_skipped_lookups();
  ++scope_gen;
}

// A set turned empty or non-empty: the steps that pass or stop at its
// node are taken again.
static void scope_filled(variable_set *set) {
  if (set->owner == nullptr) {
    scope_changed();
    return;
  }
  scope_events_record(scope_depth(set->owner), ++scope_time);
}

static int scope_step_valid(variable_set_list *sl) {
  if (sl->skip_gen != scope_gen) return 0;
  unsigned long lo = sl->skip == nullptr ? 1 : scope_depth(sl->skip);
  return scope_events_latest(lo, scope_depth(sl)) < sl->skip_time;
}

// A new step for sl; the passes counted under the old one are kept with
// the run they passed (skipping_nodes may then list sl once too often: a
// node whose count is 0 is passed over there).
static void scope_set_step(variable_set_list *sl, variable_set_list *skip, int inherits) {
  if (sl->skipped_lookups > 0 && sl->skip != skip) {
    retired_runs.push_back({sl, sl->skip, sl->skipped_lookups});
    sl->skipped_lookups = 0;
  }
  sl->skip = skip;
  sl->skip_inherits = inherits;
  sl->skip_gen = scope_gen;
  sl->skip_time = scope_time;
}

// The next scope a walk must look at after sl: the empty ones between are
// passed (a lookup in an empty scope finds nothing). *is_parent gains the
// inheritance marks of the scopes passed.
static variable_set_list *scope_step(variable_set_list *sl, int *is_parent, int count_lookup) {
  if (!scope_step_valid(sl)) {
    // Up the run of empty scopes, taking the step of the first one that
    // has a valid one; the scopes passed one by one get a step to the same
    // place on the way back, with the marks of the run after them.
    std::vector<variable_set_list *> passed;
    variable_set_list *r = sl->next;
    int inherits = 0;
    while (r != nullptr && r->set->table.item_count == 0) {
      if (scope_step_valid(r)) {
        inherits = r->skip_inherits;
        r = r->skip;
        break;
      }
      passed.push_back(r);
      r = r->next;
    }
    for (size_t i = passed.size(); i-- > 0;) {
      inherits |= passed[i]->inherits_next;
      scope_set_step(passed[i], r, inherits);
    }
    scope_set_step(sl, r, sl->inherits_next | inherits);
  }
  if (count_lookup && sl->skip != sl->next && sl->skipped_lookups++ == 0) skipping_nodes.push_back(sl);
  *is_parent |= sl->skip_inherits;
  return sl->skip;
}

static void init_scope_node(variable_set_list *l) {
  l->skip = nullptr;
  l->skip_gen = 0;
  l->skipped_lookups = 0;
  l->skip_inherits = 0;
  l->skip_time = 0;
  l->depth = 0;
  l->depth_gen = 0;
  l->set->owner = l;
}
variable_set_list *current_variable_set_list = &global_setlist;
pattern_var *pattern_vars;
unsigned int file_variables_gen = 1;
int target_variables_defined = 0;
char cmd_prefix = '\t';
const char *default_shell = "/bin/sh";
variable shell_var;
int export_all_variables;

// The last entry of each pattern length, so appending is constant time.
static pattern_var *last_pattern_vars[256];

// Item count of the global set when .VARIABLES was last rebuilt.
static unsigned long last_var_count;

// Storage that an expansion in progress still reads when its variable is
// redefined or removed meanwhile (through eval): kept, never released.
static void **expanding_leftovers;
static unsigned long expanding_leftovers_count;

// The length of the value append_in_place last left, while that value is
// still in place: the next addition to the same list then needs no scan of
// the whole list. Every other change of a global variable's value forgets it.
static const variable *append_len_var;
static const char *append_len_value;
static size_t append_len;

static void forget_append_length(void) { append_len_var = nullptr; }

static void keep_for_expansion(void *p) {
  if ((expanding_leftovers_count & (expanding_leftovers_count + 1)) == 0 ||
      expanding_leftovers == nullptr)
    expanding_leftovers = static_cast<void **>(
        xrealloc(expanding_leftovers, 2 * (expanding_leftovers_count + 1) * sizeof(void *)));
  expanding_leftovers[expanding_leftovers_count++] = p;
}

// Walks in progress that hold variable records while they expand values
// (the recipe environment). A record removed from its set meanwhile is
// marked dead and released when the last walk ends: the walk skips it
// instead of reading freed memory.
static unsigned int record_walks;
static std::vector<variable *> dead_records;

static void release_record(variable *v) {
  v->dead = 1;
  if (record_walks > 0) {
    dead_records.push_back(v);
    return;
  }
  free_variable_name_and_value(v);
  free(v);
}

static void begin_record_walk(void) { ++record_walks; }

static void end_record_walk(void) {
  if (--record_walks > 0) return;
  for (variable *v : dead_records) {
    free_variable_name_and_value(v);
    free(v);
  }
  dead_records.clear();
}

// Set sizes tuned to use.
enum {
  VARIABLE_BUCKETS = 523,
  PERFILE_VARIABLE_BUCKETS = 23,
  SMALL_SCOPE_VARIABLE_BUCKETS = 13
};

static unsigned long variable_hash_1(const void *keyv) {
  const variable *key = static_cast<const variable *>(keyv);
  return string_n_hash_1(key->name, key->length);
}

static unsigned long variable_hash_2(const void *keyv) {
  const variable *key = static_cast<const variable *>(keyv);
  return string_n_hash_2(key->name, key->length);
}

static int variable_hash_cmp(const void *xv, const void *yv) {
  const variable *x = static_cast<const variable *>(xv);
  const variable *y = static_cast<const variable *>(yv);
  if (x->length != y->length) return x->length < y->length ? -1 : 1;
  if (x->name == y->name) return 0;
  return strncmp(x->name, y->name, x->length);
}

static void variable_set_init(variable_set *set, unsigned long size) {
  hash_init(&set->table, size, variable_hash_1, variable_hash_2, variable_hash_cmp);
  set->owner = nullptr;
}

// A lookup key: only name and length are read by the hash callbacks.
static variable variable_key(const char *name, size_t length) {
  variable key;
  memset(&key, 0, sizeof key);
  key.name = const_cast<char *>(name);
  key.length = length;
  return key;
}

static int variable_exportable_p(const char *name, size_t length) {
  if (length == 0) return 0;
  unsigned char c = (unsigned char)name[0];
  if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  for (size_t i = 1; i < length; ++i) {
    c = (unsigned char)name[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9')))
      return 0;
  }
  return 1;
}

void init_hash_global_variable_set(void) {
  // A second initialisation (test fixtures) starts over with an empty set.
  forget_append_length();
  if (global_variable_set.table.slots != nullptr) {
    hash_map(&global_variable_set.table, free_variable_name_and_value);
    hash_free(&global_variable_set.table, 1);
  }
  variable_set_init(&global_variable_set, VARIABLE_BUCKETS);
  global_variable_set.owner = &global_setlist;
  global_variables_changed();
}

variable *define_variable_in_set(const char *name, size_t length,
                                 const char *value, variable_origin origin,
                                 int recursive, variable_set *set,
                                 const floc *flocp) {
  if (set == nullptr) set = &global_variable_set;
  if (set == &global_variable_set) global_variables_changed();
  if (value == nullptr) value = "";
  variable key = variable_key(name, length);
  void **slot = hash_find_slot(&set->table, &key);

  if (opts.env_overrides && origin == origin_environment) origin = origin_env_override;

  if (!HASH_VACANT(*slot)) {
    variable *v = static_cast<variable *>(*slot);
    if (opts.env_overrides && v->origin == origin_environment) v->origin = origin_env_override;
    if (origin >= v->origin) {
      if (v == append_len_var) forget_append_length();
      // Copy first: the new value may be the old one or a piece of it.
      char *copy = xstrdup(value);
      // A variable whose value is being scanned right now keeps its old text
      // alive for that scan.
      if (v->expanding)
        keep_for_expansion(v->value);
      else
        free(v->value);
      v->value = copy;
      if (flocp != nullptr)
        v->location = *flocp;
      else
        v->location = floc{nullptr, 0};
      v->origin = origin;
      v->recursive = recursive ? 1 : 0;
    }
    return v;
  }

  variable *v = static_cast<variable *>(xmalloc(sizeof(variable)));
  memset(v, 0, sizeof *v);
  v->name = xstrndup(name, length);
  v->length = length;
  // The slot stays valid: scope_filled touches statistics, never slots.
  if (set->table.item_count == 0) scope_filled(set);
  hash_insert_at(&set->table, v, slot);
  v->value = xstrdup(value);
  if (flocp != nullptr) v->location = *flocp;
  v->origin = origin;
  v->recursive = recursive ? 1 : 0;
  v->export_mode = export_default;
  v->exportable = variable_exportable_p(name, length);
  return v;
}

void free_variable_name_and_value(const void *item) {
  variable *v = static_cast<variable *>(const_cast<void *>(item));
  free(v->name);
  free(v->value);
}

void undefine_variable_in_set(const char *name, size_t length,
                              variable_origin origin, variable_set *set) {
  if (set == nullptr) set = &global_variable_set;
  if (set == &global_variable_set) global_variables_changed();
  variable key = variable_key(name, length);
  void **slot = hash_find_slot(&set->table, &key);

  if (opts.env_overrides && origin == origin_environment) origin = origin_env_override;
  if (HASH_VACANT(*slot)) return;

  variable *v = static_cast<variable *>(*slot);
  if (opts.env_overrides && v->origin == origin_environment) v->origin = origin_env_override;
  if (origin < v->origin) return;

  if (v == append_len_var) forget_append_length();
  if (set->table.item_count == 1) scope_filled(set);
  hash_delete_at(&set->table, slot);
  // A variable removed while its own value is being expanded (through eval)
  // is still referenced by that expansion; it is dropped from the set only.
  if (v->expanding) {
    v->dead = 1;
    keep_for_expansion(v);
    return;
  }
  release_record(v);
}

variable *lookup_variable_in_set(const char *name, size_t length,
                                 const variable_set *set) {
  variable key = variable_key(name, length);
  return static_cast<variable *>(
      hash_find_item(const_cast<hash_table *>(&set->table), &key));
}

variable *lookup_variable(const char *name, size_t length) {
  variable key = variable_key(name, length);
  int is_parent = 0;
  for (variable_set_list *setlist = current_variable_set_list; setlist != nullptr;) {
    variable *v = static_cast<variable *>(hash_find_item(&setlist->set->table, &key));
    if (v != nullptr && (!is_parent || !v->is_private))
      return v->special ? lookup_special_var(v) : v;
    setlist = scope_step(setlist, &is_parent, 1);
  }
  return nullptr;
}

variable_set_list *create_new_variable_set(void) {
  variable_set *set = static_cast<variable_set *>(xmalloc(sizeof(variable_set)));
  variable_set_init(set, SMALL_SCOPE_VARIABLE_BUCKETS);
  variable_set_list *setlist =
      static_cast<variable_set_list *>(xmalloc(sizeof(variable_set_list)));
  setlist->set = set;
  setlist->next = current_variable_set_list;
  setlist->inherits_next = 0;
  init_scope_node(setlist);
  return setlist;
}

// Releases every variable of set, its table and the set itself.
static void variable_set_release(variable_set *set) {
  hash_map(&set->table, free_variable_name_and_value);
  hash_free(&set->table, 1);
  free(set);
}

void free_variable_set(variable_set_list *list) {
  scope_changed();
  variable_set_release(list->set);
  free(list);
}

variable_set_list *push_new_variable_scope(void) {
  current_variable_set_list = create_new_variable_set();
  if (current_variable_set_list->next == &global_setlist) {
    scope_changed();
    // Keep global_setlist innermost so target chains ending in it see the
    // new scope: the empty set moves into global_setlist and the older
    // global-level set slides behind it.
    variable_set *set = current_variable_set_list->set;
    current_variable_set_list->set = global_setlist.set;
    global_setlist.set = set;
    current_variable_set_list->next = global_setlist.next;
    global_setlist.next = current_variable_set_list;
    current_variable_set_list->set->owner = current_variable_set_list;
    global_setlist.set->owner = &global_setlist;
    current_variable_set_list = &global_setlist;
  }
  return current_variable_set_list;
}

void pop_variable_scope(void) {
  variable_set_list *setlist;
  variable_set *set;
  assert(current_variable_set_list->next != nullptr);
  scope_changed();

  if (current_variable_set_list == &global_setlist) {
    set = global_setlist.set;
    setlist = global_setlist.next;
    global_setlist.set = setlist->set;
    global_setlist.set->owner = &global_setlist;
    global_setlist.next = setlist->next;
    global_setlist.inherits_next = setlist->inherits_next;
  } else {
    setlist = current_variable_set_list;
    set = setlist->set;
    current_variable_set_list = setlist->next;
  }
  free(setlist);
  variable_set_release(set);
}

void initialize_file_variables(file *f, int reading) {
  // Already linked, and nothing it depends on changed since: a long chain of
  // parents is then not walked again for every recipe started.
  if (!reading && f->variables != nullptr && f->variables_gen == file_variables_gen) return;
  // The first walk of a long chain of parents recurses once per parent.
  if (stack_short_p()) {
    stack_call([&] { initialize_file_variables(f, reading); });
    return;
  }
  f->variables_gen = 0;
  // The links below may change.
  scope_changed();
  variable_set_list *l = f->variables;
  if (l == nullptr) {
    l = static_cast<variable_set_list *>(xmalloc(sizeof(variable_set_list)));
    l->set = static_cast<variable_set *>(xmalloc(sizeof(variable_set)));
    variable_set_init(l->set, PERFILE_VARIABLE_BUCKETS);
    l->next = nullptr;
    l->inherits_next = 0;
    init_scope_node(l);
    f->variables = l;
  }

  // Later entries of a double-colon chain share the first entry's outer
  // scopes.
  if (f->double_colon != nullptr && f->double_colon != f) {
    initialize_file_variables(f->double_colon, reading);
    l->next = f->double_colon->variables;
    l->inherits_next = 0;
    if (!reading) f->variables_gen = file_variables_gen;
    return;
  }

  if (f->parent == nullptr) {
    l->next = &global_setlist;
  } else {
    initialize_file_variables(f->parent, reading);
    l->next = f->parent->variables;
  }
  l->inherits_next = 1;

  if (!reading && !f->pattern_vars_searched) {
    pattern_var *p = lookup_pattern_var(nullptr, f->name);
    if (p != nullptr) {
      variable_set_list *save = current_variable_set_list;
      f->pattern_variables = create_new_variable_set();
      current_variable_set_list = f->pattern_variables;
      do {
        variable *v;
        const floc *loc = p->variable.location.filenm ? &p->variable.location : NILF;
        if (p->variable.flavor == flavor_simple) {
          v = define_variable_in_set(p->variable.name, strlen(p->variable.name),
                                     p->variable.value, p->variable.origin, 0,
                                     current_variable_set_list->set, loc);
          v->flavor = flavor_simple;
        } else {
          v = do_variable_definition(loc, p->variable.name, p->variable.value,
                                     p->variable.origin, p->variable.flavor, 1);
        }
        v->per_target = p->variable.per_target;
        v->export_mode = p->variable.export_mode;
        v->is_private = p->variable.is_private;
      } while ((p = lookup_pattern_var(p, f->name)) != nullptr);
      current_variable_set_list = save;
    }
    f->pattern_vars_searched = 1;
  }

  if (f->pattern_variables != nullptr) {
    f->pattern_variables->next = l->next;
    f->pattern_variables->inherits_next = l->inherits_next;
    l->next = f->pattern_variables;
    l->inherits_next = 0;
  }
  if (!reading) f->variables_gen = file_variables_gen;
}

void merge_variable_sets(variable_set *to_set, variable_set *from_set) {
  scope_changed();
  global_variables_changed();
  ++file_variables_gen;
  forget_append_length();
  if (to_set == from_set) return;
  void **slot = from_set->table.slots;
  void **end = slot + from_set->table.size;
  for (; slot < end; ++slot) {
    if (HASH_VACANT(*slot)) continue;
    variable *from = static_cast<variable *>(*slot);
    void **to_slot = hash_find_slot(&to_set->table, from);
    if (HASH_VACANT(*to_slot))
      hash_insert_at(&to_set->table, from, to_slot);
    else
      release_record(from);
  }
  // Every record has moved or been released; the source must not keep them.
  hash_delete_items(&from_set->table);
}

void merge_variable_set_lists(variable_set_list **setlist0, variable_set_list *setlist1) {
  scope_changed();
  ++file_variables_gen;
  forget_append_length();
  variable_set_list *to = *setlist0;
  variable_set_list *last0 = nullptr;

  if (setlist1 == nullptr) return;

  if (to != nullptr) {
    while (setlist1 != nullptr && to != nullptr && setlist1 != &global_setlist &&
           to != &global_setlist) {
      variable_set_list *from = setlist1;
      setlist1 = setlist1->next;
      merge_variable_sets(to->set, from->set);
      last0 = to;
      to = to->next;
    }
  }

  if (setlist1 != nullptr && setlist1 != &global_setlist) {
    if (last0 == nullptr)
      *setlist0 = setlist1;
    else
      last0->next = setlist1;
  }
}

pattern_var *create_pattern_var(const char *target, const char *percent) {
  size_t len = strlen(target);
  pattern_var *p = static_cast<pattern_var *>(xcalloc(sizeof(pattern_var)));

  if (pattern_vars == nullptr) {
    // A new list (test fixtures empty it) has no last entries yet.
    for (pattern_var *&last : last_pattern_vars) last = nullptr;
    pattern_vars = p;
  } else if (len < 256 && last_pattern_vars[len] != nullptr) {
    p->next = last_pattern_vars[len]->next;
    last_pattern_vars[len]->next = p;
  } else {
    // Shortest pattern first; equal lengths keep definition order.
    pattern_var **v = &pattern_vars;
    while (*v != nullptr && (*v)->pattern_length <= len) v = &(*v)->next;
    p->next = *v;
    *v = p;
  }

  p->pattern = target;
  p->pattern_length = len;
  p->suffix = percent + 1;

  if (len < 256) last_pattern_vars[len] = p;
  return p;
}

struct variable_snapshot {
  hash_table table;             // slots: null, deleted, or a private copy
  unsigned long *occupied;      // the slots holding a copy
  unsigned long noccupied;
  pattern_var *patterns;        // private copies, in list order
  unsigned long var_count;      // of .VARIABLES
  char cmd_prefix;
  int export_all;
};

static variable *variable_copy(const variable *v) {
  variable *c = static_cast<variable *>(xmalloc(sizeof(variable)));
  *c = *v;
  c->name = xstrdup(v->name);
  c->value = xstrdup(v->value);
  return c;
}

static pattern_var *pattern_var_copy(const pattern_var *p) {
  pattern_var *c = static_cast<pattern_var *>(xmalloc(sizeof(pattern_var)));
  *c = *p;
  c->next = nullptr;
  c->variable.name = xstrdup(p->variable.name != nullptr ? p->variable.name : "");
  c->variable.value = xstrdup(p->variable.value != nullptr ? p->variable.value : "");
  return c;
}

static inline int variable_same_name(const variable *a, const variable *b) {
  return a->length == b->length && memcmp(a->name, b->name, (size_t)a->length) == 0;
}

static void pattern_var_free(pattern_var *p) {
  free(p->variable.name);
  free(p->variable.value);
  free(p);
}

variable_snapshot *save_variables(void) {
  variable_snapshot *s = static_cast<variable_snapshot *>(xcalloc(sizeof(variable_snapshot)));
  const hash_table &t = global_variable_set.table;
  s->table = t;
  s->table.slots = static_cast<void **>(xmalloc(t.size * sizeof(void *)));
  s->table.hashes = static_cast<unsigned int *>(xmalloc(t.size * sizeof(unsigned int)));
  memcpy(s->table.hashes, t.hashes, t.size * sizeof(unsigned int));
  s->table.tags = static_cast<unsigned char *>(xmalloc(t.size));
  memcpy(s->table.tags, t.tags, t.size);
  s->occupied = static_cast<unsigned long *>(xmalloc((t.item_count + 1) * sizeof(unsigned long)));
  for (unsigned long i = 0; i < t.size; ++i) {
    if (HASH_VACANT(t.slots[i])) {
      s->table.slots[i] = t.slots[i];
      continue;
    }
    s->table.slots[i] = variable_copy(static_cast<const variable *>(t.slots[i]));
    s->occupied[s->noccupied++] = i;
  }
  pattern_var **tail = &s->patterns;
  for (const pattern_var *p = pattern_vars; p != nullptr; p = p->next) {
    *tail = pattern_var_copy(p);
    tail = &(*tail)->next;
  }
  s->var_count = last_var_count;
  s->cmd_prefix = cmd_prefix;
  s->export_all = export_all_variables;
  return s;
}

void free_variable_snapshot(variable_snapshot *s) {
  for (unsigned long i = 0; i < s->table.size; ++i)
    if (!HASH_VACANT(s->table.slots[i])) {
      free_variable_name_and_value(s->table.slots[i]);
      free(s->table.slots[i]);
    }
  free(s->table.slots);
  free(s->table.hashes);
  free(s->table.tags);
  free(s->occupied);
  while (s->patterns != nullptr) {
    pattern_var *next = s->patterns->next;
    pattern_var_free(s->patterns);
    s->patterns = next;
  }
  free(s);
}

TUND_NO_COVERAGE void restore_variables(const variable_snapshot *s) {
  current_variable_set_list = &global_setlist;
  while (global_setlist.next != nullptr) pop_variable_scope();

  while (pattern_vars != nullptr) {
    pattern_var *next = pattern_vars->next;
    pattern_var_free(pattern_vars);
    pattern_vars = next;
  }
  memset(last_pattern_vars, 0, sizeof last_pattern_vars);
  pattern_var **tail = &pattern_vars;
  for (const pattern_var *p = s->patterns; p != nullptr; p = p->next) {
    *tail = pattern_var_copy(p);
    if (p->pattern_length < 256) last_pattern_vars[p->pattern_length] = *tail;
    tail = &(*tail)->next;
  }

  // Slot by slot, so that every walk of the table (.VARIABLES, the
  // environment, the dump) sees the saved order again. When the same names
  // fill the same slots, only the records' contents need a look.
  hash_table &t = global_variable_set.table;
  const hash_table &saved = s->table;
  bool same_slots = t.size == saved.size && t.item_count == saved.item_count &&
                    t.empty_slots == saved.empty_slots;
  for (unsigned long k = 0; k < s->noccupied && same_slots; ++k) {
    unsigned long i = s->occupied[k];
    same_slots = !HASH_VACANT(t.slots[i]) && variable_same_name(static_cast<variable *>(t.slots[i]),
                                                                static_cast<variable *>(saved.slots[i]));
  }
  if (!same_slots) {
    if (t.size != saved.size) {
      for (unsigned long i = 0; i < t.size; ++i)
        if (!HASH_VACANT(t.slots[i])) {
          free_variable_name_and_value(t.slots[i]);
          free(t.slots[i]);
        }
      free(t.slots);
      free(t.hashes);
      free(t.tags);
      t.slots = static_cast<void **>(xcalloc(saved.size * sizeof(void *)));
      t.hashes = static_cast<unsigned int *>(xmalloc(saved.size * sizeof(unsigned int)));
      t.tags = static_cast<unsigned char *>(xmalloc(saved.size));
      t.size = saved.size;
    }
    for (unsigned long i = 0; i < t.size; ++i) {
      variable *cur = HASH_VACANT(t.slots[i]) ? nullptr : static_cast<variable *>(t.slots[i]);
      if (cur != nullptr &&
          (HASH_VACANT(saved.slots[i]) ||
           !variable_same_name(cur, static_cast<variable *>(saved.slots[i])))) {
        free_variable_name_and_value(cur);
        free(cur);
        cur = nullptr;
      }
      if (HASH_VACANT(saved.slots[i]))
        t.slots[i] = saved.slots[i];
      else if (cur == nullptr)
        t.slots[i] = variable_copy(static_cast<variable *>(saved.slots[i]));
    }
    memcpy(t.hashes, saved.hashes, t.size * sizeof(unsigned int));
    memcpy(t.tags, saved.tags, t.size);
  }
  for (unsigned long k = 0; k < s->noccupied; ++k) {
    unsigned long i = s->occupied[k];
    variable *cur = static_cast<variable *>(t.slots[i]);
    const variable *want = static_cast<const variable *>(saved.slots[i]);
    variable was = *want;
    was.name = cur->name;
    was.value = cur->value;
    if (!streq(cur->value, want->value)) {
      free(cur->value);
      was.value = xstrdup(want->value);
    }
    *cur = was;
  }
  t.load_limit = saved.load_limit;
  t.item_count = saved.item_count;
  t.empty_slots = saved.empty_slots;
  t.collisions = saved.collisions;
  t.lookups = saved.lookups;
  t.rehashes = saved.rehashes;
  t.last_slot = nullptr;

  // Nothing is being expanded now: what was kept for an expansion can go.
  for (unsigned long i = 0; i < expanding_leftovers_count; ++i) free(expanding_leftovers[i]);
  expanding_leftovers_count = 0;
  forget_append_length();
  last_var_count = s->var_count;
  cmd_prefix = s->cmd_prefix;
  export_all_variables = s->export_all;
  scope_changed();
  global_variables_changed();
  ++file_variables_gen;
}

pattern_var *lookup_pattern_var(pattern_var *start, const char *target) {
  size_t targlen = strlen(target);
  pattern_var *p = start != nullptr ? start->next : pattern_vars;

  for (; p != nullptr; p = p->next) {
    if (p->pattern_length > targlen) continue;
    // Prefix before the %.
    size_t prefix_len = (size_t)(p->suffix - p->pattern - 1);
    if (strncmp(p->pattern, target, prefix_len) != 0) continue;
    // The stem fills the target between prefix and suffix: at least one byte.
    size_t stem_len = targlen - p->pattern_length + 1;
    if (streq(target + prefix_len + stem_len, p->suffix)) return p;
  }
  return nullptr;
}

// Assignments.

char *parse_variable_definition(const char *line, variable_flavor *flavor) {
  const char *p = next_token(line);
  int wspace = 0;

  for (;;) {
    int c = *p++;

    if (c == '\0' || c == '#') return nullptr;

    if (c == '$') {
      // Skip a whole reference: it may hold =, : or blanks.
      int openparen = *p++;
      int closeparen;
      if (openparen == '(')
        closeparen = ')';
      else if (openparen == '{')
        closeparen = '}';
      else if (openparen == '\0')
        return nullptr;
      else
        continue;
      int count = 0;
      for (; *p != '\0'; ++p) {
        if (*p == openparen) {
          ++count;
        } else if (*p == closeparen && --count < 0) {
          ++p;
          break;
        }
      }
      continue;
    }

    if (ISBLANK(c)) {
      wspace = 1;
      do c = *p++;
      while (ISBLANK(c));
      if (c == '\0') return nullptr;
    }

    if (c == '=') {
      *flavor = flavor_recursive;
      return const_cast<char *>(p);
    }

    if (*p == '=') {
      switch (c) {
        case ':':
          *flavor = flavor_simple;
          return const_cast<char *>(p + 1);
        case '+':
          *flavor = flavor_append;
          return const_cast<char *>(p + 1);
        case '?':
          *flavor = flavor_conditional;
          return const_cast<char *>(p + 1);
        default:
          break;
      }
    }

    if (c == ':') return nullptr;
    if (wspace) return nullptr;
  }
}

variable *assign_variable_definition(variable *v, char *line) {
  variable_flavor flavor = flavor_none;
  char *beg = next_token(line);
  char *p = parse_variable_definition(beg, &flavor);
  if (p == nullptr) return nullptr;

  char *end = p - (flavor == flavor_recursive ? 1 : 2);
  while (end > beg && ISBLANK(end[-1])) --end;

  v->value = next_token(p);
  v->flavor = flavor;
  v->name = expand_argument(beg, end);
  if (v->name[0] == '\0')
    fatal(v->location.filenm ? &v->location : NILF, _("empty variable name"));
  return v;
}

variable *try_variable_definition(const floc *flocp, char *line, variable_origin origin,
                                  int target_var) {
  variable v;
  memset(&v, 0, sizeof v);
  if (flocp != nullptr) v.location = *flocp;

  if (assign_variable_definition(&v, line) == nullptr) return nullptr;

  variable *vp = do_variable_definition(flocp, v.name, v.value, origin, v.flavor, target_var);
  free(v.name);
  return vp;
}

// Appends " ADD" to the global variable V in place, growing its buffer
// geometrically, where that has the same result as redefining V with the
// joined text: V is the global variable of its name, no expansion is reading
// its value, ADD is not a piece of it, and ORIGIN may override it. A list that
// grows one word at a time (the list of rule files read) then costs linear
// time instead of copying the whole list on every addition. Returns 0 (and
// changes nothing) when the ordinary redefinition must be done instead.
static int append_in_place(variable *v, const char *add, variable_origin origin, int recursive,
                           const floc *flocp) {
  if (v->expanding || v->value == nullptr) return 0;
  if (lookup_variable_in_set(v->name, v->length, &global_variable_set) != v)
    return 0;
  if (opts.env_overrides && origin == origin_environment) origin = origin_env_override;
  if (opts.env_overrides && v->origin == origin_environment) v->origin = origin_env_override;
  if (origin < v->origin) return 0;
  global_variables_changed();
  size_t room = malloc_usable_size(v->value);
  if (add >= v->value && add < v->value + room) return 0;
  size_t oldlen =
      v == append_len_var && v->value == append_len_value ? append_len : strlen(v->value);
  size_t addlen = strlen(add);
  size_t need = oldlen + 1 + addlen + 1;
  if (need > room) {
    size_t want = 2 * oldlen > need ? 2 * oldlen : need;
    if (want < 64) want = 64;
    v->value = static_cast<char *>(xrealloc(v->value, want));
  }
  v->value[oldlen] = ' ';
  memcpy(v->value + oldlen + 1, add, addlen + 1);
  append_len_var = v;
  append_len_value = v->value;
  append_len = oldlen + 1 + addlen;
  if (flocp != nullptr)
    v->location = *flocp;
  else
    v->location = floc{nullptr, 0};
  v->origin = origin;
  v->recursive = recursive ? 1 : 0;
  v->append = 0;
  return 1;
}

variable *do_variable_definition(const floc *flocp, const char *varname, const char *value,
                                 variable_origin origin, variable_flavor flavor,
                                 int target_var) {
  const char *p = value;
  char *alloc_value = nullptr;
  int append = 0;
  int recursive = 1;
  size_t namelen = strlen(varname);
  variable *v;

  switch (flavor) {
    case flavor_simple:
      p = alloc_value = allocated_variable_expand(value);
      recursive = 0;
      break;

    case flavor_conditional:
      v = lookup_variable(varname, namelen);
      if (v != nullptr) return v->special ? set_special_var(v) : v;
      break;

    case flavor_recursive:
      break;

    case flavor_append: {
      if (target_var) {
        append = 1;
        v = lookup_variable_in_set(varname, namelen, current_variable_set_list->set);
        if (v != nullptr && !v->append) append = 0;
      } else {
        v = lookup_variable(varname, namelen);
      }
      if (v == nullptr) break;

      if (!v->recursive) {
        // Expanding the addition may run arbitrary evaluation; look the
        // variable up again so a redefinition meanwhile is not missed.
        char *added = allocated_variable_expand(value);
        if (target_var)
          v = lookup_variable_in_set(varname, namelen, current_variable_set_list->set);
        else
          v = lookup_variable(varname, namelen);
        if (v == nullptr) {
          p = alloc_value = added;
          recursive = 0;
          break;
        }
        recursive = v->recursive;
        if (!target_var && append_in_place(v, added, origin, recursive, flocp)) {
          free(added);
          return v->special ? set_special_var(v) : v;
        }
        size_t oldlen = strlen(v->value);
        size_t addlen = strlen(added);
        alloc_value = static_cast<char *>(xmalloc(oldlen + 1 + addlen + 1));
        memcpy(alloc_value, v->value, oldlen);
        alloc_value[oldlen] = ' ';
        memcpy(alloc_value + oldlen + 1, added, addlen + 1);
        free(added);
      } else {
        recursive = 1;
        if (!target_var && append_in_place(v, value, origin, recursive, flocp))
          return v->special ? set_special_var(v) : v;
        size_t oldlen = strlen(v->value);
        size_t addlen = strlen(value);
        alloc_value = static_cast<char *>(xmalloc(oldlen + 1 + addlen + 1));
        memcpy(alloc_value, v->value, oldlen);
        alloc_value[oldlen] = ' ';
        memcpy(alloc_value + oldlen + 1, value, addlen + 1);
      }
      p = alloc_value;
      break;
    }

    case flavor_none:
    default:
      abort();
  }

  v = define_variable_in_set(varname, namelen, p, origin, recursive,
                             target_var ? current_variable_set_list->set : nullptr, flocp);
  v->append = append ? 1 : 0;
  free(alloc_value);
  return v->special ? set_special_var(v) : v;
}

variable *set_special_var(variable *var) {
  if (streq(var->name, ".RECIPEPREFIX")) cmd_prefix = var->value[0] ? var->value[0] : '\t';
  return var;
}

// The program's own variables.

void define_automatic_variables(void) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u", tundlevel);
  define_variable_cname("TUNDLEVEL", buf, origin_environment, 0);
  define_variable_cname("TUND_VERSION", version_string, origin_default, 0);

  // The shell never comes from the environment; shell_var keeps that value
  // for export.
  variable *v = define_variable_cname("SHELL", default_shell, origin_default, 0);
  if (v->value[0] == '\0' || v->origin == origin_environment ||
      v->origin == origin_env_override) {
    char *copy = xstrdup(default_shell);
    if (v == append_len_var) forget_append_length();
    free(v->value);
    v->value = copy;
    v->origin = origin_file;
  }

  v = define_variable_cname("TUNDFILES", "", origin_default, 0);
  v->export_mode = export_if_set;
  global_variables_changed();

  static const char *const dir_and_file_parts[][2] = {
      {"@D", "$(patsubst %/,%,$(dir $@))"}, {"%D", "$(patsubst %/,%,$(dir $%))"},
      {"*D", "$(patsubst %/,%,$(dir $*))"}, {"<D", "$(patsubst %/,%,$(dir $<))"},
      {"?D", "$(patsubst %/,%,$(dir $?))"}, {"^D", "$(patsubst %/,%,$(dir $^))"},
      {"+D", "$(patsubst %/,%,$(dir $+))"}, {"@F", "$(notdir $@)"},
      {"%F", "$(notdir $%)"},               {"*F", "$(notdir $*)"},
      {"<F", "$(notdir $<)"},               {"?F", "$(notdir $?)"},
      {"^F", "$(notdir $^)"},               {"+F", "$(notdir $+)"},
  };
  for (const auto &d : dir_and_file_parts)
    define_variable(d[0], 2, d[1], origin_automatic, 1);
}

variable *lookup_special_var(variable *var) {
  if (!streq(var->name, ".VARIABLES")) return var;
  if (global_variable_set.table.item_count == last_var_count) return var;

  size_t max = (strlen(var->value) / 500 + 1) * 500;
  char *buf = static_cast<char *>(xmalloc(max + 1));
  size_t len = 0;
  void **slot = global_variable_set.table.slots;
  void **end = slot + global_variable_set.table.size;
  for (; slot < end; ++slot) {
    if (HASH_VACANT(*slot)) continue;
    const variable *v = static_cast<const variable *>(*slot);
    size_t l = v->length;
    if (len + l + 1 > max) {
      max += ((l + 1) / 500 + 1) * 500;
      buf = static_cast<char *>(xrealloc(buf, max + 1));
    }
    memcpy(buf + len, v->name, l);
    len += l;
    buf[len++] = ' ';
  }
  if (len > 0) --len;
  buf[len] = '\0';

  if (var == append_len_var) forget_append_length();
  free(var->value);
  var->value = buf;
  global_variables_changed();
  last_var_count = global_variable_set.table.item_count;
  return var;
}

// What the environment of a recipe holds for v, a variable met in a scope:
// v itself, shell_var for a SHELL kept out of the environment, or null.
// A target-specific variable takes the export decision of the global
// variable of its name first.
static variable *exported_variable(variable *v) {
  if (v->per_target && v->export_mode == export_default) {
    variable *gv = lookup_variable_in_set(v->name, v->length, &global_variable_set);
    if (gv != nullptr) v->export_mode = gv->export_mode;
  }

  switch (v->export_mode) {
    case export_default:
      if (v->origin == origin_default || v->origin == origin_automatic) return nullptr;
      if (!v->exportable) return nullptr;
      if (!export_all_variables && v->origin != origin_command_line &&
          v->origin != origin_environment && v->origin != origin_env_override)
        return nullptr;
      return v;
    case export_always:
      return v;
    case export_never:
      if (v->length == 5 && streq(v->name, "SHELL") && shell_var.value != nullptr)
        return &shell_var;
      return nullptr;
    case export_if_set:
      return v->origin == origin_default ? nullptr : v;
  }
  return nullptr;
}

// The exported variables of chain, the innermost of each name, in the order
// of the table that gathers them (TUNDLEVEL left out: it is given anew).
static void select_exported(const variable_set_list *chain, std::vector<variable *> *out) {
  hash_table table;
  hash_init(&table, VARIABLE_BUCKETS, variable_hash_1, variable_hash_2, variable_hash_cmp);

  int passed_inherited = 0;
  for (variable_set_list *s = const_cast<variable_set_list *>(chain); s != nullptr;
       s = scope_step(s, &passed_inherited, 0)) {
    const variable_set *set = s->set;
    if (set->table.item_count == 0) continue;
    void **slot = set->table.slots;
    void **end = slot + set->table.size;
    for (; slot < end; ++slot) {
      if (HASH_VACANT(*slot)) continue;
      variable *v = exported_variable(static_cast<variable *>(*slot));
      if (v == nullptr) continue;
      void **new_slot = hash_find_slot(&table, v);
      if (HASH_VACANT(*new_slot)) hash_insert_at(&table, v, new_slot);
    }
  }

  variable key = variable_key(STRING_SIZE_TUPLE("TUNDLEVEL"));
  hash_delete(&table, &key);

  out->clear();
  void **slot = table.slots;
  void **end = slot + table.size;
  for (; slot < end; ++slot)
    if (!HASH_VACANT(*slot)) out->push_back(static_cast<variable *>(*slot));
  hash_free(&table, 0);
}

unsigned long global_variables_gen = 1;

// The selection for a chain whose only exported variables are those of the
// global scope, kept while global_variables_gen and the export-all switch
// are what they were. A recipe's environment then needs no walk over every
// global variable, which touches each record.
namespace {
struct global_export_cache {
  unsigned long gen = 0;
  int export_all = 0;
  std::vector<variable *> vars;
};
}  // namespace
static global_export_cache global_exports;

// Whether no scope of chain but the global one holds a variable for the
// environment (such a variable would join or shadow the global ones).
static int only_global_exports(const variable_set_list *chain) {
  int passed_inherited = 0;
  for (variable_set_list *s = const_cast<variable_set_list *>(chain); s != nullptr;
       s = scope_step(s, &passed_inherited, 0)) {
    const variable_set *set = s->set;
    if (set == &global_variable_set) return s->next == nullptr;
    if (set->table.item_count == 0) continue;
    void **slot = set->table.slots;
    void **end = slot + set->table.size;
    for (; slot < end; ++slot)
      if (!HASH_VACANT(*slot) && exported_variable(static_cast<variable *>(*slot)) != nullptr)
        return 0;
  }
  return 0;
}

char **target_environment(file *f) {
  const variable_set_list *chain = current_variable_set_list;
  if (f != nullptr && f->variables != nullptr) chain = f->variables;

  std::vector<variable *> chosen;
  const std::vector<variable *> *vars = &chosen;
  if (only_global_exports(chain)) {
    if (global_exports.gen != global_variables_gen ||
        global_exports.export_all != export_all_variables) {
      select_exported(&global_setlist, &global_exports.vars);
      global_exports.gen = global_variables_gen;
      global_exports.export_all = export_all_variables;
    }
#ifndef NDEBUG
    // Every change to the global scope must have bumped the generation.
    select_exported(chain, &chosen);
    assert(chosen == global_exports.vars);
#endif
    vars = &global_exports.vars;
  } else {
    select_exported(chain, &chosen);
  }

  // Each string is made right after its value is expanded (the expansion may
  // run code that changes variables), into one buffer; then one block holds
  // the pointers and the strings. A variable removed by an earlier one's
  // expansion is no longer there to give.
  std::string text;
  std::vector<size_t> starts;
  starts.reserve(vars->size() + 1);
  begin_record_walk();
  for (variable *v : *vars) {
    if (v->dead) continue;
    starts.push_back(text.size());
    text.append(v->name, v->length);
    text.push_back('=');
    if (v != &shell_var && v->recursive && v->origin != origin_environment &&
        v->origin != origin_env_override) {
      char *value = recursively_expand_for_file(v, f);
      text.append(value);
      free(value);
    } else {
      text.append(v->value);
    }
    text.push_back('\0');
  }
  end_record_walk();
  char level[64];
  snprintf(level, sizeof level, "%s=%u", "TUNDLEVEL", tundlevel + 1);
  starts.push_back(text.size());
  text.append(level);
  text.push_back('\0');

  size_t n = starts.size();
  char **result = static_cast<char **>(xmalloc((n + 1) * sizeof(char *) + text.size()));
  char *block = reinterpret_cast<char *>(result + n + 1);
  memcpy(block, text.data(), text.size());
  for (size_t i = 0; i < n; ++i) result[i] = block + starts[i];
  result[n] = nullptr;
  return result;
}

// The data-base dump.

const char *origin_name(variable_origin origin) {
  switch (origin) {
    case origin_default:
      return N_("default");
    case origin_environment:
      return N_("environment");
    case origin_file:
      return N_("tundfile");
    case origin_env_override:
      return N_("environment under -e");
    case origin_command_line:
      return N_("command line");
    case origin_override:
      return N_("`override' directive");
    case origin_automatic:
      return N_("automatic");
    case origin_invalid:
    default:
      abort();
  }
}

void print_variable(const void *item, void *arg) {
  const variable *v = static_cast<const variable *>(item);
  const char *prefix = static_cast<const char *>(arg);

  fputs("# ", stdout);
  fputs(_(origin_name(v->origin)), stdout);
  if (v->is_private) fputs(" private", stdout);
  if (v->location.filenm != nullptr)
    printf(_(" (from `%s', line %lu)"), v->location.filenm, v->location.lineno);
  putchar('\n');
  fputs(prefix, stdout);

  if (v->recursive && strchr(v->value, '\n') != nullptr) {
    printf("define %s\n%s\nendef\n", v->name, v->value);
    return;
  }

  printf("%s %s= ", v->name, v->recursive ? (v->append ? "+" : "") : ":");
  const char *p = next_token(v->value);
  if (p != v->value && *p == '\0') {
    // Only blanks: written so that reading it back keeps them.
    printf("$(subst ,,%s)", v->value);
  } else if (v->recursive) {
    fputs(v->value, stdout);
  } else {
    for (p = v->value; *p != '\0'; ++p) {
      if (*p == '$') putchar('$');
      putchar(*p);
    }
  }
  putchar('\n');
}

void print_variable_set(variable_set *set, const char *prefix) {
  // The statistics count every lookup that passed this scope.
  flush_skipped_lookups();
  hash_map_arg(&set->table, print_variable, const_cast<char *>(prefix));
  fputs(_("# variable set hash-table stats:\n"), stdout);
  fputs("# ", stdout);
  hash_print_stats(&set->table, stdout);
  putchar('\n');
}

void print_variable_data_base(void) {
  puts(_("\n# Variables\n"));
  print_variable_set(&global_variable_set, "");

  puts(_("\n# Pattern-specific Variable Values"));
  unsigned int rules = 0;
  for (pattern_var *p = pattern_vars; p != nullptr; p = p->next) {
    ++rules;
    printf("\n%s :\n", p->pattern);
    // An entry records its operator as a flavor only; print it as the
    // variable it will become, so a += or = entry is not shown as :=.
    variable shown = p->variable;
    shown.recursive = p->variable.flavor != flavor_simple;
    shown.append = p->variable.flavor == flavor_append;
    print_variable(&shown, const_cast<char *>("# "));
  }
  if (rules == 0)
    puts(_("\n# No pattern-specific variable values."));
  else
    printf(_("\n# %u pattern-specific variable values"), rules);
}

void print_file_variables(const file *f) {
  if (f->variables != nullptr) print_variable_set(f->variables->set, "# ");
}
