// Scanning ar archives.
#pragma once

#include <ctime>

typedef long (*ar_member_func_t)(int desc, const char *mem, int truncated,
                                 long int hdrpos, long int datapos,
                                 long int size, long int date, int uid,
                                 int gid, int mode, const void *arg);

// Calls function for each member; 0 at end, -1 cannot open, -2 not an
// archive or damaged, or the callback's nonzero result.
long ar_scan(const char *archive, ar_member_func_t function, const void *arg);
int ar_name_equal(const char *name, const char *mem, int truncated);
// The date of the first member named member (compared as ar_name_equal
// does) whose date is not 0, found as ar_scan would find it, but with only
// async-signal-safe calls (for the fatal-signal handler): the date, 0 when
// there is none, -1 cannot open, -2 not an archive or damaged.
long ar_scan_member_date(const char *archive, const char *member);
// 0 ok, 1 no such member, -1 cannot open, -2 bad archive, -3 write error.
int ar_member_touch(const char *arname, const char *memname);
