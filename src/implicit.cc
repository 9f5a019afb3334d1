// The implicit rule search: finding a pattern rule whose prerequisites
// exist, ought to exist, or can be built through further pattern rules.
#include "implicit.h"

#include <cstdlib>
#include <cstring>

#include "ar.h"
#include "commands.h"
#include "dir.h"
#include "expand.h"
#include "file.h"
#include "misc.h"
#include "read.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"
#include "vpath.h"

// Implicit-level trace, indented by the search depth.
#define DBS(depth, x)            \
  do {                           \
    if (ISDB(DB_IMPLICIT)) {     \
      print_spaces(depth);       \
      printf x;                  \
      fflush(stdout);            \
    }                            \
  } while (0)

int try_implicit_rule(file *f, unsigned int depth) {
  DBS(depth, (_("Looking for an implicit rule for `%s'.\n"), f->name));

  if (pattern_search(f, 0, depth, 0)) return 1;

  if (ar_name(f->name)) {
    DBS(depth, (_("Looking for archive-member implicit rule for `%s'.\n"), f->name));
    if (pattern_search(f, 1, depth, 0)) return 1;
  }
  return 0;
}

// One matching rule target.
struct tryrule {
  rule *r;                // null once rejected for both phases
  unsigned int matches;   // index of the matching target
  size_t stemlen;         // for ordering: stem plus split-off directory
  unsigned int order;     // discovery position
  char checked_lastslash; // the directory was split off the stem
};

// One prerequisite of the rule being tried.
struct patdeps {
  const char *name;       // cached
  const char *pattern;    // intermediate: the pattern that matched it
  file *ifile;            // intermediate: the record the inner search filled
  file *known;            // what looking the name up found (when looked_up)
  unsigned long known_at; // files_changes at that lookup
  unsigned int ignore_mtime : 1;  // order-only
  unsigned int looked_up : 1;
};

static int stemlen_compare(const void *v1, const void *v2) {
  const tryrule *r1 = (const tryrule *)v1;
  const tryrule *r2 = (const tryrule *)v2;
  if (r1->stemlen != r2->stemlen) return r1->stemlen < r2->stemlen ? -1 : 1;
  if (r1->order != r2->order) return r1->order < r2->order ? -1 : 1;
  return 0;
}

const char *get_next_word(const char *buffer, size_t *length) {
  const char *p = buffer;
  while (ISBLANK(*p)) ++p;
  if (*p == '\0') return nullptr;

  const char *beg = p;
  while (*p != '\0' && !ISBLANK(*p)) {
    char c = *p++;
    if (c == '|') break;  // ends the word and belongs to it
    if (c != '$') continue;
    c = *p;
    if (c == '\0') break;
    ++p;
    if (c != '(' && c != '{') continue;  // one-character reference or $$
    p = misc_skip_reference(p, c);
  }

  if (length != nullptr) *length = (size_t)(p - beg);
  return beg;
}

// A growable buffer for the names built during one search; short names stay
// in the record itself.
struct namebuf {
  char *s;
  size_t cap;
  char local[160];
};

static void namebuf_init(namebuf *b) {
  b->s = b->local;
  b->cap = sizeof b->local;
}

static char *namebuf_reserve(namebuf *b, size_t n) {
  if (n > b->cap) {
    size_t cap = n + 64;
    if (b->s == b->local) {
      b->s = (char *)xmalloc(cap);
    } else {
      b->s = (char *)xrealloc(b->s, cap);
    }
    b->cap = cap;
  }
  return b->s;
}

static void namebuf_free(namebuf *b) {
  if (b->s != b->local) free(b->s);
}

// The prerequisite records of the rule being tried; the first few stay in
// the record itself.
struct patlist {
  patdeps *v;
  size_t n, cap;
  patdeps local[8];
};

static void patlist_init(patlist *l) {
  l->v = l->local;
  l->n = 0;
  l->cap = sizeof l->local / sizeof l->local[0];
}

static patdeps *patlist_push(patlist *l) {
  if (l->n == l->cap) {
    size_t cap = xsize_mul(l->cap, 2);
    if (l->v == l->local) {
      l->v = (patdeps *)xmalloc(xsize_mul(cap, sizeof(patdeps)));
      memcpy(l->v, l->local, l->n * sizeof(patdeps));
    } else {
      l->v = (patdeps *)xrealloc(l->v, xsize_mul(cap, sizeof(patdeps)));
    }
    l->cap = cap;
    if (l->cap > max_pattern_deps) max_pattern_deps = l->cap;
  }
  patdeps *p = &l->v[l->n++];
  memset(p, 0, sizeof *p);
  return p;
}

// Releases what an inner search filled into a temporary record whose rule
// was not chosen after all.
static void free_int_file(file *f) {
  free_dep_chain(f->deps);
  free_dep_chain(f->also_built);
  if (f->variables) free_variable_set(f->variables);
  if (f->pattern_variables) free_variable_set(f->pattern_variables);
  free(f);
}

static void patlist_clear(patlist *l) {
  for (size_t i = 0; i < l->n; ++i)
    if (l->v[i].ifile != nullptr) free_int_file(l->v[i].ifile);
  l->n = 0;
}

static void patlist_free(patlist *l) {
  patlist_clear(l);
  if (l->v != l->local) free(l->v);
}

// Names one search found absent: not mentioned, no record, not on disk and
// not along the search paths. The disk and the search paths do not change
// during a search, so while no record was entered a name is known absent
// without asking again (the second phase and rules sharing a prerequisite
// ask the same questions).
struct absent_memo {
  unsigned long files_count;  // records in files when the names were found
  unsigned int n, used;
  const char *names[16];
  char arena[640];
};

static int absent_p(const absent_memo *m, const char *name) {
  if (m->files_count != files.item_count) return 0;
  for (unsigned int i = 0; i < m->n; ++i)
    if (streq(m->names[i], name)) return 1;
  return 0;
}

static void absent_add(absent_memo *m, const char *name) {
  if (m->files_count != files.item_count) {
    m->files_count = files.item_count;
    m->n = m->used = 0;
  }
  size_t len = strlen(name) + 1;
  if (m->n == sizeof m->names / sizeof m->names[0] || m->used + len > sizeof m->arena) return;
  char *copy = m->arena + m->used;
  memcpy(copy, name, len);
  m->used += (unsigned int)len;
  m->names[m->n++] = copy;
}

// Rules whose prerequisites grow the name (%.x: %.a.x, %.x: %.b.x, ...)
// chain in every order, so an unbounded search for a chain that ends
// nowhere is exponential. Real chains are a few files long: the search goes
// at most this many intermediate files deep, and tries at most this many
// intermediate files for one target. A file not tried for that reason is not
// recorded as impossible.
#define IMPLICIT_MAX_CHAIN 16
#define IMPLICIT_MAX_INTERMEDIATES 5000

// Intermediate files tried for the target of the outermost search.
static unsigned int intermediates_tried;

// 1 when name is one of f's explicit prerequisites.
static int explicit_dep_p(const file *f, const char *name) {
  for (const dep *d = f->deps; d != nullptr; d = d->next)
    if (streq(dep_name(d), name)) return 1;
  return 0;
}

// Targets of the rule list grouped by the last character of the pattern,
// each group in list order, plus one group for patterns that end in the %:
// a name can only match its own group and that one.
struct target_ref {
  rule *r;
  unsigned int ti;
  unsigned int seq;   // position in list order
  char has_slash;     // the pattern names a directory
};

#define TINDEX_ANY 256
#define TINDEX_BUCKETS 257

static struct {
  rule *first, *last;
  unsigned int generation;
  int valid;
  target_ref *refs;
  unsigned int start[TINDEX_BUCKETS + 1];  // group g is refs[start[g], start[g+1])
} tindex;

static unsigned int target_bucket(const rule *r, unsigned int ti) {
  if (r->suffixes[ti][0] == '\0') return TINDEX_ANY;
  return (unsigned char)r->targets[ti][r->lens[ti] - 1];
}

static void target_index_update(void) {
  if (tindex.valid && tindex.first == pattern_rules && tindex.last == last_pattern_rule &&
      tindex.generation == pattern_rules_generation)
    return;

  unsigned int count[TINDEX_BUCKETS] = {0};
  unsigned int total = 0;
  for (rule *r = pattern_rules; r != nullptr; r = r->next)
    for (unsigned int ti = 0; ti < r->num; ++ti) {
      ++count[target_bucket(r, ti)];
      ++total;
    }
  tindex.start[0] = 0;
  for (unsigned int b = 0; b < TINDEX_BUCKETS; ++b) tindex.start[b + 1] = tindex.start[b] + count[b];
  free(tindex.refs);
  tindex.refs = (target_ref *)xmalloc((total ? total : 1) * sizeof(target_ref));

  unsigned int fill[TINDEX_BUCKETS];
  memcpy(fill, tindex.start, sizeof fill);
  unsigned int seq = 0;
  for (rule *r = pattern_rules; r != nullptr; r = r->next)
    for (unsigned int ti = 0; ti < r->num; ++ti) {
      target_ref *t = &tindex.refs[fill[target_bucket(r, ti)]++];
      t->r = r;
      t->ti = ti;
      t->seq = seq++;
      t->has_slash = strchr(r->targets[ti], '/') != nullptr;
    }

  tindex.first = pattern_rules;
  tindex.last = last_pattern_rule;
  tindex.generation = pattern_rules_generation;
  tindex.valid = 1;
}

// One search: the name being matched, the candidates found for it, and the
// buffers the rules are tried with.
struct search_state {
  file *f;
  const char *filename;      // the name, from the parenthesis on for a member
  size_t namelen;
  const char *lastslash;     // null when there is no directory to split off
  size_t pathlen;            // the directory part, slash included
  unsigned int depth;
  unsigned int recursions;
  tryrule *tryrules;
  unsigned int nrules;
  int specific_rule_matched;  // a target other than a lone % matched
  tryrule local_tryrules[64];

  // Filled while the rules are tried.
  namebuf depname, stem_str;
  patlist pats;
  absent_memo absent;
  int file_vars_initialized;
  const char *saved_stem;
  const char *stem;           // the stem of the rule being tried, in filename
  size_t stemlen;
};

// Matches target ti of r against the name and records a candidate.
static void match_target(search_state *ms, rule *r, unsigned int ti, int has_slash) {
  const char *target = r->targets[ti];
  const char *suffix = r->suffixes[ti];
  const char *filename = ms->filename;

  // Match-anything rules may not make intermediate files.
  if (ms->recursions > 0 && target[1] == '\0' && !r->terminal) return;
  if (r->lens[ti] > ms->namelen) return;

  const char *stem = filename + (suffix - target - 1);
  size_t stemlen = ms->namelen - r->lens[ti] + 1;

  int check_lastslash = ms->lastslash != nullptr && !has_slash;
  if (check_lastslash) {
    if (ms->pathlen > stemlen) return;
    stemlen -= ms->pathlen;
    stem += ms->pathlen;
    if (stem > ms->lastslash + 1 &&
        !strneq(target, ms->lastslash + 1, (size_t)(stem - ms->lastslash - 1)))
      return;
  } else if (stem > filename && !strneq(target, filename, (size_t)(stem - filename))) {
    return;
  }

  // The first characters first: most suffixes begin with a period.
  if (*suffix != stem[stemlen] ||
      (*suffix != '\0' && !streq(&suffix[1], &stem[stemlen + 1])))
    return;

  if (target[1] != '\0') ms->specific_rule_matched = 1;

  // A suffix-only rule exists just to note the specific match.
  if (r->deps == nullptr && r->cmds == nullptr) return;

  tryrule *t = &ms->tryrules[ms->nrules];
  t->r = r;
  t->matches = ti;
  t->stemlen = stemlen + (check_lastslash ? ms->pathlen : 0);
  t->order = ms->nrules;
  t->checked_lastslash = (char)check_lastslash;
  ++ms->nrules;
}

// Sets up the name to match; 0 for a member search of a name that is no
// member reference.
static int search_name(search_state *ss, file *f, int archive, unsigned int depth,
                       unsigned int recursions) {
  // A member reference lib(m.o) is matched from its parenthesis on.
  const char *filename = archive ? strchr(f->name, '(') : f->name;
  if (filename == nullptr) return 0;

  // The last slash, not counting one at the very end: foo/bar/ is bar/ in
  // foo/, not an empty name in foo/bar/.
  const char *lastslash = nullptr;
  if (!archive && !ar_name(filename)) {
    lastslash = strrchr(filename, '/');
    if (lastslash != nullptr && lastslash[1] == '\0') lastslash = nullptr;
  }

  ss->f = f;
  ss->filename = filename;
  ss->namelen = strlen(filename);
  ss->lastslash = lastslash;
  ss->pathlen = lastslash ? (size_t)(lastslash - filename + 1) : 0;
  ss->depth = depth;
  ss->recursions = recursions;
  ss->nrules = 0;
  ss->specific_rule_matched = 0;
  return 1;
}

// Records every rule target that matches the name, in rule-list order.
static void match_rule_targets(search_state *ss) {
  unsigned int ntargets = tindex.start[TINDEX_BUCKETS];
  // Without traces only two groups of targets are looked at.
  unsigned int bucket = ss->namelen ? (unsigned char)ss->filename[ss->namelen - 1] : TINDEX_ANY;
  if (!ISDB(DB_IMPLICIT)) {
    ntargets = tindex.start[TINDEX_ANY + 1] - tindex.start[TINDEX_ANY];
    if (bucket != TINDEX_ANY) ntargets += tindex.start[bucket + 1] - tindex.start[bucket];
  }
  ss->tryrules = ntargets <= 64 ? ss->local_tryrules
                                : (tryrule *)xmalloc(ntargets * sizeof(tryrule));

  if (ISDB(DB_IMPLICIT)) {
    // The whole list in order, for the traces of the rules in use.
    for (rule *r = pattern_rules; r != nullptr; r = r->next) {
      if (r->deps != nullptr && r->cmds == nullptr) continue;
      if (r->in_use) {
        DBS(ss->depth, (_("Avoiding implicit rule recursion.\n")));
        continue;
      }
      for (unsigned int ti = 0; ti < r->num; ++ti)
        match_target(ss, r, ti, strchr(r->targets[ti], '/') != nullptr);
    }
    return;
  }

  // Only the targets that end like the name or in the %, merged back into
  // list order.
  unsigned int b = bucket;
  const target_ref *a = tindex.refs + tindex.start[b];
  const target_ref *a_end = tindex.refs + tindex.start[b + 1];
  const target_ref *m = tindex.refs + tindex.start[TINDEX_ANY];
  const target_ref *m_end = tindex.refs + tindex.start[TINDEX_ANY + 1];
  if (b == TINDEX_ANY) a = a_end;
  while (a < a_end || m < m_end) {
    const target_ref *t;
    if (m == m_end || (a < a_end && a->seq < m->seq))
      t = a++;
    else
      t = m++;
    rule *r = t->r;
    if (r->deps != nullptr && r->cmds == nullptr) continue;
    if (r->in_use) continue;
    match_target(ss, r, t->ti, t->has_slash);
  }
}

// A file with a known suffix is not built by a non-terminal match-anything
// rule. Dropping them before sorting leaves the others in the same order.
static void drop_match_anything_rules(search_state *ss) {
  unsigned int kept = 0;
  for (unsigned int ri = 0; ri < ss->nrules; ++ri) {
    rule *r = ss->tryrules[ri].r;
    int drop = 0;
    if (!r->terminal)
      for (unsigned int j = 0; j < r->num && !drop; ++j) drop = r->targets[j][1] == '\0';
    if (!drop) ss->tryrules[kept++] = ss->tryrules[ri];
  }
  ss->nrules = kept;
}

// Shortest stem first, list order among equals.
static void sort_candidates(tryrule *tryrules, unsigned int nrules) {
  if (nrules > 32) {
    qsort(tryrules, nrules, sizeof(tryrule), stemlen_compare);
    return;
  }
  // Few candidates, mostly in order already: insertion sort is cheaper.
  for (unsigned int i = 1; i < nrules; ++i) {
    tryrule t = tryrules[i];
    unsigned int j = i;
    for (; j > 0 && stemlen_compare(&tryrules[j - 1], &t) > 0; --j) tryrules[j] = tryrules[j - 1];
    tryrules[j] = t;
  }
}

// The rules that may make the name, in the order they are tried; 0 when
// there is none.
static unsigned int select_candidate_rules(search_state *ss) {
  match_rule_targets(ss);
  if (ss->nrules == 0) return 0;
  if (ss->specific_rule_matched) drop_match_anything_rules(ss);
  sort_candidates(ss->tryrules, ss->nrules);
  return ss->nrules;
}

static void search_buffers_init(search_state *ss) {
  namebuf_init(&ss->depname);
  namebuf_init(&ss->stem_str);
  patlist_init(&ss->pats);
  ss->absent.files_count = files.item_count;
  ss->absent.n = ss->absent.used = 0;
  ss->file_vars_initialized = 0;
  ss->saved_stem = ss->f->stem;
}

static void search_buffers_free(search_state *ss) {
  namebuf_free(&ss->depname);
  namebuf_free(&ss->stem_str);
  patlist_free(&ss->pats);
}

// The rule being tried.
struct rule_try {
  unsigned int ri;          // its index in tryrules
  int intermed_ok;          // second phase: prerequisites may be intermediate files
  int check_lastslash;      // the directory was split off the stem
  int order_only;           // a | was seen in the second-expanded prerequisites
  int file_variables_set;   // $* holds this rule's stem
  char *pathdir;            // the directory, for second-expanded names
};

// Records a prerequisite that exists or ought to exist.
static inline patdeps *add_prereq(search_state *ss, const char *name, const dep *d) {
  patdeps *pd = patlist_push(&ss->pats);
  pd->name = strcache_add(name);
  pd->ignore_mtime = d->order_only;
  return pd;
}

// 1 when the prerequisite is mentioned, known, on disk or along the search
// paths, and then records it; names found absent are remembered.
static int prereq_ought_to_exist(search_state *ss, const dep *d) {
  const char *name = d->name;
  if (absent_p(&ss->absent, name)) return 0;

  // Explicitly mentioned, known to the graph, or on disk: it ought to
  // exist, whichever rule is chosen.
  file *known = nullptr;
  int looked_up = 0;
  if (explicit_dep_p(ss->f, name) || (looked_up = 1, (known = lookup_file(name)) != nullptr) ||
      file_exists_p(name)) {
    patdeps *pd = add_prereq(ss, name, d);
    // The record is needed again once the rule is chosen.
    pd->looked_up = looked_up;
    pd->known = known;
    pd->known_at = files_changes;
    return 1;
  }

  const char *vname = vpath_search(name, nullptr, nullptr, nullptr);
  if (vname != nullptr) {
    DBS(ss->depth, (_("Found prerequisite `%s' as VPATH `%s'\n"), name, vname));
    add_prereq(ss, name, d);
    return 1;
  }
  absent_add(&ss->absent, name);
  return 0;
}

// 1 when a pattern rule can make the prerequisite as an intermediate file,
// and then records it with what the inner search found.
static int try_intermediate(search_state *ss, const dep *d) {
  const char *name = d->name;
  if (ss->recursions + 1 > IMPLICIT_MAX_CHAIN ||
      intermediates_tried >= IMPLICIT_MAX_INTERMEDIATES) {
    DBS(ss->depth, (_("Giving up on intermediate file `%s': the chain is too long.\n"), name));
    return 0;
  }

  ++intermediates_tried;
  DBS(ss->depth, (_("Looking for a rule with intermediate file `%s'.\n"), name));
  // Cached only when found: most of these names never exist.
  char *iname = xstrdup(name);
  file *int_file = (file *)xcalloc(sizeof(file));
  int_file->name = iname;
  if (pattern_search(int_file, 0, ss->depth + 1, ss->recursions + 1)) {
    const char *cname = strcache_add(iname);
    free(iname);
    patdeps *pd = patlist_push(&ss->pats);
    pd->pattern = int_file->name;
    int_file->name = cname;
    pd->ifile = int_file;
    pd->name = cname;
    pd->ignore_mtime = d->order_only;
    return 1;
  }
  // Never try this name again in this run.
  free_int_file(int_file);
  file_impossible(iname);
  free(iname);
  return 0;
}

// 1 when every name of the list exists, ought to exist or can be made;
// is_rule: the names are the rule's prerequisites as written.
static int check_prereqs(search_state *ss, rule_try *t, const dep *dl, int is_rule) {
  for (const dep *d = dl; d != nullptr; d = d->next) {
    const char *name = d->name;

    if (file_impossible_p(name)) {
      DBS(ss->depth, (is_rule ? _("Rejecting impossible rule prerequisite `%s'.\n")
                              : _("Rejecting impossible implicit prerequisite `%s'.\n"),
                      name));
      ss->tryrules[t->ri].r = nullptr;
      return 0;
    }

    DBS(ss->depth, (is_rule ? _("Trying rule prerequisite `%s'.\n")
                            : _("Trying implicit prerequisite `%s'.\n"),
                    name));

    if (prereq_ought_to_exist(ss, d)) continue;
    if (t->intermed_ok && try_intermediate(ss, d)) continue;
    return 0;
  }
  return 1;
}

// The prerequisite pattern with the stem in place of the %.
static const char *rule_prereq_name(search_state *ss, const rule_try *t, const char *nptr) {
  const char *p = strchr(nptr, '%');
  if (p == nullptr) return nptr;

  size_t plen = (size_t)(p - nptr);
  size_t need = (t->check_lastslash ? ss->pathlen : 0) + plen + ss->stemlen + strlen(p + 1) + 1;
  char *o = namebuf_reserve(&ss->depname, need);
  if (t->check_lastslash) {
    memcpy(o, ss->filename, ss->pathlen);
    o += ss->pathlen;
  }
  memcpy(o, nptr, plen);
  o += plen;
  memcpy(o, ss->stem_str.s, ss->stemlen);
  o += ss->stemlen;
  strcpy(o, p + 1);
  return ss->depname.s;
}

// The names one word of a second-expanded prerequisite list yields.
static dep *expand_prereq_word(search_state *ss, rule_try *t, const char *nptr, size_t len) {
  file *f = ss->f;
  // The % becomes $*, so the stem itself is never expanded again.
  int add_dir = 0;
  char *o = namebuf_reserve(&ss->depname, len + 2);
  const char *p = lindex(nptr, nptr + len, '%');
  if (p == nullptr) {
    memcpy(o, nptr, len);
    o[len] = '\0';
  } else {
    size_t i = (size_t)(p - nptr);
    memcpy(o, nptr, i);
    memcpy(o + i, "$*", 2);
    memcpy(o + i + 2, p + 1, len - i - 1);
    o[len + 1] = '\0';
    if (t->check_lastslash) add_dir = 1;
  }

  if (!ss->file_vars_initialized) {
    initialize_file_variables(f, 0);
    set_file_variables(f);
    ss->file_vars_initialized = 1;
    t->file_variables_set = 1;
  } else if (!t->file_variables_set) {
    define_variable_for_file("*", 1, f->stem, origin_automatic, 0, f);
    t->file_variables_set = 1;
  }

  if (add_dir && t->pathdir == nullptr) {
    t->pathdir = (char *)xmalloc(ss->pathlen + 1);
    memcpy(t->pathdir, ss->filename, ss->pathlen);
    t->pathdir[ss->pathlen] = '\0';
  }

  char *ep = variable_expand_for_file(ss->depname.s, f);
  dep *dl = PARSE_FILE_SEQ(&ep, dep, t->order_only ? '\0' : '|', add_dir ? t->pathdir : nullptr, 0);
  for (dep *d = dl; d != nullptr; d = d->next)
    if (t->order_only) d->order_only = 1;
  return dl;
}

// 1 when every name one prerequisite of the rule yields can be had.
static int try_rule_prereq(search_state *ss, rule_try *t, const dep *rd) {
  const char *nptr = dep_name(rd);
  if (nptr == nullptr) return 1;

  if (!rd->needs_second_expansion) {
    const char *name = rule_prereq_name(ss, t, nptr);
    dep simple;
    memset(&simple, 0, sizeof simple);
    simple.name = name;
    simple.order_only = rd->order_only;
    return check_prereqs(ss, t, &simple, name == nptr);
  }

  for (;;) {
    size_t len;
    nptr = get_next_word(nptr, &len);
    if (nptr == nullptr) return 1;

    if (!t->order_only && len == 1 && nptr[0] == '|') {
      t->order_only = 1;
      nptr += len;
      continue;
    }

    dep *dl = expand_prereq_word(ss, t, nptr, len);
    nptr += len;
    int ok = check_prereqs(ss, t, dl, 0);
    free_dep_chain(dl);
    if (!ok) return 0;
  }
}

// 1 when candidate ri can make the name: each of its prerequisites exists,
// ought to exist or (in the second phase) can be made.
static int try_rule(search_state *ss, unsigned int ri, int intermed_ok) {
  const tryrule *tr = &ss->tryrules[ri];
  rule *r = tr->r;
  unsigned int matches = tr->matches;
  int check_lastslash = tr->checked_lastslash;
  ss->stem = ss->filename + (r->suffixes[matches] - r->targets[matches]) - 1;
  ss->stemlen = ss->namelen - r->lens[matches] + 1;
  if (check_lastslash) {
    ss->stem += ss->pathlen;
    ss->stemlen -= ss->pathlen;
  }

  DBS(ss->depth, (_("Trying pattern rule with stem `%.*s'.\n"), printf_precision(ss->stemlen),
                  ss->stem));

  char *sp = namebuf_reserve(&ss->stem_str, ss->stemlen + 1);
  memcpy(sp, ss->stem, ss->stemlen);
  sp[ss->stemlen] = '\0';

  patlist_clear(&ss->pats);
  if (r->deps == nullptr) return 1;

  ss->f->stem = ss->stem_str.s;
  r->in_use = 1;

  rule_try t = {ri, intermed_ok, check_lastslash, 0, 0, nullptr};
  int ok = 1;
  for (dep *rd = r->deps; rd != nullptr && ok; rd = rd->next) ok = try_rule_prereq(ss, &t, rd);

  free(t.pathdir);
  ss->f->stem = ss->saved_stem;
  r->in_use = 0;
  return ok;
}

// The index of the first candidate that works, trying first without and
// then with intermediate files; -1 when none does.
static int choose_rule(search_state *ss) {
  for (int intermed_ok = 0; intermed_ok < 2; ++intermed_ok)
    for (unsigned int ri = 0; ri < ss->nrules; ++ri) {
      rule *r = ss->tryrules[ri].r;
      if (r == nullptr) continue;
      if (intermed_ok && r->terminal) continue;
      if (try_rule(ss, ri, intermed_ok)) return (int)ri;
    }
  return -1;
}

// 1 when .PRECIOUS names the pattern. Only .PRECIOUS makes a record
// precious: without one, no lookup.
static inline int precious_pattern_p(const char *pattern) {
  file *pf = any_precious ? lookup_file(pattern) : nullptr;
  return pf != nullptr && pf->precious;
}

// Enters the intermediate file an inner search filled in as a record of
// its own.
static void adopt_intermediate(patdeps *pat) {
  file *imf = pat->ifile;
  file *imfile = lookup_file(imf->name);
  // An existing record is some other target's prerequisite: it must not be
  // deleted as an intermediate.
  if (imfile != nullptr)
    imfile->precious = 1;
  else
    imfile = enter_file(imf->name);

  imfile->deps = imf->deps;
  imfile->cmds = imf->cmds;
  imfile->stem = imf->stem;
  imfile->variables = imf->variables;
  imfile->pattern_variables = imf->pattern_variables;
  imfile->pattern_vars_searched = imf->pattern_vars_searched;
  imfile->also_built = imf->also_built;
  imfile->is_target = 1;
  imfile->intermediate = 1;
  imfile->implicit_searched = 1;

  if (precious_pattern_p(pat->pattern)) imfile->precious = 1;

  for (dep *d = imfile->deps; d != nullptr; d = d->next) {
    if (d->name == nullptr) continue;
    d->file = enter_file(d->name);
    d->name = nullptr;
    if (d->outcome) d->file->implicit_searched = 1;
  }
  free(imf);
  pat->ifile = nullptr;
}

// Puts the prerequisites found in front of the file's own.
static void install_prereqs(search_state *ss, const rule *r) {
  file *f = ss->f;
  // Prepending from the last keeps the rule's order in front of the file's
  // existing prerequisites.
  for (size_t i = ss->pats.n; i-- > 0;) {
    patdeps *pat = &ss->pats.v[i];
    int intermediate = pat->ifile != nullptr;
    if (intermediate) adopt_intermediate(pat);

    dep *d = alloc_dep();
    d->order_only = pat->ignore_mtime;
    if (ss->recursions > 0) {
      d->name = pat->name;
    } else {
      d->file = pat->looked_up && pat->known_at == files_changes ? pat->known : lookup_file(pat->name);
      if (d->file == nullptr) d->file = enter_file(pat->name);
    }

    // An existing prerequisite of a terminal rule gets no search of its own;
    // an inner search carries that mark in the dep until a record exists.
    if (!intermediate && r->terminal) {
      if (d->file == nullptr)
        d->outcome = 1;
      else
        d->file->implicit_searched = 1;
    }

    d->next = f->deps;
    f->deps = d;
  }
}

// Sets the file's stem, with the directory that was split off.
static void install_stem(search_state *ss, const tryrule *tr) {
  if (!tr->checked_lastslash) {
    ss->f->stem = strcache_add_len(ss->stem, ss->stemlen);
    return;
  }
  char *sp = namebuf_reserve(&ss->stem_str, ss->pathlen + ss->stemlen + 1);
  memmove(sp + ss->pathlen, ss->stem, ss->stemlen);
  memcpy(sp, ss->filename, ss->pathlen);
  sp[ss->pathlen + ss->stemlen] = '\0';
  ss->f->stem = strcache_add(sp);
}

// The other targets of the rule are made by the same recipe.
static void add_sibling_targets(search_state *ss, const rule *r, const tryrule *tr) {
  file *f = ss->f;
  size_t pathlen = ss->pathlen;
  for (unsigned int ti = 0; ti < r->num; ++ti) {
    if (ti == tr->matches) continue;
    const char *target = r->targets[ti];
    size_t prefix = (size_t)(r->suffixes[ti] - target - 1);
    const char *suffix = r->suffixes[ti];
    // With the directory split off, a sibling without a directory of its
    // own lives in the same directory: dir/ prefix stem suffix.
    int sibling_dir = tr->checked_lastslash && strchr(target, '/') == nullptr;
    const char *bare = f->stem + (sibling_dir ? pathlen : 0);
    size_t barelen = strlen(bare);
    char *nm = namebuf_reserve(&ss->depname, pathlen + prefix + barelen + strlen(suffix) + 1);
    char *o = nm;
    if (sibling_dir) {
      memcpy(o, f->stem, pathlen);
      o += pathlen;
    }
    memcpy(o, target, prefix);
    o += prefix;
    memcpy(o, bare, barelen);
    o += barelen;
    strcpy(o, suffix);

    dep *nd = alloc_dep();
    nd->name = strcache_add(nm);
    nd->file = enter_file(nd->name);
    if (precious_pattern_p(target)) nd->file->precious = 1;
    // A target, so it is never taken for an intermediate.
    nd->file->is_target = 1;
    nd->next = f->also_built;
    f->also_built = nd;
  }
}

// Gives the file the chosen rule's prerequisites, stem, recipe and sibling
// targets.
static void install_chosen_rule(search_state *ss, unsigned int ri) {
  const tryrule *tr = &ss->tryrules[ri];
  rule *r = tr->r;
  file *f = ss->f;

  // An inner search hands the matching pattern back through the name.
  if (ss->recursions > 0) f->name = r->targets[tr->matches];

  install_prereqs(ss, r);
  install_stem(ss, tr);
  f->cmds = r->cmds;
  f->is_target = 1;
  if (precious_pattern_p(r->targets[tr->matches])) f->precious = 1;
  if (r->num > 1) add_sibling_targets(ss, r, tr);
}

int pattern_search(file *f, int archive, unsigned int depth,
                   unsigned int recursions) {
  search_state ss;
  if (!search_name(&ss, f, archive, depth, recursions)) return 0;

  if (recursions == 0) intermediates_tried = 0;
  target_index_update();
  if (tindex.start[TINDEX_BUCKETS] == 0) return 0;

  int found = 0;
  if (select_candidate_rules(&ss) != 0) {
    search_buffers_init(&ss);
    int ri = choose_rule(&ss);
    if (ri >= 0) {
      install_chosen_rule(&ss, (unsigned int)ri);
      found = 1;
    }
    search_buffers_free(&ss);
  }
  if (ss.tryrules != ss.local_tryrules) free(ss.tryrules);
  return found;
}
