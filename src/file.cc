// File and prerequisite records, the files table, graph completion (special
// targets, second expansion, intermediate removal) and timestamps.
#include "file.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

#include "expand.h"
#include "function.h"
#include "hash.h"
#include "strcache.h"
#include "variable.h"

// Keeps the records that stand for files in one hash table keyed by hname, where entries entered
// again for a double-colon name hang off the table's record through dc_next. Records come in
// through enter_file, may be renamed or folded together by rehash_file, and get prerequisites as
// dep chains that split_prereqs parses and enter_prereqs ties to records. Once reading is done,
// snap_deps runs the delayed expansions and then turns special targets into flags on the records.
// Those flags, with update_status, later decide what remove_intermediates deletes. Timestamp
// packing and the list of recipe records stand apart from the table.
static_assert(std::is_trivial_v<file>);
// Dep records are made with xcalloc or xmalloc, copied by plain assignment and released with free,
// so no constructor or destructor would ever run for them.
static_assert(std::is_trivial_v<dep>);
static_assert(sizeof(file) <= 168, "a file record grew: keep it free of padding");

hash_table files;
file *suffix_file;
int snapped_deps;
// When nonzero, snap_deps expands prerequisite text marked needs_second_expansion; otherwise it
// only clears the updating marks.
int second_expansion;
// Set by a .SECONDARY without prerequisites; it turns remove_intermediates into a no-op.
int all_secondary;
int posix_pedantic;
// Calls out of this code go through these pointers: find_percent, set_file_variables and
// print_commands must be filled in before prerequisites with a stem are entered, delayed text is
// expanded or recipes are printed.
model_upcalls model_hooks;
int not_parallel = 0;
int one_shell = 0;
file *default_file = nullptr;

static unsigned long file_hash_1(const void *key) {
  return string_hash_1(static_cast<const file *>(key)->hname);
}

static unsigned long file_hash_2(const void *key) {
  return string_hash_2(static_cast<const file *>(key)->hname);
}

static int file_hash_cmp(const void *x, const void *y) {
  const char *a = static_cast<const file *>(x)->hname;
  const char *b = static_cast<const file *>(y)->hname;
  // Two names that share one string compare equal without being read.
  if (a == b) return 0;
  return strcmp(a, b);
}

void init_hash_files(void) {
  hash_init(&files, 1000, file_hash_1, file_hash_2, file_hash_cmp);
}

// Goes up whenever a record enters the table or changes its key, so a remembered value that
// differs means the table has changed since. Joining a double-colon chain does not count.
unsigned long files_changes = 0;
int any_precious = 0;

// Finds the record at the head of a name's chain, or null when there is none. The name must not be
// empty. Leading ./ is stripped before hashing, and nothing is entered.
file *lookup_file(const char *name) {
  assert(*name != '\0');
  // ./foo, ././foo and .//foo all name foo; ./ alone stays ./.
  while (name[0] == '.' && name[1] == '/' && name[2] != '\0') {
    // For .//foo this step leaves /foo and the inner loop then drops the slash, giving foo.
    name += 2;
    while (*name == '/') ++name;
  }
  // A name such as .// is used up entirely by the loop; it then means the current directory, like
  // ./ itself.
  if (*name == '\0') name = "./";
  // Only hname is set, because the hash and compare functions read nothing else of the key.
  file key;
  key.hname = name;
  return static_cast<file *>(hash_find_item(&files, &key));
}

// Returns the existing record for a name, unless that record is double-colon, in which case each
// call makes a further entry. The name pointer is stored, not copied, so the string has to outlive
// the record.
file *enter_file(const char *name) {
  assert(*name != '\0');
  file key;
  key.hname = name;
  void **slot = hash_find_slot(&files, &key);
  file *f = static_cast<file *>(*slot);
  // A vacant slot may hold a deleted marker rather than null, so f must not be followed before
  // this test.
  if (!HASH_VACANT(f) && f->double_colon == nullptr) return f;

  file *nf = static_cast<file *>(xcalloc_permanent(sizeof(file)));
  nf->name = nf->hname = name;
  // -1 means no update has been tried; removable_intermediate_p relies on it to leave such files
  // alone.
  nf->update_status = -1;
  nf->command_state = cs_not_started;
  if (HASH_VACANT(f)) {
    // The head keeps a pointer to the last entry of its chain, so later entries are appended
    // without walking it. A chain of one ends at itself.
    nf->dc_last = nf;
    hash_insert_at(&files, nf, slot);
    ++files_changes;
  } else {
    // Another double-colon entry: it joins the chain, not the table.
    nf->double_colon = f;
    f->dc_last->dc_next = nf;
    f->dc_last = nf;
  }
  return nf;
}

// Follows merges to the record that now stands for f. Several steps may be needed, since a record
// that took in another can itself be merged later. Null gives null.
file *follow_merged(file *f) {
  while (f != nullptr && f->merged_into != nullptr) f = f->merged_into;
  return f;
}

// Merged records leave the table but stay allocated for the pointers that
// still reach them; this list keeps every one of them accounted for.
static file **merged_records;
static size_t merged_count;
static size_t merged_capacity;

static void keep_merged(file *f) {
  // Capacity starts at 16 and doubles, so the 17th merged record makes room for 32.
  if (merged_count == merged_capacity) {
    merged_capacity = merged_capacity ? merged_capacity * 2 : 16;
    merged_records = static_cast<file **>(xrealloc(merged_records, merged_capacity * sizeof(file *)));
  }
  merged_records[merged_count++] = f;
}

// Moves a record to a new key. If the name is free the record just changes slot; if it is taken,
// the record's contents are folded into the one already there, and from_file reaches it through
// merged_into. Only hname changes here; rename_file also updates name.
void rehash_file(file *from_file, const char *to_hname) {
  file key;
  key.hname = to_hname;
  if (file_hash_cmp(from_file, &key) == 0) return;
  // Bumped along with files_changes because the record's variables may now be reached under
  // another name.
  ++file_variables_gen;
  ++files_changes;

  key.hname = from_file->hname;
  // from_file may already have been folded into another record; only the surviving one is in the
  // table.
  file *r = follow_merged(from_file);
  assert(file_hash_cmp(r, &key) == 0);
  // The record must leave the table while it still has its old hname, since the hash that finds
  // its slot is computed from that name.
  file *deleted = static_cast<file *>(hash_delete(&files, r));
  assert(deleted == r);
  (void)deleted;

  key.hname = to_hname;
  // The slot is looked up after the deletion, so it reflects the table as it stands when r is
  // inserted.
  void **slot = hash_find_slot(&files, &key);
  file *o = static_cast<file *>(*slot);

  r->hname = to_hname;
  // Entries of a double-colon chain share one key, so the whole chain takes the new name, starting
  // from its head.
  for (file *e = r->double_colon ? r->double_colon : r; e; e = e->dc_next)
    e->hname = to_hname;

  if (HASH_VACANT(o)) {
    hash_insert_at(&files, r, slot);
    return;
  }

  // The file already exists under the new name: fold r into it.
  if (r->cmds != nullptr) {
    // The recipe already under the new name wins; r's recipe is taken over only when there is
    // none, and two different ones are reported.
    if (o->cmds == nullptr) {
      o->cmds = r->cmds;
    } else if (r->cmds != o->cmds) {
      if (o->cmds->location.filenm != nullptr)
        error(&r->cmds->location, _("Recipe was specified for file `%s' at %s:%lu,"),
              r->name, o->cmds->location.filenm, o->cmds->location.lineno);
      else
        error(&r->cmds->location, _("Recipe for file `%s' was found by implicit rule search,"),
              r->name);
      error(&r->cmds->location, _("but `%s' is now considered the same file as `%s'."),
            r->name, to_hname);
      error(&r->cmds->location, _("Recipe for `%s' will be ignored in favor of the one for `%s'."),
            to_hname, r->name);
    }
  }

  if (o->deps == nullptr) {
    o->deps = r->deps;
  } else {
    dep *d = o->deps;
    while (d->next != nullptr) d = d->next;
    // The nodes are linked in, not copied, so r->deps still points into o's chain afterwards.
    // Releasing both chains would free the same nodes twice.
    d->next = r->deps;
  }

  merge_variable_set_lists(&o->variables, r->variables);

  if (o->double_colon && r->is_target && !r->double_colon)
    fatal(NILF, _("can't rename single-colon `%s' to double-colon `%s'"), r->name, to_hname);
  if (!o->double_colon && r->double_colon) {
    // A single-colon target cannot absorb double-colon entries, but a record that is merely
    // mentioned, not a target, can still become double-colon.
    if (o->is_target)
      fatal(NILF, _("can't rename double-colon `%s' to single-colon `%s'"), r->name, to_hname);
    else
      o->double_colon = r->double_colon;
  }

  // The later of the two times is kept, whereas the initial time is taken from r.
  if (r->mtime > o->mtime) o->mtime = r->mtime;
  o->initial_mtime = r->initial_mtime;

  // Flags are or-ed, so a property that either record had survives the merge.
  o->precious |= r->precious;
  o->implicit_searched |= r->implicit_searched;
  o->updating |= r->updating;
  o->updated |= r->updated;
  o->is_target |= r->is_target;
  o->command_line_target |= r->command_line_target;
  o->phony |= r->phony;
  o->vpath_discarded |= r->vpath_discarded;

  // Set last: pointers to r held elsewhere find the survivor through follow_merged.
  r->merged_into = o;
  keep_merged(r);
}

// Renames fully: rehash_file changes the key, then each entry from from_file onward gets its name
// set to match. That holds after a merge too, because hname was changed before folding.
void rename_file(file *from_file, const char *to_hname) {
  rehash_file(from_file, to_hname);
  for (file *f = from_file; f != nullptr; f = f->dc_next) f->name = f->hname;
}

// Files made by the same recipe run share its state, so the whole also_built group changes
// together. Each dep in that list must already have its file set.
void set_command_state(file *f, cmd_state state) {
  f->command_state = state;
  for (dep *d = f->also_built; d != nullptr; d = d->next) d->file->command_state = state;
}

dep *alloc_dep(void) { return static_cast<dep *>(xcalloc(sizeof(dep))); }

void free_dep(dep *d) { free(d); }

// Copies the nodes but shares the file records they point to. Order is kept by writing through
// tail, which always addresses the link to fill next. An empty chain gives null.
dep *copy_dep_chain(const dep *d) {
  dep *first = nullptr;
  dep **tail = &first;
  for (; d != nullptr; d = d->next) {
    dep *c = static_cast<dep *>(xmalloc(sizeof(dep)));
    *c = *d;
    // Text awaiting expansion may be owned by its dep, so the copy needs its own; sharing it would
    // let free_dep_chain release it twice.
    if (c->name != nullptr && c->needs_second_expansion) c->name = xstrdup(c->name);
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return first;
}

void free_dep_chain(dep *d) {
  while (d != nullptr) {
    // The link is read before the node is freed.
    dep *next = d->next;
    // Text awaiting second expansion is the only name a dep owns.
    if (d->needs_second_expansion && d->name != nullptr && !strcache_iscached(d->name))
      free(const_cast<char *>(d->name));
    free(d);
    d = next;
  }
}

void free_ns_chain(nameseq *n) {
  while (n != nullptr) {
    nameseq *next = n->next;
    free(n);
    n = next;
  }
}

// Order-only prerequisites are held back to follow a single bar, whatever their place in the
// chain. With a and c normal and b and d order-only, the chain a, b, c, d prints as " a c | b d".
// The first pass remembers just the first order-only node, and the second resumes from it.
void print_prereqs(const dep *deps) {
  const dep *ood = nullptr;
  for (; deps != nullptr; deps = deps->next) {
    if (!deps->order_only)
      printf(" %s", dep_name(deps));
    else if (ood == nullptr)
      ood = deps;
  }
  if (ood != nullptr) {
    printf(" | %s", dep_name(ood));
    for (ood = ood->next; ood != nullptr; ood = ood->next)
      if (ood->order_only) printf(" %s", dep_name(ood));
  }
  putchar('\n');
}

static void print_file_1(const file *f) {
  putchar('\n');
  if (!f->is_target) puts(_("# Not a target:"));
  printf("%s:%s", f->name, f->double_colon ? ":" : "");
  print_prereqs(f->deps);

  if (f->precious) puts(_("#  Precious file (prerequisite of .PRECIOUS)."));
  if (f->phony) puts(_("#  Phony target (prerequisite of .PHONY)."));
  if (f->command_line_target) puts(_("#  Command line target."));
  if (f->optional) puts(_("#  A default, TUNDFILES, or -include/sinclude tundfile."));
  puts(f->implicit_searched ? _("#  Implicit rule search has been done.")
                            : _("#  Implicit rule search has not been done."));
  if (f->stem != nullptr) printf(_("#  Implicit/static pattern stem: `%s'\n"), f->stem);
  if (f->intermediate) puts(_("#  File is an intermediate prerequisite."));
  if (f->also_built != nullptr) {
    fputs(_("#  Also tunds:"), stdout);
    for (const dep *d = f->also_built; d != nullptr; d = d->next) printf(" %s", dep_name(d));
    putchar('\n');
  }
  if (f->mtime == UNKNOWN_MTIME) {
    puts(_("#  Modification time never checked."));
  } else if (f->mtime == NONEXISTENT_MTIME) {
    puts(_("#  File does not exist."));
  } else if (f->mtime == OLD_MTIME) {
    puts(_("#  File is very old."));
  } else {
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    file_timestamp_sprintf(buf, f->mtime);
    printf(_("#  Last modified %s\n"), buf);
  }
  puts(f->updated ? _("#  File has been updated.") : _("#  File has not been updated."));
  // The running states are not expected once a database is printed. An unknown value aborts, after
  // flushing so that the output so far is not lost.
  switch (f->command_state) {
    case cs_running:
      puts(_("#  Recipe currently running (THIS IS A BUG)."));
      break;
    case cs_deps_running:
      puts(_("#  Dependencies recipe running (THIS IS A BUG)."));
      break;
    case cs_not_started:
    case cs_finished:
      switch (f->update_status) {
        case -1:
          break;
        case 0:
          puts(_("#  Successfully updated."));
          break;
        case 1:
          puts(_("#  Needs to be updated (-q is set)."));
          break;
        case 2:
          puts(_("#  Failed to be updated."));
          break;
        default:
          puts(_("#  Invalid value in `update_status' member!"));
          fflush(stdout);
          fflush(stderr);
          abort();
      }
      break;
    default:
      puts(_("#  Invalid value in `command_state' member!"));
      fflush(stdout);
      fflush(stderr);
      abort();
  }
  if (f->variables != nullptr) print_file_variables(f);
  if (f->cmds != nullptr) model_hooks.print_commands(f->cmds);
}

// Prints the whole double-colon chain, since the table holds its head only.
void print_file(const void *item) {
  for (const file *f = static_cast<const file *>(item); f != nullptr; f = f->dc_next)
    print_file_1(f);
}

void print_file_data_base(void) {
  puts(_("\n# Files"));
  for (unsigned long i = 0; i < files.size; ++i) {
    void *item = files.slots[i];
    if (!HASH_VACANT(item)) print_file(item);
  }
  fputs(_("\n# files hash-table stats:\n# "), stdout);
  hash_print_stats(&files, stdout);
}

// ---- Graph completion ----

dep *split_prereqs(char *p) {
  dep *new_deps = PARSE_FILE_SEQ(&p, dep, '|', nullptr, 0);
  // The first parse stops at the bar or at the end of the text, so anything but NUL here is the
  // bar to step over.
  if (*p != '\0') {
    ++p;
    dep *ood = PARSE_FILE_SEQ(&p, dep, '\0', nullptr, 0);
    if (ood != nullptr) {
      for (dep *d = ood; d != nullptr; d = d->next) d->order_only = 1;
      if (new_deps == nullptr) {
        new_deps = ood;
      } else {
        dep *d = new_deps;
        while (d->next != nullptr) d = d->next;
        d->next = ood;
      }
    }
  }
  return new_deps;
}

// Puts the stem into pattern names and then binds each dep to its file record, entering records
// that do not exist yet. Returns the possibly shorter chain, so callers must use the result in
// place of what they passed. Deps awaiting second expansion keep their text and stay unbound.
dep *enter_prereqs(dep *deps, const char *stem) {
  if (deps == nullptr) return nullptr;

  if (stem != nullptr) {
    size_t slen = strlen(stem);
    dep **dp = &deps;
    while (*dp != nullptr) {
      dep *d = *dp;
      size_t nl = strlen(d->name);
      // Room for the name, the stem and the NUL; one byte more than needed when a % is replaced.
      char *nm = static_cast<char *>(xmalloc(nl + slen + 1));
      memcpy(nm, d->name, nl + 1);
      char *percent = model_hooks.find_percent(nm);
      if (percent != nullptr) {
        // Put the stem where the % was.
        size_t rest = strlen(percent + 1);
        // For %.o and the stem foo, this moves ".o" and its NUL to offset 3, and the copy below
        // then fills the first three bytes, giving foo.o. The tail has to move first or the stem
        // would overwrite it.
        memmove(percent + slen, percent + 1, rest + 1);
        memcpy(percent, stem, slen);
        // A lone % with an empty stem leaves no name, so the dep is unlinked. dp stays where it
        // is, as it now addresses the next node.
        if (*nm == '\0') {
          *dp = d->next;
          if (d->needs_second_expansion && !strcache_iscached(d->name))
            free(const_cast<char *>(d->name));
          free_dep(d);
          free(nm);
          continue;
        }
        if (d->needs_second_expansion && !strcache_iscached(d->name))
          free(const_cast<char *>(d->name));
        d->name = strcache_add(nm);
      }
      free(nm);
      // Set even when the name had no %, because a later second expansion needs the stem for $*.
      d->stem = stem;
      d->static_pattern = 1;
      dp = &d->next;
    }
  }

  for (dep *d = deps; d != nullptr; d = d->next) {
    if (d->needs_second_expansion) continue;
    file *f = lookup_file(d->name);
    if (f == nullptr) f = enter_file(d->name);
    d->file = f;
    d->static_pattern = 0;
    // From here on the name is read from the file record; a null name also makes expand_deps pass
    // this dep by.
    d->name = nullptr;
  }
  return deps;
}

// Replaces each dep that awaits second expansion with the deps its text expands to, in the same
// place in the chain. One dep may become several or vanish. The stem of f is changed only for the
// time of each expansion.
void expand_deps(file *f) {
  const char *file_stem = f->stem;
  int initialized = 0;
  f->updating = 0;

  dep **dp = &f->deps;
  while (*dp != nullptr) {
    dep *d = *dp;
    if (d->name == nullptr || !d->needs_second_expansion) {
      dp = &d->next;
      continue;
    }

    char *text = const_cast<char *>(d->name);
    // Cached strings belong to the cache; only other text may be freed here.
    int owned = !strcache_iscached(text);
    if (d->static_pattern) {
      // The static-pattern % becomes $* so the expansion sees the stem.
      char *o = initialize_variable_output();
      o = subst_expand(o, text, "%", "$*", 1, 2, 0);
      variable_buffer_output(o, "", 1);
      // The result is copied out because the expansion below reuses the same variable buffer.
      char *copy = xstrdup(variable_buffer);
      if (owned) free(text);
      text = copy;
      owned = 1;
      d->name = text;
      d->static_pattern = 0;
    }

    // File variables are set up once, and only if some dep really needs expanding.
    if (!initialized) {
      initialize_file_variables(f, 0);
      initialized = 1;
    }

    // The automatic variables are computed from f, so the dep's own stem must be in place before
    // set_file_variables runs. It is put back right after the expansion.
    if (d->stem != nullptr) f->stem = d->stem;
    model_hooks.set_file_variables(f);
    char *expansion = xstrdup(variable_expand_for_file(text, f));
    f->stem = file_stem;
    if (owned) free(text);
    // The text may just have been freed, so the dep must not keep pointing at it.
    d->name = nullptr;

    dep *new_deps = enter_prereqs(split_prereqs(expansion), d->stem);
    free(expansion);

    if (new_deps == nullptr) {
      *dp = d->next;
      free_dep(d);
      continue;
    }
    dep *last = new_deps;
    while (last->next != nullptr) last = last->next;
    last->next = d->next;
    *dp = new_deps;
    // Continuing after the last new node keeps the results from being expanded a second time.
    dp = &last->next;
    free_dep(d);
  }
}

void set_intermediate(const void *item) {
  const_cast<file *>(static_cast<const file *>(item))->intermediate = 1;
}

void reset_updating(const void *item) {
  const_cast<file *>(static_cast<const file *>(item))->updating = 0;
}

static void expand_chain(file *f) {
  for (; f != nullptr; f = f->dc_next) expand_deps(f);
}

// Finishes the graph after reading. Expansion has to come before the special targets are looked
// at, since their loops follow d->file, which delayed prerequisites get only when expanded.
void snap_deps(void) {
  snapped_deps = 1;

  if (second_expansion) {
    // Expansion may enter new records, so walk a snapshot.
    void **file_list = hash_dump(&files, nullptr, nullptr);
    file *suffixes = lookup_file(".SUFFIXES");
    expand_chain(suffixes);
    for (void **fp = file_list; *fp != nullptr; ++fp) {
      file *f = static_cast<file *>(*fp);
      if (f == suffixes || streq(f->name, ".SUFFIXES")) continue;
      expand_chain(f);
    }
    free(file_list);
  } else {
    hash_map(&files, reset_updating);
  }

  for (file *f = lookup_file(".PRECIOUS"); f != nullptr; f = f->dc_next)
    for (dep *d = f->deps; d != nullptr; d = d->next)
      for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next) f2->precious = any_precious = 1;

  for (file *f = lookup_file(".LOW_RESOLUTION_TIME"); f != nullptr; f = f->dc_next)
    for (dep *d = f->deps; d != nullptr; d = d->next)
      for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next) f2->low_resolution_time = 1;

  for (file *f = lookup_file(".PHONY"); f != nullptr; f = f->dc_next)
    for (dep *d = f->deps; d != nullptr; d = d->next)
      for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next) {
        // A phony name counts as a target that does not exist, so a file of that name on disk has
        // no say through the times stored here.
        f2->phony = 1;
        f2->is_target = 1;
        f2->mtime = f2->initial_mtime = NONEXISTENT_MTIME;
      }

  for (file *f = lookup_file(".INTERMEDIATE"); f != nullptr; f = f->dc_next)
    for (dep *d = f->deps; d != nullptr; d = d->next)
      for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next) f2->intermediate = 1;

  for (file *f = lookup_file(".SECONDARY"); f != nullptr; f = f->dc_next) {
    if (f->deps != nullptr) {
      for (dep *d = f->deps; d != nullptr; d = d->next)
        for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next) f2->secondary = f2->intermediate = 1;
    } else {
      // Without prerequisites .SECONDARY covers the whole table: the records are marked
      // intermediate, and all_secondary keeps them from being deleted.
      all_secondary = 1;
      hash_map(&files, set_intermediate);
    }
  }

  file *f = lookup_file(".EXPORT_ALL_VARIABLES");
  // Being in the table is not enough, as a name may be there merely as a prerequisite; it has to
  // be a target.
  if (f != nullptr && f->is_target) {
    export_all_variables = 1;
    global_variables_changed();
  }

  f = lookup_file(".IGNORE");
  if (f != nullptr && f->is_target) {
    // With no prerequisites the setting is global; otherwise it reaches just the listed files,
    // through their line flags. .SILENT below works the same way.
    if (f->deps == nullptr)
      opts.ignore_errors_flag = 1;
    else
      for (dep *d = f->deps; d != nullptr; d = d->next)
        for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next)
          f2->extra_line_flags |= COMMANDS_NOERROR;
  }

  f = lookup_file(".SILENT");
  if (f != nullptr && f->is_target) {
    if (f->deps == nullptr)
      opts.silent_flag = 1;
    else
      for (dep *d = f->deps; d != nullptr; d = d->next)
        for (file *f2 = d->file; f2 != nullptr; f2 = f2->dc_next)
          f2->extra_line_flags |= COMMANDS_SILENT;
  }

  f = lookup_file(".NOTPARALLEL");
  if (f != nullptr && f->is_target) not_parallel = 1;
}

// The list of note_attempted_intermediate. A node is complete before the
// head points at it, so the fatal-signal handler finds a whole list.
struct intermediate_note {
  file *f;
  intermediate_note *next;
};
// The pointer itself is volatile, so the handler reads the current head from memory.
static intermediate_note *volatile noted_intermediates;

static void note_intermediate(file *f) {
  // The noted mark keeps a file from being listed twice, and thus from being unlinked twice by the
  // handler.
  if (!f->intermediate || f->intermediate_noted) return;
  intermediate_note *n = static_cast<intermediate_note *>(xmalloc(sizeof *n));
  n->f = f;
  n->next = noted_intermediates;
  // Keeps the compiler from moving the writes to the node past the store to the head. A signal
  // arriving before that store sees the old list, which is still whole.
  std::atomic_signal_fence(std::memory_order_release);
  noted_intermediates = n;
  f->intermediate_noted = 1;
}

// Has to run before a signal could leave a half-made file behind, since the handler looks at noted
// files only. Files made by the same recipe are noted too.
void note_attempted_intermediate(file *f) {
  note_intermediate(f);
  for (dep *d = f->also_built; d != nullptr; d = d->next) note_intermediate(d->file);
}

// An optional file may go even if precious. Secondary files, command line targets and files whose
// update was never tried are kept.
static int removable_intermediate_p(const file *f) {
  return f->intermediate && (f->optional || !f->precious) && !f->secondary &&
         !f->command_line_target && f->update_status != -1;
}

// remove_intermediates(1): only async-signal-safe calls.
static void remove_intermediates_for_signal(void) {
  for (intermediate_note *n = noted_intermediates; n != nullptr; n = n->next) {
    file *f = n->f;
    if (!removable_intermediate_p(f)) continue;
    if (unlink(f->name) == 0) {
      if (!f->optional) signal_safe_error(fatal_texts.deleting_intermediate, f->name);
    } else if (errno != ENOENT) {
      // Saved first, because the messages write output and may change errno.
      int err = errno;
      if (!f->optional) signal_safe_error(fatal_texts.deleting_intermediate, f->name);
      signal_safe_error(fatal_texts.perror, "unlink: ", f->name, strerrordesc_np(err));
    }
  }
}

// With sig zero it walks the table and prints an rm line through stdio. With a signal it takes the
// noted list instead, as the table and stdio may have been interrupted midway.
void remove_intermediates(int sig) {
  if (opts.question_flag || opts.touch_flag || all_secondary) return;
  if (sig && opts.just_print_flag) return;
  if (sig) {
    remove_intermediates_for_signal();
    return;
  }

  int doneany = 0;
  for (unsigned long i = 0; i < files.size; ++i) {
    file *f = static_cast<file *>(files.slots[i]);
    if (HASH_VACANT(f)) continue;
    if (!removable_intermediate_p(f)) continue;

    int status = 0;
    int saved_errno = 0;
    if (!opts.just_print_flag) {
      // In a just-print run nothing is unlinked, but status stays 0 and the names are still shown.
      status = unlink(f->name);
      saved_errno = errno;
      // A file already gone is neither an error nor worth listing.
      if (status < 0 && saved_errno == ENOENT) continue;
    }
    if (!f->optional) {
      if (!doneany) DB(DB_BASIC, (_("Removing intermediate files...\n")));
      if (!opts.silent_flag) {
        if (!doneany) {
          fputs("rm ", stdout);
          doneany = 1;
        } else {
          putchar(' ');
        }
        fputs(f->name, stdout);
        fflush(stdout);
      }
    }
    if (status < 0) {
      // Printing in between may have changed errno, which perror_with_name reports.
      errno = saved_errno;
      perror_with_name("unlink: ", f->name);
    }
  }

  if (doneany) {
    putchar('\n');
    fflush(stdout);
  }
}

#ifndef NDEBUG
static void verify_field(const char *owner, const char *field, const char *value) {
  if (value != nullptr && *value != '\0' && !strcache_iscached(value))
    error(NILF, _("%s: Field '%s' not cached: %s\n"), owner, field, value);
}
#endif

void verify_file_data_base(void) {
#ifndef NDEBUG
  // A self-check like an assertion: each cache query walks every cache
  // buffer, so release builds leave it out.
  for (unsigned long i = 0; i < files.size; ++i) {
    const file *f = static_cast<const file *>(files.slots[i]);
    if (HASH_VACANT(f)) continue;
    verify_field(f->name, "name", f->name);
    if (f->hname != f->name) verify_field(f->name, "hname", f->hname);
    verify_field(f->name, "stem", f->stem);
    for (const dep *d = f->deps; d != nullptr; d = d->next) {
      if (!d->needs_second_expansion) verify_field(dep_name(d), "name", d->name);
      verify_field(dep_name(d), "stem", d->stem);
    }
  }
#endif
}

// ---- Timestamps ----

FILE_TIMESTAMP file_timestamp_cons(const char *fname, time_t s, int ns) {
  FILE_TIMESTAMP product = static_cast<FILE_TIMESTAMP>(static_cast<int64_t>(s)) << FILE_TIMESTAMP_LO_BITS;
  FILE_TIMESTAMP ts = product + static_cast<FILE_TIMESTAMP>(ns + ORDINARY_MTIME_MIN);
  // Checks that the seconds fit their field, that adding the low part did not wrap, and that the
  // sum stays within the ordinary range.
  if (!(static_cast<FILE_TIMESTAMP>(static_cast<int64_t>(s)) <= FILE_TIMESTAMP_S(ORDINARY_MTIME_MAX) &&
        product <= ts && ts <= ORDINARY_MTIME_MAX)) {
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    // Out-of-range times are clamped instead of failing: a negative time becomes the minimum, a
    // far future one the maximum.
    ts = s <= 2 ? ORDINARY_MTIME_MIN : ORDINARY_MTIME_MAX;
    file_timestamp_sprintf(buf, ts);
    error(NILF, _("%s: Timestamp out of range; substituting %s"),
          fname ? fname : _("Current time"), buf);
  }
  return ts;
}

// Takes the finest clock that answers and reports its step in nanoseconds: 1, 1000 for
// microseconds, or 1000000000 for whole seconds.
FILE_TIMESTAMP file_timestamp_now(int *resolution) {
  time_t s;
  int ns;
  int r;
  struct timespec timespec;
  struct timeval timeval;
  if (clock_gettime(CLOCK_REALTIME, &timespec) == 0) {
    r = 1;
    s = timespec.tv_sec;
    ns = static_cast<int>(timespec.tv_nsec);
  } else if (gettimeofday(&timeval, nullptr) == 0) {
    r = 1000;
    s = timeval.tv_sec;
    ns = static_cast<int>(timeval.tv_usec) * 1000;
  } else {
    r = 1000000000;
    s = time(nullptr);
    ns = 0;
  }
  *resolution = r;
  return file_timestamp_cons(nullptr, s, ns);
}

// Writes local time with a trimmed fraction. The buffer must hold FILE_TIMESTAMP_PRINT_LEN_BOUND +
// 1 bytes. If the time cannot be broken down into a date, the plain count of seconds is written.
void file_timestamp_sprintf(char *p, FILE_TIMESTAMP ts) {
  time_t t = static_cast<time_t>(FILE_TIMESTAMP_S(ts));
  struct tm tmbuf;
  struct tm *tm = localtime_r(&t, &tmbuf);
  if (tm != nullptr)
    sprintf(p, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
            tm->tm_hour, tm->tm_min, tm->tm_sec);
  else if (t < 0)
    sprintf(p, "%ld", static_cast<long>(t));
  else
    sprintf(p, "%lu", static_cast<unsigned long>(t));
  p += strlen(p);
  sprintf(p, ".%09d", FILE_TIMESTAMP_NS(ts));
  // Trailing zeros are dropped from the end: .500000000 becomes .5. A zero fraction is stripped
  // back to the point, which is then overwritten too, so no bare point remains.
  p += strlen(p) - 1;
  while (*p == '0') --p;
  p += *p != '.';
  *p = '\0';
}

// Every recipe record made, in order; a plain array, which no destructor
// releases before a leak check at exit looks at it.
static commands **all_commands;
static size_t all_commands_count, all_commands_size;

// Returns a zeroed recipe record and lists it, so free_commands_since can find it later. Capacity
// starts at 64 and doubles.
commands *alloc_commands(void) {
  if (all_commands_count == all_commands_size) {
    all_commands_size = all_commands_size ? 2 * all_commands_size : 64;
    all_commands = (commands **)xrealloc(all_commands, all_commands_size * sizeof(commands *));
  }
  commands *c = (commands *)xcalloc(sizeof(commands));
  all_commands[all_commands_count++] = c;
  return c;
}

// The count serves as the mark to pass to free_commands_since.
size_t commands_made(void) { return all_commands_count; }

// Frees the records made after the mark, newest first, with their lines and text. With 10 made and
// a mark of 7, the last three go. File records still pointing at them must not be used for their
// recipes afterwards.
TUND_NO_COVERAGE void free_commands_since(size_t mark) {
  while (all_commands_count > mark) {
    commands *c = all_commands[--all_commands_count];
    if (c->lines != nullptr) {
      for (unsigned int i = 0; i < c->line_count; ++i) free(c->lines[i]);
      free(c->lines);
      free(c->line_flags);
    }
    free(c->text);
    free(c);
  }
}
