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
// 0 ok, 1 no such member, -1 cannot open, -2 bad archive, -3 write error.
int ar_member_touch(const char *arname, const char *memname);
