// The update engine: walks the goals and their prerequisites, decides what
// is out of date, starts recipes, and finds modification times.
#include "retund.h"

#include <algorithm>
#include <vector>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar.h"
#include "commands.h"
#include "dir.h"
#include "expand.h"
#include "hash.h"
#include "implicit.h"
#include "job.h"
#include "read.h"
#include "strcache.h"
#include "track.h"
#include "variable.h"
#include "vpath.h"

int rebuilding_tundfiles = 0;
int clock_skew_detected = 0;
int considered;
unsigned int commands_started;
unsigned int progress_started;
unsigned int progress_total;
int progress_counting;

// Prerequisite links dropped to break a dependency loop. A caller further up
// may still hold one, so they are parked here rather than freed.
static dep *dropped_deps;

static int update_file_1(file *f, unsigned int depth);
static int check_dep(file *f, unsigned int depth, FILE_TIMESTAMP this_mtime, int *must_make_ptr);

// One debug trace line about f, indented by depth.
// fmt is untranslated (marked with N_): the catalogue is consulted only when
// the trace is printed, since these run for every file of every build.
static void trace(int level, unsigned int depth, const char *fmt, const file *f) {
  if (!ISDB(level)) return;
  print_spaces(depth);
  printf(_(fmt), f->name);
  fflush(stdout);
}

static file *first_entry(file *f) { return f->double_colon ? f->double_colon : f; }
static void start_updating(file *f) { first_entry(f)->updating = 1; }
static void finish_updating(file *f) { first_entry(f)->updating = 0; }
static int is_updating(file *f) { return first_entry(f)->updating; }

// Some entry of f's double-colon chain has a recipe or prerequisites under way.
static int any_running(file *f) {
  for (file *e = first_entry(f); e != nullptr; e = e->dc_next)
    if (e->command_state == cs_running || e->command_state == cs_deps_running) return 1;
  return 0;
}

// Parking. A walk from the goals looks again at every file whose
// prerequisites are still being made, so a long chain of them costs a walk
// down the whole chain each time one recipe ends. Instead, a file left
// waiting (cs_deps_running) whose waiting prerequisites are all either
// running or parked themselves is parked on one of them: until that one
// finishes, walking the file again would change nothing, so walks skip it.
// When it finishes, the parked files are queued and walked again first, in
// the order they were parked. Any walk is always safe; parking only skips
// walks that would be no-ops. When nothing runs and nothing is queued, all
// parking is forgotten and the next walk is a full one.
static unsigned int park_gen = 1;
static file *wake_head;
static file *wake_tail;

// Parking is only used where skipping a walk cannot show: no traces, no
// rule-file rebuilding (its flags change per goal), recipes really run.
static int parking_allowed(void) {
  return opts.db_level == 0 && !rebuilding_tundfiles && !opts.question_flag &&
         !opts.just_print_flag && !opts.touch_flag;
}

static int is_parked(const file *f) {
  return f->park_gen == park_gen && f->command_state == cs_deps_running;
}

static void park_on(file *f, file *on) {
  f->park_gen = park_gen;
  f->wait_next = on->waiters;
  on->waiters = f;
}

// f has finished: its parked files are queued to be walked again.
static void wake_waiters(file *f) {
  file *w = f->waiters;
  f->waiters = nullptr;
  // The list is newest first; queue in the order of parking.
  file *rev = nullptr;
  while (w != nullptr) {
    file *next = w->wait_next;
    w->wait_next = rev;
    rev = w;
    w = next;
  }
  while (rev != nullptr) {
    file *next = rev->wait_next;
    if (rev->park_gen == park_gen) {
      rev->park_gen = 0;
      rev->wait_next = nullptr;
      if (wake_tail != nullptr)
        wake_tail->wait_next = rev;
      else
        wake_head = rev;
      wake_tail = rev;
    }
    rev = next;
  }
}

// A changed parent changes the scope chain of the file's variables.
static void set_parent(file *f, file *parent) {
  if (f->parent != parent) {
    f->parent = parent;
    ++file_variables_gen;
  }
}

static void drop_dep(dep **link) {
  dep *d = *link;
  *link = d->next;
  d->next = dropped_deps;
  dropped_deps = d;
}

// ---- The time prefetch ----

// Every file the goal walk reaches through the prerequisites entered so far
// has its time asked by the walk before anything is made (archive members
// aside, which ask their archive). Those names go to the prefetch (dir.h),
// found from the goals depth first; prerequisites still to be expanded a
// second time, and what implicit rules add, are left to the walk.
void prefetch_goal_times(const dep *goals) {
  if (opts.check_symlink_flag || workers_policy() == workers_off) return;
  if (workers_policy() == workers_auto && files.item_count < dir_prefetch_threshold()) return;

  // The files seen, by address: open addressing, at most half full.
  size_t size = 16;
  while (size < files.item_count * 2) size *= 2;
  std::vector<const file *> seen(size, nullptr);
  size_t seen_count = 0;
  auto visit = [&](const file *f) {
    uintptr_t h = (uintptr_t)f;
    h = (h >> 4) * 0x9E3779B97F4A7C15ULL;
    size_t i = (size_t)(h >> 24) & (size - 1);
    while (seen[i] != nullptr) {
      if (seen[i] == f) return false;
      i = (i + 1) & (size - 1);
    }
    if (++seen_count * 2 > size) {
      // More files than the table was sized for (double-colon entries):
      // grow it.
      std::vector<const file *> old(size * 2, nullptr);
      old.swap(seen);
      size *= 2;
      for (const file *g : old) {
        if (g == nullptr) continue;
        uintptr_t hg = ((uintptr_t)g >> 4) * 0x9E3779B97F4A7C15ULL;
        size_t j = (size_t)(hg >> 24) & (size - 1);
        while (seen[j] != nullptr) j = (j + 1) & (size - 1);
        seen[j] = g;
      }
      i = (size_t)(h >> 24) & (size - 1);
      while (seen[i] != nullptr) i = (i + 1) & (size - 1);
    }
    seen[i] = f;
    return true;
  };

  std::vector<const char *> names;
  std::vector<file *> stack;
  for (const dep *g = goals; g != nullptr; g = g->next)
    if (g->file != nullptr) stack.push_back(g->file);
  while (!stack.empty()) {
    file *f = follow_merged(stack.back());
    stack.pop_back();
    if (!visit(f)) continue;
    for (file *e = f; e != nullptr; e = e->dc_next) {
      if (e->mtime == UNKNOWN_MTIME && e->name[0] != '\0' && !ar_name(e->name) && e == f)
        names.push_back(e->name);
      for (const dep *d = e->also_built; d != nullptr; d = d->next)
        if (d->file != nullptr) stack.push_back(d->file);
      for (const dep *d = e->deps; d != nullptr; d = d->next)
        if (d->file != nullptr && !d->needs_second_expansion) stack.push_back(d->file);
    }
  }
  std::vector<const file *>().swap(seen);
  dir_prefetch_times(names.data(), names.size());
}

int update_goal_chain(dep *goals_in) {
  int t = opts.touch_flag, q = opts.question_flag, n = opts.just_print_flag;
  int status = -1;

  // Walk numbers only grow, so no file looks considered by an earlier walk
  // it was skipped in.
  static int walk_number;
  dep *goals = copy_dep_chain(goals_in);
  for (dep *g = goals; g != nullptr; g = g->next) {
    g->outcome = 0;
    for (file *e = first_entry(g->file); e != nullptr; e = e->dc_next) e->no_park = 1;
  }
  considered = ++walk_number;

  while (goals != nullptr) {
    start_waiting_jobs();
    reap_children(1, 0);

    // Nothing left that could wake a parked file: forget all parking.
    if (wake_head == nullptr && children == nullptr) ++park_gen;
    // Files whose awaited prerequisite finished are walked first, in the
    // order a walk from the goals reaches them; walking them may wake more.
    while (wake_head != nullptr) {
      size_t n = 0;
      for (file *w = wake_head; w != nullptr; w = w->wait_next) ++n;
      file **batch = static_cast<file **>(xmalloc(n * sizeof(file *)));
      n = 0;
      for (file *w = wake_head; w != nullptr; w = w->wait_next) batch[n++] = w;
      wake_head = wake_tail = nullptr;
      if (n > 1)
        std::stable_sort(batch, batch + n,
                         [](const file *a, const file *b) { return a->walk_order < b->walk_order; });
      for (size_t i = 0; i < n; ++i) {
        batch[i]->wait_next = nullptr;
        if (batch[i]->command_state == cs_deps_running) update_file(batch[i], 1);
      }
      free(batch);
    }

    dep *lastgoal = nullptr;
    dep *g = goals;
    while (g != nullptr) {
      int stop = 0;
      int any_not_updated = 0;

      for (file *e = first_entry(g->file); e != nullptr; e = e->dc_next) {
        e->optional = g->optional;
        e = follow_merged(e);
        if (rebuilding_tundfiles) {
          if (e->command_line_target) {
            opts.touch_flag = t;
            opts.question_flag = q;
            opts.just_print_flag = n;
          } else {
            opts.touch_flag = opts.question_flag = opts.just_print_flag = 0;
          }
        }

        unsigned int ocommands_started = commands_started;
        int x = update_file(e, rebuilding_tundfiles ? 1 : 0);
        e = follow_merged(e);
        if (commands_started > ocommands_started) g->outcome = 1;

        // An error outweighs "out of date": under -q -k a failure after an
        // out-of-date goal still makes the answer 2.
        if ((x != 0 || e->updated) && status < 2) {
          if (e->update_status != 0) {
            if (status < 1 || e->update_status == 2) status = e->update_status;
            stop = opts.question_flag && !opts.keep_going_flag && !rebuilding_tundfiles;
          } else if (status < 1) {
            FILE_TIMESTAMP mtime = rebuilding_tundfiles ? file_mtime_no_search(e) : file_mtime(e);
            e = follow_merged(e);
            if (e->updated && g->outcome && mtime != e->initial_mtime) {
              // Rebuilt rule files under -n or -q must not look changed,
              // or the restart would loop.
              if (!rebuilding_tundfiles || (!opts.just_print_flag && !opts.question_flag))
                status = 0;
              if (rebuilding_tundfiles && e->optional) stop = 1;
            }
          }
        }

        any_not_updated |= !e->updated;
        e->optional = 0;
        if (stop) break;
      }

      if (stop || !any_not_updated) {
        file *gf = follow_merged(g->file);
        if (!rebuilding_tundfiles && gf->update_status == 0 && !g->outcome && !opts.silent_flag &&
            !opts.question_flag && !progress_counting)
          message(1, (gf->phony || gf->cmds == nullptr) ? _("Nothing to be done for `%s'.")
                                                        : _("`%s' is up to date."),
                  gf->name);

        dep *next = g->next;
        if (lastgoal == nullptr)
          goals = next;
        else
          lastgoal->next = next;
        free_dep(g);
        g = next;
        if (stop) break;
      } else {
        lastgoal = g;
        g = g->next;
      }
    }

    if (g == nullptr) considered = ++walk_number;
  }

  if (rebuilding_tundfiles) {
    opts.touch_flag = t;
    opts.question_flag = q;
    opts.just_print_flag = n;
  }
  return status;
}

int update_file(file *f, unsigned int depth) {
  // A long chain of prerequisites recurses once per link.
  if (stack_short_p()) {
    int status = 0;
    stack_call([&] { status = update_file(f, depth); });
    return status;
  }
  int status = 0;
  file *e = first_entry(f);

  if (e->considered == (unsigned int)considered) {
    // A failed optional file that was never diagnosed is looked at again,
    // so that its message appears once it turns out to be needed.
    if (!(e->updated && e->update_status > 0 && !e->optional && e->undiagnosed)) {
      trace(DB_VERBOSE, depth, N_("Pruning file `%s'.\n"), e);
      return e->command_state == cs_finished ? e->update_status : 0;
    }
  }

  for (; e != nullptr; e = e->dc_next) {
    e->considered = considered;
    status |= update_file_1(e, depth);
    e = follow_merged(e);
    if (status != 0 && !opts.keep_going_flag) return status;
    if (e->command_state == cs_running || e->command_state == cs_deps_running) {
      // Later double-colon entries wait for this one's recipe.
      status = 0;
      break;
    }
  }

  if (f->double_colon)
    for (; e != nullptr; e = e->dc_next) {
      e->considered = considered;
      for (dep *d = e->deps; d != nullptr; d = d->next) status |= update_file(d->file, depth + 1);
    }

  return status;
}

// Finds a recipe for f when it has none: implicit rules, then .DEFAULT.
static void find_recipe(file *f, unsigned int depth, const char *default_fmt) {
  if (!f->phony && f->cmds == nullptr && !f->implicit_searched) {
    if (try_implicit_rule(f, depth))
      trace(DB_IMPLICIT, depth, N_("Found an implicit rule for `%s'.\n"), f);
    else
      trace(DB_IMPLICIT, depth, N_("No implicit rule found for `%s'.\n"), f);
    f->implicit_searched = 1;
  }
  if (f->cmds == nullptr && !f->is_target && default_file != nullptr && default_file->cmds != nullptr) {
    trace(DB_IMPLICIT, depth, default_fmt, f);
    f->cmds = default_file->cmds;
  }
}

// t no later than the modification time of the archive holding member (an
// archive member record, under the name its archive was found by): the
// archive was written after the member went in.
static FILE_TIMESTAMP no_later_than_archive(const file *member, FILE_TIMESTAMP t) {
  char *arname, *memname;
  ar_parse_name(member->hname, &arname, &memname);
  FILE_TIMESTAMP armtime = name_mtime(arname);
  free(arname);
  return is_ordinary_mtime(armtime) && armtime < t ? armtime : t;
}

// ---- --explain ----

// What the prerequisites of a file that must be rebuilt say about it.
struct explain_scan {
  FILE_TIMESTAMP this_mtime;
  const file *newest;          // the newest prerequisite newer than the file
  FILE_TIMESTAMP newest_mtime;
  unsigned long newer;         // how many are newer (-W ones left out)
  const file *assumed_new;     // the first -W prerequisite
  const file *missing;         // the first phony or missing prerequisite
};

// Scans f's prerequisites as check_dep looks at them: an intermediate file
// that is missing or not newer is looked through to its own.
static void explain_scan_deps(const file *f, explain_scan *x, unsigned int depth) {
  for (dep *d = f->deps; d != nullptr; d = d->next) {
    if (d->order_only) continue;
    file *df = follow_merged(d->file);
    FILE_TIMESTAMP m = file_mtime(df);
    df = follow_merged(df);
    int newer = m != NONEXISTENT_MTIME && m > x->this_mtime;
    if (!df->phony && df->intermediate && !newer && depth < 1000) {
      explain_scan_deps(df, x, depth + 1);
    } else if (df->phony || m == NONEXISTENT_MTIME) {
      if (x->missing == nullptr) x->missing = df;
    } else if (newer && df->initial_mtime == NEW_MTIME) {
      if (x->assumed_new == nullptr) x->assumed_new = df;
    } else if (newer) {
      ++x->newer;
      if (x->newest == nullptr || m > x->newest_mtime) {
        x->newest = df;
        x->newest_mtime = m;
      }
    }
  }
}

// Whether f's recipe differs from the one that last built it, as recipe
// tracking decided (without tracking no recipe counts as changed).
static int explain_recipe_changed_p(file *f) {
  return track_enabled && f->cmds != nullptr && recipe_changed_p(f);
}

// The line --explain prints on stderr before f's recipe: the first reason
// that applies, in the order the decision meets them. this_mtime is f's
// time as the decision compared it.
static void explain_rebuild(file *f, FILE_TIMESTAMP this_mtime) {
  // A phony target never exists: that it is phony is the reason.
  if (f->phony) {
    error(NILF, _("rebuilding `%s': it is phony"), f->name);
    return;
  }
  if (this_mtime == NONEXISTENT_MTIME) {
    error(NILF, _("rebuilding `%s': it does not exist"), f->name);
    return;
  }
  if (opts.always_tund_flag) {
    error(NILF, _("rebuilding `%s': -B was given"), f->name);
    return;
  }
  explain_scan x = {this_mtime, nullptr, 0, 0, nullptr, nullptr};
  explain_scan_deps(f, &x, 0);
  if (x.newest != nullptr) {
    char more[64] = "";
    if (x.newer > 1) snprintf(more, sizeof more, _(" (and %lu more)"), x.newer - 1);
    if (is_ordinary_mtime(x.newest_mtime) && is_ordinary_mtime(this_mtime)) {
      char dep_time[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
      char own_time[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
      file_timestamp_sprintf(dep_time, x.newest_mtime);
      file_timestamp_sprintf(own_time, this_mtime);
      error(NILF, _("rebuilding `%s': it depends on `%s', which is newer%s (%s > %s)"), f->name,
            x.newest->name, more, dep_time, own_time);
    } else {
      error(NILF, _("rebuilding `%s': it depends on `%s', which is newer%s"), f->name,
            x.newest->name, more);
    }
    return;
  }
  if (x.assumed_new != nullptr) {
    error(NILF, _("rebuilding `%s': `%s' was assumed new (-W)"), f->name, x.assumed_new->name);
    return;
  }
  if (f->double_colon != nullptr && f->deps == nullptr) {
    error(NILF, _("rebuilding `%s': it is a double-colon target without prerequisites"), f->name);
    return;
  }
  if (explain_recipe_changed_p(f)) {
    error(NILF, _("rebuilding `%s': its recipe changed"), f->name);
    return;
  }
  if (x.missing != nullptr) {
    if (x.missing->phony)
      error(NILF, _("rebuilding `%s': it depends on `%s', which is phony"), f->name,
            x.missing->name);
    else
      error(NILF, _("rebuilding `%s': it depends on `%s', which does not exist"), f->name,
            x.missing->name);
    return;
  }
  error(NILF, _("rebuilding `%s': a prerequisite was remade"), f->name);
}

// What one walk of a file finds out about it.
struct walk_state {
  file *f;                    // the file walked, merges followed
  unsigned int depth;
  unsigned int d1;            // depth + 1: its prerequisites' depth
  FILE_TIMESTAMP this_mtime;  // its own time
  int noexist;
  int must_make;
  int dep_status;             // the prerequisites' statuses ORed together
  int running;                // some prerequisite is still being made
  int parkable;               // f may be parked, on park_target
  file *park_target;
};

// 1 when f needs no walk now (already updated, running, finished or
// parked), with its status in *status.
static int walk_settled_p(file *f, unsigned int depth, int *status) {
  *status = 0;
  if (f->updated) {
    if (f->update_status > 0) {
      trace(DB_VERBOSE, depth, N_("Recently tried and failed to update file `%s'.\n"), f);
      if (f->undiagnosed && !f->optional && !progress_counting) complain(f);
      *status = f->update_status;
      return 1;
    }
    trace(DB_VERBOSE, depth, N_("File `%s' was considered already.\n"), f);
    return 1;
  }

  switch (f->command_state) {
    case cs_deps_running:
      // Parked: nothing it waits for has finished since its last walk.
      return f->park_gen == park_gen;
    case cs_not_started:
      return 0;
    case cs_running:
      trace(DB_VERBOSE, depth, N_("Still updating file `%s'.\n"), f);
      return 1;
    case cs_finished:
      trace(DB_VERBOSE, depth, N_("Finished updating file `%s'.\n"), f);
      *status = f->update_status;
      return 1;
    default:
      assert(!"impossible command_state");
      abort();
  }
}

// The file's own time, as the walk compares it (after following merges).
static void find_own_time(walk_state *w, file *f) {
  w->this_mtime = file_mtime(f);
  f = follow_merged(f);
  w->f = f;
  w->noexist = w->this_mtime == NONEXISTENT_MTIME;
  if (w->noexist) {
    trace(DB_BASIC, w->d1, N_("File `%s' does not exist.\n"), f);
  } else if (is_ordinary_mtime(w->this_mtime) && f->low_resolution_time) {
    int ns = FILE_TIMESTAMP_NS(w->this_mtime);
    if (ns != 0 && !progress_counting)
      error(NILF, _("*** Warning: .LOW_RESOLUTION_TIME file `%s' has a high resolution time stamp"),
            f->name);
    w->this_mtime += 999999999 - ns;
    // A member's date has whole seconds: an object rebuilt after the archive
    // was written, within the same second, is still newer than the member.
    if (ar_name(f->name)) w->this_mtime = no_later_than_archive(f, w->this_mtime);
  }
  w->must_make = w->noexist;
}

// Notes a prerequisite still being made, and whether f can be parked on it.
static inline void note_running_prereq(walk_state *w, file *df) {
  w->running = 1;
  if (df->double_colon != nullptr || (df->command_state != cs_running && !is_parked(df)))
    w->parkable = 0;
  else if (w->park_target == nullptr)
    w->park_target = df;
}

// Brings one prerequisite (time mtime before) up to date; 0 when the rest
// of its list is skipped after a failure.
static int update_prereq(walk_state *w, dep *d, FILE_TIMESTAMP mtime) {
  file *f = w->f;
  set_parent(d->file, f);
  int maybe_make = w->must_make;
  unsigned int dontcare = 0;
  if (rebuilding_tundfiles) {
    dontcare = d->file->optional;
    d->file->optional = f->optional;
  }
  w->dep_status |= check_dep(d->file, w->d1, w->this_mtime, &maybe_make);
  if (rebuilding_tundfiles) d->file->optional = dontcare;
  if (!d->order_only) w->must_make = maybe_make;

  d->file = follow_merged(d->file);
  if (any_running(d->file)) note_running_prereq(w, d->file);
  if (!d->file->phony && d->file->intermediate) w->parkable = 0;

  if (w->dep_status != 0 && !opts.keep_going_flag) return 0;
  if (!w->running) d->outcome = file_mtime(d->file) != mtime || mtime == NONEXISTENT_MTIME;
  return 1;
}

// First pass: brings every non-intermediate prerequisite up to date, for
// the file and for the files its recipe also builds.
static void update_prereqs(walk_state *w) {
  file *f = w->f;
  dep *lists = f->also_built;
  file *owner = f;
  while (owner != nullptr) {
    dep **dp = &owner->deps;
    while (*dp != nullptr) {
      dep *d = *dp;
      d->file = follow_merged(d->file);
      FILE_TIMESTAMP mtime = file_mtime(d->file);
      d->file = follow_merged(d->file);

      if (is_updating(d->file)) {
        // The counting pass leaves the loop for the run to report.
        if (progress_counting) {
          dp = &d->next;
          continue;
        }
        error(NILF, _("Circular %s <- %s dependency dropped."), f->name, d->file->name);
        drop_dep(dp);
        continue;
      }
      if (!update_prereq(w, d, mtime)) break;
      dp = &d->next;
    }
    owner = nullptr;
    if (lists != nullptr) {
      owner = follow_merged(lists->file);
      lists = lists->next;
    }
  }
}

// Second pass: a file that must be rebuilt needs its intermediate
// prerequisites too, even when nothing under them changed.
static void update_intermediate_prereqs(walk_state *w) {
  file *f = w->f;
  for (dep *d = f->deps; d != nullptr; d = d->next) {
    if (!d->file->intermediate) continue;
    w->parkable = 0;
    FILE_TIMESTAMP mtime = file_mtime(d->file);
    d->file = follow_merged(d->file);
    set_parent(d->file, f);
    unsigned int dontcare = 0;
    if (rebuilding_tundfiles) {
      dontcare = d->file->optional;
      d->file->optional = f->optional;
    }
    w->dep_status |= update_file(d->file, w->d1);
    if (rebuilding_tundfiles) d->file->optional = dontcare;
    d->file = follow_merged(d->file);
    w->running |= any_running(d->file);
    if (w->dep_status != 0 && !opts.keep_going_flag) break;
    if (!w->running)
      d->outcome = (f->phony && f->cmds != nullptr) || file_mtime(d->file) != mtime;
  }
}

// Prerequisites are still being made: f waits, parked when it can be.
static int wait_for_prereqs(walk_state *w) {
  file *f = w->f;
  set_command_state(f, cs_deps_running);
  trace(DB_VERBOSE, w->depth, N_("The prerequisites of `%s' are being made.\n"), f);
  if (w->parkable && w->park_target != nullptr && w->dep_status == 0) park_on(f, w->park_target);
  return 0;
}

// A prerequisite failed (or is out of date under -q): f is not remade.
static int give_up(walk_state *w) {
  file *f = w->f;
  int dep_status = w->dep_status;
  // The prerequisites' statuses are ORed together: out of date (1) and
  // failed (2) make 3, which is a failure.
  if (dep_status & 2) dep_status = 2;
  f->update_status = dep_status;
  notice_finished_file(f);
  trace(DB_VERBOSE, w->depth, N_("Giving up on target file `%s'.\n"), f);
  if (w->depth == 0 && opts.keep_going_flag && !opts.just_print_flag && !opts.question_flag)
    error(NILF, _("Target `%s' not remade because of errors."), f->name);
  return dep_status;
}

// The trace line saying how prerequisite d (time d_mtime) compares.
static void trace_prereq_time(const walk_state *w, const dep *d, FILE_TIMESTAMP d_mtime) {
  const char *fmt = nullptr;
  if (d->order_only) {
    if (ISDB(DB_VERBOSE)) fmt = _("Prerequisite `%s' is order-only for target `%s'.\n");
  } else if (d_mtime == NONEXISTENT_MTIME) {
    if (ISDB(DB_BASIC)) fmt = _("Prerequisite `%s' of target `%s' does not exist.\n");
  } else if (d->outcome) {
    if (ISDB(DB_BASIC)) fmt = _("Prerequisite `%s' is newer than target `%s'.\n");
  } else if (ISDB(DB_VERBOSE)) {
    fmt = _("Prerequisite `%s' is older than target `%s'.\n");
  }
  if (fmt != nullptr) {
    print_spaces(w->d1);
    printf(fmt, dep_name(d), w->f->name);
    fflush(stdout);
  }
}

// Third pass: compares the prerequisites' times with the file's; returns
// whether any of them changed in this run.
static int compare_prereq_times(walk_state *w) {
  int deps_changed = 0;
  for (dep *d = w->f->deps; d != nullptr; d = d->next) {
    FILE_TIMESTAMP d_mtime = file_mtime(d->file);
    d->file = follow_merged(d->file);
    if (!d->order_only) {
      if (d_mtime == NONEXISTENT_MTIME && !d->file->intermediate) w->must_make = 1;
      deps_changed |= d->outcome;
    }
    d->outcome |= w->noexist || d_mtime > w->this_mtime;
    if (!w->noexist && ISDB(DB_BASIC | DB_VERBOSE)) trace_prereq_time(w, d, d_mtime);
  }
  return deps_changed;
}

// The cases where the times alone do not decide.
static void settle_must_make(walk_state *w, int deps_changed) {
  file *f = w->f;
  if (f->double_colon && f->deps == nullptr) {
    w->must_make = 1;
    trace(DB_BASIC, w->depth, N_("Target `%s' is double-colon and has no prerequisites.\n"), f);
  } else if (!w->noexist && f->is_target && !deps_changed && f->cmds == nullptr &&
             !opts.always_tund_flag) {
    w->must_make = 0;
    trace(DB_VERBOSE, w->depth, N_("No recipe for `%s' and no prerequisites actually changed.\n"),
          f);
  } else if (!w->must_make && f->cmds != nullptr && opts.always_tund_flag) {
    w->must_make = 1;
    trace(DB_VERBOSE, w->depth, N_("Making `%s' due to always-tund flag.\n"), f);
  }
  if (!w->must_make && track_enabled && f->cmds != nullptr && recipe_changed_p(f)) {
    w->must_make = 1;
    trace(DB_BASIC, w->depth, N_("The recipe of `%s' changed.\n"), f);
  }
}

// f is up to date.
static int note_up_to_date(walk_state *w) {
  file *f = w->f;
  if (ISDB(DB_VERBOSE)) {
    print_spaces(w->depth);
    printf(_("No need to retund target `%s'"), f->name);
    if (!streq(f->name, f->hname)) printf(_("; using VPATH name `%s'"), f->hname);
    puts(".");
    fflush(stdout);
  }
  notice_finished_file(f);
  // Up to date: keep the name the search paths found.
  for (file *e = f; e != nullptr; e = e->dc_next) e->name = e->hname;
  return 0;
}

// f must be remade: starts its recipe.
static int remake(walk_state *w) {
  file *f = w->f;
  unsigned int depth = w->depth;
  trace(DB_BASIC, depth, N_("Must retund target `%s'.\n"), f);
  if (!streq(f->name, f->hname)) {
    DB(DB_BASIC, (_("  Ignoring VPATH name `%s'.\n"), f->hname));
    f->vpath_discarded = 1;
  }

  if (opts.explain_flag && !opts.question_flag && !progress_counting && f->cmds != nullptr)
    explain_rebuild(f, w->this_mtime);
  retund_file(f);

  if (f->command_state != cs_finished) {
    trace(DB_VERBOSE, depth, N_("Recipe of `%s' is being run.\n"), f);
    return 0;
  }

  switch (f->update_status) {
    case 2:
      trace(DB_BASIC, depth, N_("Failed to retund target file `%s'.\n"), f);
      break;
    case 0:
      trace(DB_BASIC, depth, N_("Successfully remade target file `%s'.\n"), f);
      break;
    case 1:
      trace(DB_BASIC, depth, N_("Target file `%s' needs remade under -q.\n"), f);
      break;
    default:
      assert(f->update_status >= 0 && f->update_status <= 2);
      break;
  }
  f->updated = 1;
  return f->update_status;
}

static int update_file_1(file *f, unsigned int depth) {
  trace(DB_VERBOSE, depth, N_("Considering target file `%s'.\n"), f);
  int status;
  if (walk_settled_p(f, depth, &status)) return status;

  static unsigned int walks_started;
  if (f->walk_order == 0) f->walk_order = ++walks_started;
  f->undiagnosed = f->optional;
  start_updating(f);

  walk_state w;
  w.depth = depth;
  w.d1 = depth + 1;
  find_own_time(&w, f);
  find_recipe(w.f, w.d1, N_("Using default recipe for `%s'.\n"));

  w.dep_status = 0;
  w.running = 0;
  w.parkable = depth > 0 && !w.f->no_park && w.f->double_colon == nullptr &&
               w.f->also_built == nullptr && parking_allowed();
  w.park_target = nullptr;
  update_prereqs(&w);
  if (w.must_make || opts.always_tund_flag) update_intermediate_prereqs(&w);

  finish_updating(w.f);
  finish_updating(f);
  trace(DB_VERBOSE, w.d1, N_("Finished prerequisites of target file `%s'.\n"), w.f);

  if (w.running) return wait_for_prereqs(&w);
  if (w.dep_status != 0) return give_up(&w);
  if (w.f->command_state == cs_deps_running) w.f->command_state = cs_not_started;

  settle_must_make(&w, compare_prereq_times(&w));
  if (!w.must_make) return note_up_to_date(&w);
  return remake(&w);
}

// One prerequisite of a file whose time is this_mtime; sets *must_make_ptr
// when the dependent must be rebuilt. Intermediate files are looked through.
static int check_dep(file *f, unsigned int depth, FILE_TIMESTAMP this_mtime, int *must_make_ptr) {
  if (stack_short_p()) {
    int dep_status = 0;
    stack_call([&] { dep_status = check_dep(f, depth, this_mtime, must_make_ptr); });
    return dep_status;
  }
  int dep_status = 0;
  ++depth;
  start_updating(f);
  file *ofile = f;

  if (f->phony || !f->intermediate) {
    dep_status = update_file(f, depth);
    f = follow_merged(f);
    FILE_TIMESTAMP mtime = file_mtime(f);
    f = follow_merged(f);
    if (mtime == NONEXISTENT_MTIME || mtime > this_mtime) *must_make_ptr = 1;
  } else {
    find_recipe(f, depth, N_("Using default commands for `%s'.\n"));
    f = follow_merged(f);
    FILE_TIMESTAMP mtime = file_mtime(f);
    f = follow_merged(f);
    if (mtime != NONEXISTENT_MTIME && mtime > this_mtime) {
      *must_make_ptr = 1;
    } else {
      int deps_running = 0;
      if (f->command_state != cs_running) set_command_state(f, cs_not_started);
      dep **dp = &f->deps;
      while (*dp != nullptr) {
        dep *d = *dp;
        if (is_updating(d->file)) {
          if (progress_counting) {
            dp = &d->next;
            continue;
          }
          error(NILF, _("Circular %s <- %s dependency dropped."), f->name, d->file->name);
          drop_dep(dp);
          continue;
        }
        set_parent(d->file, f);
        int maybe_make = *must_make_ptr;
        dep_status |= check_dep(d->file, depth, this_mtime, &maybe_make);
        if (!d->order_only) *must_make_ptr = maybe_make;
        d->file = follow_merged(d->file);
        if (dep_status != 0 && !opts.keep_going_flag) break;
        if (d->file->command_state == cs_running || d->file->command_state == cs_deps_running)
          deps_running = 1;
        dp = &d->next;
      }
      if (deps_running) set_command_state(f, cs_deps_running);
    }
  }

  finish_updating(f);
  finish_updating(ofile);
  return dep_status;
}

// 1 when every line of the recipe runs even under -n, -t and -q.
static int all_lines_recursive(const commands *cmds) {
  if (!cmds->any_recursive) return 0;
  for (unsigned int i = 0; i < cmds->line_count; ++i)
    if (!(cmds->line_flags[i] & COMMANDS_RECURSE)) return 0;
  return 1;
}

void notice_finished_file(file *f) {
  int ran = f->command_state == cs_running;
  int touched = 0;
  if (progress_counting)
    f->progress_counted = 1;
  else
    note_attempted_intermediate(f);

  f->command_state = cs_finished;
  f->updated = 1;
  if (ran && track_enabled) track_recipe_finished(f);
  if (f->waiters != nullptr) wake_waiters(f);

  if (opts.touch_flag && f->update_status == 0) {
    if (f->cmds != nullptr && all_lines_recursive(f->cmds)) {
      // The recursive lines ran; there is nothing to touch.
    } else if (f->phony) {
      f->update_status = 0;
    } else if (f->cmds != nullptr) {
      // touch_file returns 1 on failure; a failed update is status 2 (1
      // means "not up to date" under -q).
      f->update_status = touch_file(f) != 0 ? 2 : 0;
      // Counts as a recipe, so the goal does not read as up to date.
      ++commands_started;
      touched = 1;
    }
  }

  if (f->initial_mtime == UNKNOWN_MTIME) f->initial_mtime = f->mtime;

  if ((ran && !f->phony) || touched) {
    int newest = 0;
    if ((opts.question_flag || opts.just_print_flag || opts.touch_flag) && f->cmds != nullptr) {
      for (unsigned int i = 0; i < f->cmds->line_count; ++i)
        if (!(f->cmds->line_flags[i] & COMMANDS_RECURSE)) newest = 1;
    } else {
      newest = f->is_target && f->cmds == nullptr;
    }
    // A recipe that really ran is timed afresh when next needed.
    f->mtime = newest ? NEW_MTIME : UNKNOWN_MTIME;
  }

  if (f->double_colon) {
    // Once every entry is done, all of them share the newest time.
    file *e = f->double_colon;
    FILE_TIMESTAMP max_mtime = e->mtime;
    for (; e != nullptr && e->updated; e = e->dc_next)
      if (max_mtime != UNKNOWN_MTIME && (e->mtime == UNKNOWN_MTIME || e->mtime > max_mtime))
        max_mtime = e->mtime;
    if (e == nullptr)
      for (e = f->double_colon; e != nullptr; e = e->dc_next) e->mtime = max_mtime;
  }

  if (ran && f->update_status != -1) {
    for (dep *d = f->also_built; d != nullptr; d = d->next) {
      file *a = d->file;
      a->command_state = cs_finished;
      a->updated = 1;
      a->progress_counted |= progress_counting;
      if (a->waiters != nullptr) wake_waiters(a);
      a->update_status = f->update_status;
      if (!a->phony) (void)f_mtime(a, 0);
    }
  } else if (f->update_status == -1) {
    f->update_status = 0;
  }
}

// Whether a recipe has a line with something on it before expansion.
static int recipe_has_text_p(const commands *cmds) {
  for (const char *p = cmds->text; p != nullptr && *p != '\0'; ++p)
    if (!ISSPACE(*p)) return 1;
  return 0;
}

void retund_file(file *f) {
  if (progress_counting) {
    // Counted as started; its time is new, as under -n.
    if (f->cmds != nullptr) {
      if (recipe_has_text_p(f->cmds)) ++progress_total;
      set_command_state(f, cs_running);
      f->update_status = 0;
    } else {
      // A file without a rule fails in the run, which says so.
      f->update_status = f->phony || f->is_target ? 0 : 2;
    }
    notice_finished_file(f);
    return;
  }
  if (f->cmds == nullptr) {
    if (f->phony || f->is_target) {
      f->update_status = 0;
    } else {
      if (!rebuilding_tundfiles || !f->optional) complain(f);
      f->update_status = 2;
    }
  } else {
    chop_commands(f->cmds);
    if (!opts.touch_flag || f->cmds->any_recursive) {
      execute_file_commands(f);
      return;
    }
    f->update_status = 0;
  }
  notice_finished_file(f);
}

// Leaves a file the counting pass decided as the run will find it: not
// tried, its time not known (a recipe may change any file before the run
// looks at it; -W keeps a file new).
static void progress_reset_file(const void *item) {
  for (file *e = static_cast<file *>(const_cast<void *>(item)); e != nullptr; e = e->dc_next) {
    if (!e->progress_counted) continue;
    e->progress_counted = 0;
    e->updated = 0;
    e->update_status = -1;
    e->command_state = cs_not_started;
    e->undiagnosed = 0;
    e->walk_order = 0;
    if (e->initial_mtime != NEW_MTIME) e->initial_mtime = UNKNOWN_MTIME;
    e->mtime = e->initial_mtime;
    for (dep *d = e->deps; d != nullptr; d = d->next) d->outcome = 0;
  }
}

void progress_count_goals(dep *goals_in) {
  if (!opts.progress_flag || opts.question_flag || opts.touch_flag) return;
  int saved_db_level = opts.db_level;
  int saved_just_print = opts.just_print_flag;
  // Recipes are not even expanded; -n's notion of their result (a file
  // made new) lets the dependents decide as in the run.
  opts.db_level = 0;
  opts.just_print_flag = 1;
  progress_counting = 1;
  // Recipes of rule files already started count too.
  progress_total = 0;
  update_goal_chain(goals_in);
  progress_total += progress_started;
  progress_counting = 0;
  opts.just_print_flag = saved_just_print;
  opts.db_level = saved_db_level;
  hash_map(&files, progress_reset_file);
}

int touch_file(file *f) {
  if (!opts.silent_flag) message(0, "touch %s", f->name);
  // -n only says what would be done, touching included.
  if (opts.just_print_flag) return 0;
  // Times read ahead predate the touch.
  workers_quiesce();

  if (ar_name(f->name)) return ar_touch(f->name);

  int fd = open(f->name, O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    perror_with_name("touch: open: ", f->name);
    return 1;
  }
  struct stat st;
  int e;
  do e = fstat(fd, &st);
  while (e < 0 && errno == EINTR);
  if (e < 0) {
    perror_with_name("touch: fstat: ", f->name);
    close(fd);
    return 1;
  }
  // Rewriting the first byte changes the time on every file system.
  char buf = 'x';
  if (st.st_size > 0 && read(fd, &buf, 1) < 0) {
    perror_with_name("touch: read: ", f->name);
    close(fd);
    return 1;
  }
  if (lseek(fd, 0L, SEEK_SET) < 0L) {
    perror_with_name("touch: lseek: ", f->name);
    close(fd);
    return 1;
  }
  if (write(fd, &buf, 1) < 0) {
    perror_with_name("touch: write: ", f->name);
    close(fd);
    return 1;
  }
  if (st.st_size == 0) {
    // It was empty before; keep it so.
    close(fd);
    fd = open(f->name, O_RDWR | O_TRUNC, 0666);
    if (fd < 0) {
      perror_with_name("touch: open: ", f->name);
      return 1;
    }
  }
  close(fd);
  return 0;
}

void complain(file *f) {
  if (f->undiagnosed) {
    // The real failure may lie in a prerequisite tried earlier.
    for (dep *d = f->deps; d != nullptr; d = d->next)
      if (d->file->updated && d->file->update_status > 0) {
        complain(d->file);
        return;
      }
  }

  if (!opts.keep_going_flag) {
    if (f->parent == nullptr) fatal(NILF, _("%sNo rule to tund target `%s'%s"), "", f->name, "");
    fatal(NILF, _("%sNo rule to tund target `%s', needed by `%s'%s"), "", f->name, f->parent->name,
          "");
  }
  if (f->parent == nullptr)
    error(NILF, _("%sNo rule to tund target `%s'%s"), "*** ", f->name, ".");
  else
    error(NILF, _("%sNo rule to tund target `%s', needed by `%s'%s"), "*** ", f->name,
          f->parent->name, ".");
  f->undiagnosed = 0;
}

// ---- Modification times ----

static FILE_TIMESTAMP stat_mtime(const char *name, const struct stat *st) {
  return file_timestamp_cons(name, st->st_mtim.tv_sec, static_cast<int>(st->st_mtim.tv_nsec));
}

FILE_TIMESTAMP name_mtime(const char *name) {
  struct stat st;
  FILE_TIMESTAMP mtime;
  if (tund_stat(name, &st) == 0) {
    mtime = stat_mtime(name, &st);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    mtime = NONEXISTENT_MTIME;
  } else {
    perror_with_name("stat: ", name);
    return NONEXISTENT_MTIME;
  }

  if (opts.check_symlink_flag) {
    // The newest of the file and every link on the way to it.
    char lpath[1024];
    size_t nl = strlen(name);
    if (nl >= sizeof lpath) return mtime;
    memcpy(lpath, name, nl + 1);
    for (;;) {
      if (tund_lstat(lpath, &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) perror_with_name("lstat: ", lpath);
        break;
      }
      if (!S_ISLNK(st.st_mode)) break;
      FILE_TIMESTAMP ltime = stat_mtime(lpath, &st);
      if (ltime > mtime) mtime = ltime;

      char lbuf[1024];
      ssize_t llen;
      do llen = dir_os.readlink(lpath, lbuf, sizeof lbuf - 1);
      while (llen < 0 && errno == EINTR);
      if (llen < 0) {
        perror_with_name("readlink: ", lpath);
        break;
      }
      lbuf[llen] = '\0';

      char *p = strrchr(lpath, '/');
      if (lbuf[0] == '/' || p == nullptr) {
        memcpy(lpath, lbuf, static_cast<size_t>(llen) + 1);
      } else {
        if ((p - lpath) + llen + 2 > static_cast<ssize_t>(sizeof lpath)) break;
        memcpy(p + 1, lbuf, static_cast<size_t>(llen) + 1);
      }
    }
  }
  return mtime;
}

// known: the modification time of f->name already read from the system, or
// null to ask it; an archive member always asks.
static FILE_TIMESTAMP f_mtime_1(file *f, int search, const struct timespec *known) {
  FILE_TIMESTAMP mtime;

  if (ar_name(f->name)) {
    char *arname;
    char *memname;
    ar_parse_name(f->name, &arname, &memname);

    file *arfile = lookup_file(arname);
    if (arfile == nullptr) arfile = enter_file(strcache_add(arname));
    FILE_TIMESTAMP armtime = f_mtime(arfile, search);
    arfile = follow_merged(arfile);

    if (search && strcmp(arfile->hname, arname) != 0) {
      // The archive was found elsewhere: the member follows it.
      size_t al = strlen(arfile->hname);
      size_t ml = strlen(memname);
      char *name = static_cast<char *>(xmalloc(al + ml + 3));
      memcpy(name, arfile->hname, al);
      name[al] = '(';
      memcpy(name + al + 1, memname, ml);
      name[al + 1 + ml] = ')';
      name[al + 2 + ml] = '\0';
      const char *cname = strcache_add(name);
      free(name);
      if (arfile->name == arfile->hname)
        rename_file(f, cname);
      else
        rehash_file(f, cname);
      f = follow_merged(f);
    }
    free(arname);

    // Member dates have whole seconds only.
    f->low_resolution_time = 1;
    if (armtime == NONEXISTENT_MTIME) return NONEXISTENT_MTIME;

    time_t member_date = ar_member_date(f->hname);
    mtime = member_date == static_cast<time_t>(-1) ? NONEXISTENT_MTIME
                                                   : file_timestamp_cons(f->hname, member_date, 0);
  } else {
    // With -L the times of the links count too, which only name_mtime reads.
    struct timespec fetched;
    int prefetched = 0;
    if (known == nullptr && !opts.check_symlink_flag) {
      prefetched = dir_prefetched_time(f->name, &fetched);
      if (prefetched == 1) known = &fetched;
    }
    if (known != nullptr && !opts.check_symlink_flag) {
      mtime = file_timestamp_cons(f->name, known->tv_sec, static_cast<int>(known->tv_nsec));
    } else if (prefetched == -1) {
      // The failure name_mtime would have met.
      mtime = NONEXISTENT_MTIME;
      if (errno != ENOENT && errno != ENOTDIR) perror_with_name("stat: ", f->name);
    } else {
      mtime = name_mtime(f->name);
    }
    if (mtime == NONEXISTENT_MTIME && search && !f->vpath_discarded) {
      FILE_TIMESTAMP found_mtime = UNKNOWN_MTIME;
      const char *found = vpath_search(f->name, &found_mtime, nullptr, nullptr);
      if (found == nullptr && f->name[0] == '-' && f->name[1] == 'l')
        found = library_search(f->name, &found_mtime);
      if (found != nullptr) {
        if (found_mtime != UNKNOWN_MTIME) f->mtime = found_mtime;
        size_t flen = strlen(found);
        size_t nlen = strlen(f->name);
        if (flen > nlen && gpath_search(found, flen - nlen - 1)) {
          // Found in a GPATH directory: that is its name from now on.
          rename_file(f, found);
          f = follow_merged(f);
          return file_mtime(f);
        }
        rehash_file(f, found);
        f = follow_merged(f);
        // A time given by -o or -W for the found name stands.
        if (found_mtime == OLD_MTIME || found_mtime == NEW_MTIME)
          mtime = found_mtime;
        else
          mtime = name_mtime(found);
      }
    }
  }

  // Warn once about a time in the future: a skewed clock makes every
  // comparison suspect.
  if (!clock_skew_detected && mtime != NONEXISTENT_MTIME && mtime != NEW_MTIME && !f->updated) {
    static FILE_TIMESTAMP adjusted_now;
    if (adjusted_now < mtime) {
      int resolution;
      FILE_TIMESTAMP now = file_timestamp_now(&resolution);
      adjusted_now = now + (resolution - 1);
      if (adjusted_now < mtime) {
        double from_now =
            (static_cast<double>(FILE_TIMESTAMP_S(mtime)) - static_cast<double>(FILE_TIMESTAMP_S(now))) +
            (FILE_TIMESTAMP_NS(mtime) - FILE_TIMESTAMP_NS(now)) / 1e9;
        char from_now_string[100];
        if (from_now >= 99 && from_now <= 4294967295.0)
          snprintf(from_now_string, sizeof from_now_string, "%lu", static_cast<unsigned long>(from_now));
        else
          snprintf(from_now_string, sizeof from_now_string, "%.2g", from_now);
        error(NILF, _("Warning: File `%s' has modification time %s s in the future"), f->name,
              from_now_string);
        clock_skew_detected = 1;
      }
    }
  }

  // Store the time in every entry; an existing file is no intermediate.
  for (file *e = first_entry(f); e != nullptr; e = e->dc_next) {
    if (mtime != NONEXISTENT_MTIME && e->command_state == cs_not_started && !e->implicit_searched &&
        e->intermediate)
      e->intermediate = 0;
    e->mtime = mtime;
  }
  return mtime;
}

FILE_TIMESTAMP f_mtime(file *f, int search) { return f_mtime_1(f, search, nullptr); }

FILE_TIMESTAMP f_mtime_known(file *f, const struct timespec *known) { return f_mtime_1(f, 0, known); }

const char *library_search(const char *lib, FILE_TIMESTAMP *mtime_ptr) {
  static const char *const dirs[] = {"/lib", "/usr/lib", "/usr/local/lib", nullptr};
  static char *buf = nullptr;
  static size_t buflen = 0;
  static int libdir_maxlen = -1;
  static unsigned int std_dirs = 0;

  char *libpatterns = xstrdup(variable_expand("$(.LIBPATTERNS)"));
  const char *result = nullptr;
  unsigned int best_vpath = 0;
  unsigned int best_path = 0;

  lib += 2;
  size_t liblen = strlen(lib);

  const char *scan = libpatterns;
  char *p;
  size_t len;
  while ((p = find_next_token(&scan, &len)) != nullptr) {
    char saved = p[len];
    p[len] = '\0';
    char *percent = find_percent(p);
    if (percent == nullptr) {
      error(NILF, _(".LIBPATTERNS element `%s' is not a pattern"), p);
      p[len] = saved;
      continue;
    }
    size_t prefix = static_cast<size_t>(percent - p);
    size_t suffix = strlen(percent + 1);
    size_t clen = prefix + liblen + suffix;
    char *candidate = static_cast<char *>(xmalloc(clen + 1));
    memcpy(candidate, p, prefix);
    memcpy(candidate + prefix, lib, liblen);
    memcpy(candidate + prefix + liblen, percent + 1, suffix + 1);
    p[len] = saved;

    // In the current directory: the search ends here.
    FILE_TIMESTAMP mtime = name_mtime(candidate);
    if (mtime != NONEXISTENT_MTIME) {
      if (mtime_ptr != nullptr) *mtime_ptr = mtime;
      result = strcache_add(candidate);
      free(candidate);
      break;
    }

    unsigned int vpath_index;
    unsigned int path_index;
    mtime = UNKNOWN_MTIME;
    const char *found = vpath_search(candidate, mtime_ptr ? &mtime : nullptr, &vpath_index, &path_index);
    if (found != nullptr) {
      if (result == nullptr || vpath_index < best_vpath ||
          (vpath_index == best_vpath && path_index < best_path)) {
        result = found;
        best_vpath = vpath_index;
        best_path = path_index;
        if (mtime_ptr != nullptr) *mtime_ptr = mtime;
      }
    }

    if (libdir_maxlen == -1) {
      for (const char *const *dp = dirs; *dp != nullptr; ++dp) {
        int l = static_cast<int>(strlen(*dp));
        if (l > libdir_maxlen) libdir_maxlen = l;
        ++std_dirs;
      }
      buflen = clen;
      buf = static_cast<char *>(xmalloc(static_cast<size_t>(libdir_maxlen) + buflen + 2));
    } else if (buflen < clen) {
      buflen = clen;
      buf = static_cast<char *>(xrealloc(buf, static_cast<size_t>(libdir_maxlen) + buflen + 2));
    }

    // Standard directories rank below every search-path match.
    unsigned int rank = UINT_MAX - std_dirs;
    for (const char *const *dp = dirs; *dp != nullptr; ++dp, ++rank) {
      sprintf(buf, "%s/%s", *dp, candidate);
      mtime = name_mtime(buf);
      if (mtime != NONEXISTENT_MTIME && (result == nullptr || rank < best_vpath)) {
        result = strcache_add(buf);
        best_vpath = rank;
        if (mtime_ptr != nullptr) *mtime_ptr = mtime;
      }
    }
    free(candidate);
  }

  free(libpatterns);
  return result;
}
