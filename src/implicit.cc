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
#include "main.h"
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
  unsigned int stemlen;   // for ordering: stem plus split-off directory
  unsigned int order;     // discovery position
  char checked_lastslash; // the directory was split off the stem
};

// One prerequisite of the rule being tried.
struct patdeps {
  const char *name;       // cached
  const char *pattern;    // intermediate: the pattern that matched it
  file *ifile;            // intermediate: the record the inner search filled
  unsigned int ignore_mtime : 1;  // order-only
};

static int stemlen_compare(const void *v1, const void *v2) {
  const tryrule *r1 = (const tryrule *)v1;
  const tryrule *r2 = (const tryrule *)v2;
  if (r1->stemlen != r2->stemlen) return r1->stemlen < r2->stemlen ? -1 : 1;
  if (r1->order != r2->order) return r1->order < r2->order ? -1 : 1;
  return 0;
}

const char *get_next_word(const char *buffer, unsigned int *length) {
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
    char closeparen;
    if (c == '(')
      closeparen = ')';
    else if (c == '{')
      closeparen = '}';
    else
      continue;  // one-character reference or $$
    for (int count = 0; *p != '\0'; ++p) {
      if (*p == c) {
        ++count;
      } else if (*p == closeparen && --count < 0) {
        ++p;
        break;
      }
    }
  }

  if (length != nullptr) *length = (unsigned int)(p - beg);
  return beg;
}

// A growable heap buffer for the names built during one search.
struct namebuf {
  char *s;
  size_t cap;
};

static char *namebuf_reserve(namebuf *b, size_t n) {
  if (n > b->cap) {
    b->cap = n + 64;
    b->s = (char *)xrealloc(b->s, b->cap);
  }
  return b->s;
}

// The prerequisite records of the rule being tried.
struct patlist {
  patdeps *v;
  unsigned int n, cap;
};

static patdeps *patlist_push(patlist *l) {
  if (l->n == l->cap) {
    l->cap = l->cap ? l->cap * 2 : 8;
    l->v = (patdeps *)xrealloc(l->v, l->cap * sizeof(patdeps));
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
  for (unsigned int i = 0; i < l->n; ++i)
    if (l->v[i].ifile != nullptr) free_int_file(l->v[i].ifile);
  l->n = 0;
}

// 1 when name is one of f's explicit prerequisites.
static int explicit_dep_p(const file *f, const char *name) {
  for (const dep *d = f->deps; d != nullptr; d = d->next)
    if (streq(dep_name(d), name)) return 1;
  return 0;
}

int pattern_search(file *f, int archive, unsigned int depth,
                   unsigned int recursions) {
  // A member reference lib(m.o) is matched from its parenthesis on.
  const char *filename = archive ? strchr(f->name, '(') : f->name;
  if (filename == nullptr) return 0;
  unsigned int namelen = (unsigned int)strlen(filename);

  // The last slash, not counting one at the very end: foo/bar/ is bar/ in
  // foo/, not an empty name in foo/bar/.
  const char *lastslash = nullptr;
  if (!archive && !ar_name(filename)) {
    lastslash = strrchr(filename, '/');
    if (lastslash != nullptr && lastslash[1] == '\0') lastslash = nullptr;
  }
  unsigned int pathlen = lastslash ? (unsigned int)(lastslash - filename + 1) : 0;

  unsigned int ntargets = 0;
  for (rule *r = pattern_rules; r != nullptr; r = r->next) ntargets += r->num;
  if (ntargets == 0) return 0;
  tryrule *tryrules = (tryrule *)xmalloc(ntargets * sizeof(tryrule));

  unsigned int nrules = 0;
  int specific_rule_matched = 0;

  for (rule *r = pattern_rules; r != nullptr; r = r->next) {
    // A rule file cancels a rule by restating it without a recipe.
    if (r->deps != nullptr && r->cmds == nullptr) continue;

    if (r->in_use) {
      DBS(depth, (_("Avoiding implicit rule recursion.\n")));
      continue;
    }

    for (unsigned int ti = 0; ti < r->num; ++ti) {
      const char *target = r->targets[ti];
      const char *suffix = r->suffixes[ti];

      // Match-anything rules may not make intermediate files.
      if (recursions > 0 && target[1] == '\0' && !r->terminal) continue;
      if (r->lens[ti] > namelen) continue;

      const char *stem = filename + (suffix - target - 1);
      unsigned int stemlen = namelen - r->lens[ti] + 1;

      int check_lastslash = 0;
      if (lastslash != nullptr) {
        check_lastslash = strchr(target, '/') == nullptr;
        if (check_lastslash) {
          if (pathlen > stemlen) continue;
          stemlen -= pathlen;
          stem += pathlen;
        }
      }

      if (check_lastslash) {
        if (stem > lastslash + 1 &&
            !strneq(target, lastslash + 1, (size_t)(stem - lastslash - 1)))
          continue;
      } else if (stem > filename &&
                 !strneq(target, filename, (size_t)(stem - filename))) {
        continue;
      }

      // The first characters first: most suffixes begin with a period.
      if (*suffix != stem[stemlen] ||
          (*suffix != '\0' && !streq(&suffix[1], &stem[stemlen + 1])))
        continue;

      if (target[1] != '\0') specific_rule_matched = 1;

      // A suffix-only rule exists just to note the specific match.
      if (r->deps == nullptr && r->cmds == nullptr) continue;

      tryrule *t = &tryrules[nrules];
      t->r = r;
      t->matches = ti;
      t->stemlen = stemlen + (check_lastslash ? pathlen : 0);
      t->order = nrules;
      t->checked_lastslash = (char)check_lastslash;
      ++nrules;
    }
  }

  if (nrules == 0) {
    free(tryrules);
    return 0;
  }

  if (nrules > 1) qsort(tryrules, nrules, sizeof(tryrule), stemlen_compare);

  // A file with a known suffix is not built by a non-terminal
  // match-anything rule.
  if (specific_rule_matched)
    for (unsigned int ri = 0; ri < nrules; ++ri) {
      rule *r = tryrules[ri].r;
      if (r->terminal) continue;
      for (unsigned int j = 0; j < r->num; ++j)
        if (r->targets[j][1] == '\0') {
          tryrules[ri].r = nullptr;
          break;
        }
    }

  namebuf depname = {nullptr, 0};
  namebuf stem_str = {nullptr, 0};
  patlist pats = {nullptr, 0, 0};
  int file_vars_initialized = 0;
  const char *saved_stem = f->stem;

  rule *found = nullptr;
  unsigned int foundrule = 0;
  const char *stem = nullptr;
  unsigned int stemlen = 0;

  for (int intermed_ok = 0; intermed_ok < 2 && found == nullptr; ++intermed_ok) {
    for (unsigned int ri = 0; ri < nrules; ++ri) {
      rule *r = tryrules[ri].r;
      if (r == nullptr) continue;
      if (intermed_ok && r->terminal) continue;

      unsigned int matches = tryrules[ri].matches;
      int check_lastslash = tryrules[ri].checked_lastslash;
      stem = filename + (r->suffixes[matches] - r->targets[matches]) - 1;
      stemlen = namelen - r->lens[matches] + 1;
      if (check_lastslash) {
        stem += pathlen;
        stemlen -= pathlen;
      }

      DBS(depth, (_("Trying pattern rule with stem `%.*s'.\n"), (int)stemlen, stem));

      char *sp = namebuf_reserve(&stem_str, stemlen + 1);
      memcpy(sp, stem, stemlen);
      sp[stemlen] = '\0';

      patlist_clear(&pats);
      if (r->deps == nullptr) {
        found = r;
        foundrule = ri;
        break;
      }

      f->stem = stem_str.s;
      r->in_use = 1;

      int failed = 0;
      int file_variables_set = 0;
      int order_only = 0;
      char *pathdir = nullptr;

      for (dep *rd = r->deps; rd != nullptr && !failed; rd = rd->next) {
        const char *nptr = dep_name(rd);

        while (nptr != nullptr && !failed) {
          // The names this step yields, each with its order-only bit.
          dep *dl = nullptr;
          dep simple;
          const char *simple_name = nullptr;
          int simple_as_written = 0;

          if (!rd->needs_second_expansion) {
            const char *p = strchr(nptr, '%');
            if (p == nullptr) {
              simple_name = nptr;
              simple_as_written = 1;
            } else {
              size_t plen = (size_t)(p - nptr);
              size_t need = (check_lastslash ? pathlen : 0) + plen + stemlen +
                            strlen(p + 1) + 1;
              char *o = namebuf_reserve(&depname, need);
              if (check_lastslash) {
                memcpy(o, filename, pathlen);
                o += pathlen;
              }
              memcpy(o, nptr, plen);
              o += plen;
              memcpy(o, stem_str.s, stemlen);
              o += stemlen;
              strcpy(o, p + 1);
              simple_name = depname.s;
            }
            memset(&simple, 0, sizeof simple);
            simple.name = simple_name;
            simple.order_only = rd->order_only;
            dl = &simple;
            nptr = nullptr;
          } else {
            unsigned int len;
            nptr = get_next_word(nptr, &len);
            if (nptr == nullptr) break;

            if (!order_only && len == 1 && nptr[0] == '|') {
              order_only = 1;
              nptr += len;
              continue;
            }

            // The % becomes $*, so the stem itself is never expanded again.
            int add_dir = 0;
            char *o = namebuf_reserve(&depname, len + 2);
            const char *p = lindex(nptr, nptr + len, '%');
            if (p == nullptr) {
              memcpy(o, nptr, len);
              o[len] = '\0';
            } else {
              unsigned int i = (unsigned int)(p - nptr);
              memcpy(o, nptr, i);
              memcpy(o + i, "$*", 2);
              memcpy(o + i + 2, p + 1, len - i - 1);
              o[len + 1] = '\0';
              if (check_lastslash) add_dir = 1;
            }

            if (!file_vars_initialized) {
              initialize_file_variables(f, 0);
              set_file_variables(f);
              file_vars_initialized = 1;
              file_variables_set = 1;
            } else if (!file_variables_set) {
              define_variable_for_file("*", 1, f->stem, origin_automatic, 0, f);
              file_variables_set = 1;
            }

            if (add_dir && pathdir == nullptr) {
              pathdir = (char *)xmalloc(pathlen + 1);
              memcpy(pathdir, filename, pathlen);
              pathdir[pathlen] = '\0';
            }

            char *ep = variable_expand_for_file(depname.s, f);
            dl = PARSE_FILE_SEQ(&ep, dep, order_only ? '\0' : '|',
                                add_dir ? pathdir : nullptr, 0);
            for (dep *d = dl; d != nullptr; d = d->next)
              if (order_only) d->order_only = 1;
            nptr += len;
          }

          for (dep *d = dl; d != nullptr; d = d->next) {
            const char *name = d->name;
            int is_rule = (d == &simple) && simple_as_written;

            if (file_impossible_p(name)) {
              DBS(depth, (is_rule ? _("Rejecting impossible rule prerequisite `%s'.\n")
                                  : _("Rejecting impossible implicit prerequisite `%s'.\n"),
                          name));
              tryrules[ri].r = nullptr;
              failed = 1;
              break;
            }

            DBS(depth, (is_rule ? _("Trying rule prerequisite `%s'.\n")
                                : _("Trying implicit prerequisite `%s'.\n"),
                        name));

            // Explicitly mentioned, known to the graph, or on disk: it
            // ought to exist, whichever rule is chosen.
            if (explicit_dep_p(f, name) || lookup_file(name) != nullptr ||
                file_exists_p(name)) {
              patdeps *pd = patlist_push(&pats);
              pd->name = strcache_add(name);
              pd->ignore_mtime = d->order_only;
              continue;
            }

            const char *vname = vpath_search(name, nullptr, nullptr, nullptr);
            if (vname != nullptr) {
              DBS(depth, (_("Found prerequisite `%s' as VPATH `%s'\n"), name, vname));
              patdeps *pd = patlist_push(&pats);
              pd->name = strcache_add(name);
              pd->ignore_mtime = d->order_only;
              continue;
            }

            if (intermed_ok) {
              DBS(depth, (_("Looking for a rule with intermediate file `%s'.\n"), name));
              const char *cname = strcache_add(name);
              file *int_file = (file *)xcalloc(sizeof(file));
              int_file->name = cname;
              if (pattern_search(int_file, 0, depth + 1, recursions + 1)) {
                patdeps *pd = patlist_push(&pats);
                pd->pattern = int_file->name;
                int_file->name = cname;
                pd->ifile = int_file;
                pd->name = cname;
                pd->ignore_mtime = d->order_only;
                continue;
              }
              // Never try this name again in this run.
              free_int_file(int_file);
              file_impossible(cname);
            }

            failed = 1;
            break;
          }

          if (dl != &simple) free_dep_chain(dl);
        }
      }

      free(pathdir);
      f->stem = saved_stem;
      r->in_use = 0;

      if (!failed) {
        found = r;
        foundrule = ri;
        break;
      }
    }
  }

  if (found == nullptr) {
    free(tryrules);
    free(depname.s);
    free(stem_str.s);
    patlist_clear(&pats);
    free(pats.v);
    return 0;
  }

  rule *r = found;
  const tryrule *tr = &tryrules[foundrule];

  // An inner search hands the matching pattern back through the name.
  if (recursions > 0) f->name = r->targets[tr->matches];

  // Prepending from the last keeps the rule's order in front of the
  // file's existing prerequisites.
  for (unsigned int i = pats.n; i-- > 0;) {
    patdeps *pat = &pats.v[i];
    int intermediate = pat->ifile != nullptr;

    if (intermediate) {
      file *imf = pat->ifile;
      file *imfile = lookup_file(imf->name);
      // An existing record is some other target's prerequisite: it must not
      // be deleted as an intermediate.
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

      file *pf = lookup_file(pat->pattern);
      if (pf != nullptr && pf->precious) imfile->precious = 1;

      for (dep *d = imfile->deps; d != nullptr; d = d->next) {
        if (d->name == nullptr) continue;
        d->file = enter_file(d->name);
        d->name = nullptr;
        if (d->outcome) d->file->implicit_searched = 1;
      }
      free(imf);
      pat->ifile = nullptr;
    }

    dep *d = alloc_dep();
    d->order_only = pat->ignore_mtime;
    if (recursions > 0) {
      d->name = pat->name;
    } else {
      d->file = lookup_file(pat->name);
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

  if (!tr->checked_lastslash) {
    f->stem = strcache_add_len(stem, stemlen);
  } else {
    char *sp = namebuf_reserve(&stem_str, pathlen + stemlen + 1);
    memmove(sp + pathlen, stem, stemlen);
    memcpy(sp, filename, pathlen);
    sp[pathlen + stemlen] = '\0';
    f->stem = strcache_add(sp);
  }

  f->cmds = r->cmds;
  f->is_target = 1;
  {
    file *pf = lookup_file(r->targets[tr->matches]);
    if (pf != nullptr && pf->precious) f->precious = 1;
  }

  // The other targets of the rule are made by the same recipe.
  if (r->num > 1)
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
      char *nm = namebuf_reserve(&depname, pathlen + prefix + barelen + strlen(suffix) + 1);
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
      file *pf = lookup_file(target);
      if (pf != nullptr && pf->precious) nd->file->precious = 1;
      // A target, so it is never taken for an intermediate.
      nd->file->is_target = 1;
      nd->next = f->also_built;
      f->also_built = nd;
    }

  free(tryrules);
  free(depname.s);
  free(stem_str.s);
  free(pats.v);
  return 1;
}
