// The update engine: goals, targets, modification times, library search.
#pragma once

struct timespec;

#include "file.h"

// Set while the rule files themselves are being updated.
extern int rebuilding_tundfiles;
// Set once a file was found dated in the future (warned about at exit).
extern int clock_skew_detected;
extern int considered;
extern unsigned int commands_started;

// --progress: targets started so far (N), the count of targets the run
// starts (M, grows when more are started than were counted), and whether
// the counting pass is walking the goals now.
extern unsigned int progress_started;
extern unsigned int progress_total;
extern int progress_counting;
// The counting pass: walks the goals deciding as a run that starts nothing
// would (no recipe line expanded or run, no output) and sets
// progress_total; then leaves every file it decided as it found it (times
// to be read again: recipes may change files). Nothing when --progress is
// off or under -q or -t.
void progress_count_goals(dep *goals);

// Updates every goal, in passes; -1 nothing done, 0 ok, 1 (-q) or 2 failed.
int update_goal_chain(dep *goals);
// Before the goal walk: fetches, on worker threads, the times the walk will
// ask first of the files the goals reach (dir_prefetch_times); nothing for a
// small tree, with -L, or with TUND_PREFETCH=off.
void prefetch_goal_times(const dep *goals);
int update_file(file *f, unsigned int depth);
void notice_finished_file(file *f);
void retund_file(file *f);
int touch_file(file *f);
void complain(file *f);

// The time of f (search != 0: try the search paths and libraries), stored
// in every entry of its double-colon chain.
FILE_TIMESTAMP f_mtime(file *f, int search);
// The same without search, from the time known for f's name instead of a
// stat of it (an archive member asks the system still).
FILE_TIMESTAMP f_mtime_known(file *f, const struct timespec *known);
#define file_mtime_1(f, v) ((f)->mtime == UNKNOWN_MTIME ? f_mtime((f), (v)) : (f)->mtime)
#define file_mtime(f) file_mtime_1((f), 1)
#define file_mtime_no_search(f) file_mtime_1((f), 0)
#define is_ordinary_mtime(t) ((t) >= ORDINARY_MTIME_MIN && (t) <= ORDINARY_MTIME_MAX)
FILE_TIMESTAMP name_mtime(const char *name);
// Cached path of the best -lNAME match, or null.
const char *library_search(const char *lib, FILE_TIMESTAMP *mtime_ptr);
