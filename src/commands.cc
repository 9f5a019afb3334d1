// Recipe preparation, automatic variable values, fatal signals and target
// deletion.
//
// The fatal-signal handler runs wherever the signal finds the program: in
// the allocator, in the middle of a stdio call, while the files table grows.
// So it does all its work itself, with async-signal-safe calls only, on data
// made ready beforehand:
//  - its texts are looked up in the catalogue at start (fatal_texts), and
//    signal_safe_error writes them with the program-name prefix in one write;
//  - the children it waits for are the records of `children`, which are
//    linked and unlinked with the fatal signals blocked; each one's target
//    times were read before its first process started (record_target_times);
//  - it waits for each child by its pid (reap_children_for_fatal_signal),
//    so a `shell' function's process or one inherited from the invoker
//    cannot hold it up, and gives each one's token back with a write that
//    never blocks;
//  - it removes the intermediate files noted as their updates were tried
//    (note_attempted_intermediate) instead of walking the files table;
//  - an archive member's date is read without allocation
//    (ar_member_date_signal_safe).
// While it runs every fatal signal is blocked: the clean-up happens once,
// and the process then ends by the signal that started it (the default
// action, unblocked from inside the handler), or with status 1 for SIGQUIT.
// Debug traces are not printed from the handler.
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ar.h"
#include "dir.h"
#include "hash.h"
#include "job.h"
#include "misc.h"
#include "remote-stub.h"
#include "retund.h"
#include "strcache.h"
#include "track.h"
#include "variable.h"

volatile sig_atomic_t handling_fatal_signal = 0;
sigset_t fatal_signal_set;
void (*commands_fatal_signal_hook)(void) = nullptr;
int (*commands_take_job_hook)(file *f) = nullptr;

void prepare_fatal_signal_texts(void) {
  if (fatal_texts.error != nullptr)
    return;
  fatal_texts.error = _("*** [%s] Error %d");
  fatal_texts.error_ignored = _("[%s] Error %d (ignored)");
  fatal_texts.core_dumped = _(" (core dumped)");
  fatal_texts.waiting = _("*** Waiting for unfinished jobs....");
  fatal_texts.deleting = _("*** Deleting file `%s'");
  fatal_texts.deleting_for = _("*** [%s] Deleting file `%s'");
  fatal_texts.member_bogus = _("*** Archive member `%s' may be bogus; not deleted");
  fatal_texts.member_bogus_for = _("*** [%s] Archive member `%s' may be bogus; not deleted");
  fatal_texts.deleting_intermediate = _("*** Deleting intermediate file `%s'");
  fatal_texts.perror = _("%s%s: %s");
  const char *stop = _(".  Stop.\n");
  size_t len = strlen(stop);
  fatal_texts.stop = xstrndup(stop, len > 0 && stop[len - 1] == '\n' ? len - 1 : len);
  // strsignal may answer in a buffer it reuses: keep copies.
  for (int sig = 1; sig < NSIG; ++sig) {
    const char *desc = strsignal(sig);
    fatal_texts.signal_names[sig] = xstrdup(desc != nullptr ? desc : "");
  }
}

// Number of backslashes directly before p, not looking before start.
static size_t count_backslashes_before(const char *start, const char *p) {
  size_t n = 0;
  while (p > start && p[-1] == '\\') {
    --p;
    ++n;
  }
  return n;
}

TUND_NO_COVERAGE void unchop_commands(commands *cmds) {
  if (cmds->lines == nullptr)
    return;
  for (unsigned int i = 0; i < cmds->line_count; ++i)
    free(cmds->lines[i]);
  free(cmds->lines);
  free(cmds->line_flags);
  cmds->lines = nullptr;
  cmds->line_flags = nullptr;
  cmds->line_count = 0;
  cmds->any_recursive = 0;
}

void chop_commands(commands *cmds) {
  if (cmds == nullptr || cmds->lines != nullptr)
    return;

  size_t nlines = 0;
  char **lines;
  const char *text = cmds->text != nullptr ? cmds->text : "";

  if (one_shell) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
      --len;
    lines = (char **)xmalloc(sizeof(char *));
    lines[0] = xstrndup(text, len);
    nlines = 1;
  } else {
    size_t max_lines = 5;
    lines = (char **)xmalloc(max_lines * sizeof(char *));
    const char *p = text;
    while (*p != '\0') {
      // Find the end of this line: a newline not escaped by an odd run of
      // backslashes.
      const char *end = p;
      for (;;) {
        end = strchr(end, '\n');
        if (end == nullptr) {
          end = p + strlen(p);
          break;
        }
        if (count_backslashes_before(p, end) % 2 == 0)
          break;
        ++end;
      }
      if (nlines == max_lines) {
        max_lines = xsize_add(max_lines, 2 + max_lines / 2);
        lines = (char **)xrealloc(lines, xsize_mul(max_lines, sizeof(char *)));
      }
      lines[nlines++] = xstrndup(p, end - p);
      p = *end == '\n' ? end + 1 : end;
    }
    lines = (char **)xrealloc(lines, (nlines ? nlines : 1) * sizeof(char *));
  }
  // The record counts lines in an unsigned int: a recipe of more lines
  // would take more memory than there is.
  if (nlines > UINT_MAX) out_of_memory();

  unsigned char *flags = (unsigned char *)xmalloc(nlines ? nlines : 1);
  int any_recursive = 0;
  for (size_t i = 0; i < nlines; ++i) {
    unsigned char f = 0;
    const char *p = lines[i];
    for (;; ++p) {
      if (*p == '+')
        f |= COMMANDS_RECURSE;
      else if (*p == '@')
        f |= COMMANDS_SILENT;
      else if (*p == '-')
        f |= COMMANDS_NOERROR;
      else if (!ISBLANK(*p))
        break;
    }
    if (strstr(p, "$(TUND)") != nullptr || strstr(p, "${TUND}") != nullptr)
      f |= COMMANDS_RECURSE | COMMANDS_TUND;
    flags[i] = f;
    any_recursive |= f & COMMANDS_RECURSE;
  }

  cmds->line_flags = flags;
  cmds->any_recursive = any_recursive;
  cmds->line_count = (unsigned int)nlines;
  cmds->lines = lines;
}

unsigned long dep_hash_1(const void *key) {
  return string_hash_1(dep_name((const dep *)key));
}

unsigned long dep_hash_2(const void *key) {
  return string_hash_2(dep_name((const dep *)key));
}

int dep_hash_cmp(const void *x, const void *y) {
  return strcmp(dep_name((const dep *)x), dep_name((const dep *)y));
}

// The list variables are built in buffers of this file, reused for every
// target.
static void autovar_reset(misc_buffer *b) {
  misc_buffer_reserve(b, 0);
  b->len = 0;
  b->buf[0] = '\0';
}

// Appends a name, separated from the previous one by a space.
static void autovar_add(misc_buffer *b, const char *s, size_t n) {
  misc_buffer_reserve(b, xsize_add(n, 1));
  if (b->len > 0) b->buf[b->len++] = ' ';
  misc_buffer_add(b, s, n);
}

// The name a prerequisite contributes to the list variables: its dep name,
// or only the member for an archive member reference.
static void autovar_add_dep(misc_buffer *b, const dep *d) {
  const char *name = dep_name(d);
  size_t len = strlen(name);
  if (ar_name(name)) {
    const char *open = strchr(name, '(');
    autovar_add(b, open + 1, len - (open - name) - 2);
  } else {
    autovar_add(b, name, len);
  }
}

static misc_buffer plus_buf, caret_buf, qmark_buf, bar_buf;

// Beyond this many prerequisites the duplicate filter uses a hash table;
// below it a scan of the earlier entries is cheaper than building one.
#define DEP_SCAN_LIMIT 16

// The stem of a file without one from a rule: the name (len long) minus
// the first known suffix it ends in, else empty (cached).
static const char *suffix_stem(const char *name, size_t len) {
  file *sfx = suffix_file;
  if (sfx == nullptr) {
    sfx = lookup_file(".SUFFIXES");
    if (sfx == nullptr)
      sfx = enter_file(strcache_add(".SUFFIXES"));
  }
  for (dep *d = sfx->deps; d != nullptr; d = d->next) {
    const char *s = dep_name(d);
    size_t slen = strlen(s);
    if (slen < len && memcmp(name + len - slen, s, slen) == 0)
      return strcache_add_len(name, len - slen);
  }
  return strcache_add("");
}

// $<, $*, $@ and $%; a member lib(m.o) is $@ lib and $% m.o.
static void define_name_variables(file *f, variable_set *set) {
  const char *at = f->name;
  size_t at_len;
  const char *percent = "";
  size_t percent_len = 0;
  int is_member = ar_name(f->name);
  if (is_member) {
    const char *open = strchr(f->name, '(');
    at_len = open - f->name;
    percent = open + 1;
    percent_len = strlen(percent) - 1;
  } else {
    at_len = strlen(f->name);
  }

  // The stem: from the rule, else the target name minus a known suffix.
  if (f->stem == nullptr)
    f->stem = is_member ? suffix_stem(percent, percent_len) : suffix_stem(f->name, strlen(f->name));

  // $<: the first normal prerequisite (the target itself for .DEFAULT).
  char *archive = is_member ? xstrndup(at, at_len) : nullptr;
  const char *at_value = is_member ? archive : f->name;
  const char *less = "";
  if (default_file != nullptr && f->cmds != nullptr && f->cmds == default_file->cmds) {
    less = at_value;
  } else {
    for (dep *d = f->deps; d != nullptr; d = d->next) {
      if (d->order_only)
        continue;
      if (!d->needs_second_expansion)
        less = dep_name(d);
      break;
    }
  }

  define_variable_in_set("<", 1, less, origin_automatic, 0, set, NILF);
  define_variable_in_set("*", 1, f->stem, origin_automatic, 0, set, NILF);
  define_variable_in_set("@", 1, at_value, origin_automatic, 0, set, NILF);
  char *member = is_member ? xstrndup(percent, percent_len) : nullptr;
  define_variable_in_set("%", 1, is_member ? member : "", origin_automatic, 0, set, NILF);
  free(member);
  free(archive);
}

// $+: every normal prerequisite, duplicates kept, order-only bits as they
// were before the duplicate filter. Returns how many prerequisites the
// filter looks at.
static size_t collect_all_prereqs(const file *f) {
  autovar_reset(&plus_buf);
  size_t ndeps = 0;
  for (dep *d = f->deps; d != nullptr; d = d->next) {
    if (d->needs_second_expansion)
      continue;
    ++ndeps;
    if (!d->order_only)
      autovar_add_dep(&plus_buf, d);
  }
  return ndeps;
}

// Finds the first occurrence of each prerequisite name, through a table
// when there are many.
struct dep_filter {
  const file *f;
  int use_table;
  hash_table table;
};

// An earlier prerequisite of the same name as d, or null.
static dep *dep_filter_earlier(const dep_filter *df, const dep *d) {
  const char *name = dep_name(d);
  for (dep *e = df->f->deps; e != d; e = e->next)
    if (!e->needs_second_expansion && streq(dep_name(e), name))
      return e;
  return nullptr;
}

// The first occurrence of each name stands for all; a name listed both
// normal and order-only counts as normal.
static void dep_filter_init(dep_filter *df, const file *f, size_t ndeps) {
  df->f = f;
  df->use_table = ndeps > DEP_SCAN_LIMIT;
  if (df->use_table)
    hash_init(&df->table, 500, dep_hash_1, dep_hash_2, dep_hash_cmp);
  for (dep *d = f->deps; d != nullptr; d = d->next) {
    if (d->needs_second_expansion)
      continue;
    dep *first = nullptr;
    if (df->use_table) {
      void **slot = hash_find_slot(&df->table, d);
      if (HASH_VACANT(*slot))
        hash_insert_at(&df->table, d, slot);
      else
        first = (dep *)*slot;
    } else {
      first = dep_filter_earlier(df, d);
    }
    if (first != nullptr && first->order_only != d->order_only)
      first->order_only = d->order_only = 0;
  }
}

static int dep_filter_first_p(const dep_filter *df, dep *d) {
  if (df->use_table)
    return hash_find_item(const_cast<hash_table *>(&df->table), d) == d;
  return dep_filter_earlier(df, d) == nullptr;
}

static void dep_filter_free(dep_filter *df) {
  if (df->use_table)
    hash_free(&df->table, 0);
}

// $^, $? and $|: the normal, the changed and the order-only prerequisites,
// each name once.
static void collect_unique_prereqs(const file *f, const dep_filter *df) {
  autovar_reset(&caret_buf);
  autovar_reset(&qmark_buf);
  autovar_reset(&bar_buf);
  for (dep *d = f->deps; d != nullptr; d = d->next) {
    if (d->needs_second_expansion || !dep_filter_first_p(df, d))
      continue;
    if (d->order_only) {
      autovar_add_dep(&bar_buf, d);
    } else {
      autovar_add_dep(&caret_buf, d);
      if (d->outcome != 0 || opts.always_tund_flag)
        autovar_add_dep(&qmark_buf, d);
    }
  }
}

void set_file_variables(file *f) {
  if (f->variables == nullptr)
    initialize_file_variables(f, 0);
  variable_set *set = f->variables->set;
  define_name_variables(f, set);

  size_t ndeps = collect_all_prereqs(f);
  dep_filter df;
  dep_filter_init(&df, f, ndeps);
  collect_unique_prereqs(f, &df);
  dep_filter_free(&df);

  define_variable_in_set("+", 1, plus_buf.buf, origin_automatic, 0, set, NILF);
  define_variable_in_set("^", 1, caret_buf.buf, origin_automatic, 0, set, NILF);
  define_variable_in_set("?", 1, qmark_buf.buf, origin_automatic, 0, set, NILF);
  define_variable_in_set("|", 1, bar_buf.buf, origin_automatic, 0, set, NILF);
}

void execute_file_commands(file *f) {
  const char *p = f->cmds->text != nullptr ? f->cmds->text : "";
  while (ISSPACE(*p) || *p == '-' || *p == '@')
    ++p;

  if (*p == '\0') {
    // Only blanks and prefix characters: nothing to run.
    set_command_state(f, cs_running);
    f->update_status = 0;
    notice_finished_file(f);
    return;
  }

  if (commands_take_job_hook != nullptr && commands_take_job_hook(f)) return;
  initialize_file_variables(f, 0);
  if (track_enabled) track_recipe_started(f);
  set_file_variables(f);
  new_job(f);
}

void print_commands(const commands *cmds) {
  fputs(_("#  recipe to execute"), stdout);
  if (cmds->location.filenm == nullptr)
    printf("%s\n", _(" (built-in):"));
  else
    printf(_(" (from `%s', line %lu):\n"), cmds->location.filenm, cmds->location.lineno);

  const char *s = cmds->text != nullptr ? cmds->text : "";
  while (*s != '\0') {
    const char *end = strchr(s, '\n');
    if (end == nullptr)
      end = s + strlen(s);
    putchar(cmd_prefix);
    fwrite(s, 1, (size_t)(end - s), stdout);
    putchar('\n');
    s = *end == '\0' ? end : end + 1;
  }
}

// The raw time stamp of a stat result; used only for equality tests.
static FILE_TIMESTAMP stat_stamp(const struct stat *st) {
  return ORDINARY_MTIME_MIN + ((FILE_TIMESTAMP)st->st_mtim.tv_sec << FILE_TIMESTAMP_LO_BITS) +
         (FILE_TIMESTAMP)st->st_mtim.tv_nsec;
}

FILE_TIMESTAMP target_disk_mtime(const file *f) {
  if (ar_name(f->name)) {
    time_t date = ar_member_date(f->name);
    return date == (time_t)-1 ? NONEXISTENT_MTIME
                              : ORDINARY_MTIME_MIN + ((FILE_TIMESTAMP)date << FILE_TIMESTAMP_LO_BITS);
  }
  struct stat st;
  if (tund_stat(f->name, &st) != 0)
    return NONEXISTENT_MTIME;
  return stat_stamp(&st);
}

void record_target_times(child *c) {
  if (c->times_recorded)
    return;
  // A target found missing when it was checked is taken as still missing:
  // it is then deleted after an interrupt when it exists, as the time
  // recorded by that check would say. This spares each job of a full build
  // a lookup of a name missing from the directory its recipes are filling.
  c->start_mtime =
      c->file->mtime == NONEXISTENT_MTIME ? NONEXISTENT_MTIME : target_disk_mtime(c->file);
  size_t n = 0;
  for (dep *d = c->file->also_built; d != nullptr; d = d->next)
    ++n;
  if (n > 0) {
    c->also_built_mtimes = (FILE_TIMESTAMP *)xmalloc(xsize_mul(n, sizeof(FILE_TIMESTAMP)));
    n = 0;
    for (dep *d = c->file->also_built; d != nullptr; d = d->next)
      c->also_built_mtimes[n++] = target_disk_mtime(d->file);
  }
  c->times_recorded = 1;
}

// Deletes f when its time differs from before, the time read before its
// recipe started (UNKNOWN_MTIME: never read, so f is left alone).
static void delete_target_since(file *f, const char *on_behalf_of, FILE_TIMESTAMP before) {
  if (f->precious || f->phony)
    return;

  // The fatal-signal handler gets here too: its path has only
  // async-signal-safe calls.
  int in_handler = handling_fatal_signal != 0;
  if (ar_name(f->name)) {
    if (before == UNKNOWN_MTIME)
      return;
    time_t date = in_handler ? ar_member_date_signal_safe(f->name) : ar_member_date(f->name);
    long long now_s = date == (time_t)-1 ? -1 : (long long)date;
    long long was_s = before == NONEXISTENT_MTIME ? -1
                      : before < ORDINARY_MTIME_MIN ? -2
                                                    : (long long)FILE_TIMESTAMP_S(before);
    if (now_s == was_s)
      return;
    if (in_handler && on_behalf_of != nullptr)
      signal_safe_error(fatal_texts.member_bogus_for, on_behalf_of, f->name);
    else if (in_handler)
      signal_safe_error(fatal_texts.member_bogus, f->name);
    else if (on_behalf_of != nullptr)
      error(NILF, _("*** [%s] Archive member `%s' may be bogus; not deleted"), on_behalf_of, f->name);
    else
      error(NILF, _("*** Archive member `%s' may be bogus; not deleted"), f->name);
    return;
  }

  struct stat st;
  if (tund_stat(f->name, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (before == UNKNOWN_MTIME || stat_stamp(&st) == before)
    return;

  if (in_handler && on_behalf_of != nullptr)
    signal_safe_error(fatal_texts.deleting_for, on_behalf_of, f->name);
  else if (in_handler)
    signal_safe_error(fatal_texts.deleting, f->name);
  else if (on_behalf_of != nullptr)
    error(NILF, _("*** [%s] Deleting file `%s'"), on_behalf_of, f->name);
  else
    error(NILF, _("*** Deleting file `%s'"), f->name);
  if (unlink(f->name) < 0 && errno != ENOENT) {
    if (in_handler)
      signal_safe_error(fatal_texts.perror, "unlink: ", f->name, strerrordesc_np(errno));
    else
      perror_with_name("unlink: ", f->name);
  }
}

void delete_target(file *f, const char *on_behalf_of) {
  // Only a time that was read from the disk can tell whether the file
  // changed; the reserved values are not readings.
  FILE_TIMESTAMP t = f->mtime;
  if (t != NONEXISTENT_MTIME && !(t >= ORDINARY_MTIME_MIN && t <= ORDINARY_MTIME_MAX))
    t = UNKNOWN_MTIME;
  delete_target_since(f, on_behalf_of, t);
}

void delete_child_targets(child *c) {
  if (c->targets_deleted)
    return;
  // Without recorded times no process of this job ran: nothing to undo.
  if (c->times_recorded) {
    delete_target_since(c->file, nullptr, c->start_mtime);
    size_t i = 0;
    for (dep *d = c->file->also_built; d != nullptr; d = d->next, ++i)
      delete_target_since(d->file, c->file->name, c->also_built_mtimes[i]);
  }
  c->targets_deleted = 1;
}

void fatal_error_signal(int sig) {
  if (signal_reached_spawned_child(sig))
    return;
  // The other fatal signals wait until this one's clean-up is done (and
  // are then moot): a second one, such as the SIGTERM the children of a
  // process group terminated as a whole pass back, cannot cut it short or
  // start it again.
  sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr);
  handling_fatal_signal = sig;
  signal(sig, SIG_DFL);

  if (sig == SIGTERM)
    for (child *c = children; c != nullptr; c = c->next)
      if (!c->remote)
        kill(c->pid, SIGTERM);

  if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
    for (child *c = children; c != nullptr; c = c->next)
      if (c->remote)
        remote_kill(c->pid, sig);
    // Wait for every child first: a target deleted while its recipe still
    // runs could be written again. The reaping deletes the targets of each
    // job it collects while this signal is handled.
    reap_children_for_fatal_signal(0);
    for (child *c = children; c != nullptr; c = c->next)
      delete_child_targets(c);
  } else {
    reap_children_for_fatal_signal(1);
  }

  remove_intermediates(1);
  if (commands_fatal_signal_hook != nullptr) commands_fatal_signal_hook();

  if (sig == SIGQUIT)
    _exit(1);

  // End by the signal: with its default action in force, unblocking it
  // delivers it at once.
  if (raise(sig) != 0) {
    signal_safe_error("*** %s: %s%s", "kill", strerrordesc_np(errno), fatal_texts.stop);
    _exit(2);
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

int fatal_signal_deletes_targets(void) {
  int sig = handling_fatal_signal;
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}
