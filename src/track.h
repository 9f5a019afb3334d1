// Recipe tracking: a tracked target whose recipe, fully expanded, differs
// from the one that last built it is out of date. The hash of each recipe
// that succeeded is appended to the log .tund_log in the working directory.
#pragma once

#include <cstddef>
#include <cstdint>

struct file;

// Set by track_setup when any target is tracked; every hook below is a
// no-op while it is 0.
extern int track_enabled;

// The log, in the working directory of the invocation; a corrupt one is
// moved aside under the second name.
#define TRACK_LOG_NAME ".tund_log"
#define TRACK_LOG_BAD_NAME ".tund_log.bad"
// The log's first line: its format and version.
#define TRACK_LOG_HEADER "# tund recipe log 1\n"

// After the rules are installed: puts --track-recipes and .TRACK_RECIPES in
// force (no prerequisites: every target; else the targets named and those
// whose recipe comes from a pattern rule with a target pattern named) and,
// when anything is tracked, reads the log: a corrupt one is reported once,
// read as empty and, unless -n, -q or -t is given, moved aside.
void track_setup(void);
// Whether f's recipe is tracked: it has one, is no double-colon entry, and
// is selected as above.
int track_p(const file *f);
// 1 when f is tracked, the log has a record of it, and its recipe expanded
// now hashes otherwise ("its recipe changed"); 0 otherwise, also for a
// target with no record.
int recipe_changed_p(file *f);
// Before f's recipe starts (f's variables set up): remembers the hash to
// record, unless -n, -q or -t is given.
void track_recipe_started(file *f);
// When f's recipe has ended: appends f's record to the log when it was
// remembered and the recipe succeeded.
void track_recipe_finished(file *f);
// At the end of a run that appended records: rewrites the log without its
// stale records when they are more than half of it.
void track_finish(void);

// Pieces, for the tests.
// The hash of f's recipe, each line expanded for f as its job would run it
// and ended by a newline, with $? standing for every prerequisite ($^): the
// prerequisites newer than the target change from run to run while the
// recipe does not.
uint64_t track_recipe_hash(file *f);
// One record of a log, as parsed: the name points into the log text.
typedef void (*track_record_fn)(const char *name, size_t len, uint64_t hash, void *arg);
// Calls fn on each record of the log text, in order; 1 when the text is a
// whole log of this version (empty text included), else 0 with *bad_line
// the number of the first bad line (a torn last line counts as bad).
int track_parse_log(const char *text, size_t len, track_record_fn fn, void *arg,
                    unsigned long *bad_line);
// The record line of name and hash (heap string, newline included).
char *track_format_record(const char *name, uint64_t hash);
// Whether a log of total records, live of them the last of their name,
// is to be compacted: more than half of them are stale.
int track_stale_p(unsigned long total, unsigned long live);
// The compacted form of a whole log text: the header, then the last record
// of each name, in the order the names first appear (heap string; *lenp its
// length).
char *track_compact_text(const char *text, size_t len, size_t *lenp);
// Forgets the records read and the hashes remembered (for the tests).
void track_reset(void);
