// Archive members as targets: lib.a(member).
#pragma once

#include <ctime>

#include "file.h"

struct nameseq;

// The update engine's f_mtime (retund.h), which finds an archive's time
// before its members are looked at; connect_modules sets it at start.
extern FILE_TIMESTAMP (*ar_f_mtime_hook)(file *f, int search);

int ar_name(const char *name);
// *arname_p = heap copy of the archive name; *memname_p points into it.
void ar_parse_name(const char *name, char **arname_p, char **memname_p);
time_t ar_member_date(const char *name);
// ar_member_date with only async-signal-safe calls, for the fatal-signal
// handler (it does not enter the archive's record or learn its time).
time_t ar_member_date_signal_safe(const char *name);
int ar_touch(const char *name);
nameseq *ar_glob(const char *arname, const char *member_pattern, unsigned int size);
