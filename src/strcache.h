// The string cache: interned, immutable, never-freed copies of names.
#pragma once

#include <cstddef>

// Creates the table of cached strings (once, at start-up).
void strcache_init(void);
// Returns the cached copy of str; equal text always gives the same address.
const char *strcache_add(const char *str);
// Same for the first len bytes of str; str itself is never written.
const char *strcache_add_len(const char *str, size_t len);
// 1 when str points into the used part of a cache buffer.
int strcache_iscached(const char *str);
// Raises the buffer size for new buffers; returns the size in force.
size_t strcache_setbufsize(size_t size);
// Bytes taken by the index of the buffers' free space (for tests of its
// bookkeeping).
unsigned long strcache_index_bytes(void);
// Statistics for the data-base dump, prefix before the first lines.
void strcache_print_stats(const char *prefix);
