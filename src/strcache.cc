// The string cache: names packed back to back in large buffers, one hash
// probe per add, equality by address.
#include "strcache.h"

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hash.h"
#include "misc.h"

namespace {

struct strcache_buf {
  strcache_buf *next;
  char *end;       // first free byte
  int count;       // strings stored
  int bytesfree;   // free bytes left
  char buffer[1];  // string space (allocated to the buffer size)
};

strcache_buf *strcache = nullptr;
int bufsize = 8176;
unsigned long total_adds = 0;
hash_table strings;

strcache_buf *new_cache(void) {
  size_t size = offsetof(strcache_buf, buffer) + (size_t)bufsize;
  strcache_buf *b = static_cast<strcache_buf *>(xmalloc(size));
  b->end = b->buffer;
  b->count = 0;
  b->bytesfree = bufsize;
  b->next = strcache;
  strcache = b;
  return b;
}

const char *add_string(const char *str, int len) {
  if (len >= bufsize) bufsize = len * 2;
  strcache_buf *best = nullptr;
  for (strcache_buf *sp = strcache; sp != nullptr; sp = sp->next)
    if (sp->bytesfree > len && (best == nullptr || sp->bytesfree < best->bytesfree))
      best = sp;
  if (best == nullptr) best = new_cache();
  char *res = best->end;
  memcpy(res, str, (size_t)len);
  res[len] = '\0';
  best->end += len + 1;
  best->bytesfree -= len + 1;
  best->count++;
  return res;
}

unsigned long str_hash_1(const void *key) { return string_hash_1(static_cast<const char *>(key)); }
unsigned long str_hash_2(const void *key) { return string_hash_2(static_cast<const char *>(key)); }
int str_hash_cmp(const void *x, const void *y) {
  return string_cmp(static_cast<const char *>(x), static_cast<const char *>(y));
}

const char *add_hash(const char *str, int len) {
  void **slot = hash_find_slot(&strings, str);
  total_adds++;
  if (!HASH_VACANT(*slot)) return static_cast<const char *>(*slot);
  const char *copy = add_string(str, len);
  hash_insert_at(&strings, copy, slot);
  return copy;
}

}  // namespace

void strcache_init(void) { hash_init(&strings, 8000, str_hash_1, str_hash_2, str_hash_cmp); }

const char *strcache_add(const char *str) { return add_hash(str, (int)strlen(str)); }

const char *strcache_add_len(const char *str, unsigned int len) {
  if (str[len] != '\0') {
    char stackbuf[256];
    char *key = len < sizeof stackbuf ? stackbuf : static_cast<char *>(xmalloc(len + 1));
    memcpy(key, str, len);
    key[len] = '\0';
    const char *r = add_hash(key, (int)len);
    if (key != stackbuf) free(key);
    return r;
  }
  return add_hash(str, (int)len);
}

int strcache_iscached(const char *str) {
  for (strcache_buf *sp = strcache; sp != nullptr; sp = sp->next)
    if (str >= sp->buffer && str < sp->end) return 1;
  return 0;
}

int strcache_setbufsize(int size) {
  if (size > bufsize) bufsize = size;
  return bufsize;
}

void strcache_print_stats(const char *prefix) {
  int numbuffs = 0, numstrs = 0;
  int totsize = 0, avgsize = 0, maxsize = 0, minsize = bufsize;
  int totfree = 0, avgfree = 0, maxfree = 0, minfree = bufsize;
  int lastused = 0, lastfree = 0;
  if (strcache != nullptr) {
    const strcache_buf *sp = strcache;
    lastused = (int)(sp->end - sp->buffer);
    lastfree = sp->bytesfree;
    numstrs = sp->count;
    for (sp = sp->next; sp != nullptr; sp = sp->next) {
      int bf = sp->bytesfree;
      int sz = (int)(sp->end - sp->buffer);
      ++numbuffs;
      numstrs += sp->count;
      totsize += sz;
      maxsize = (sz > maxsize ? sz : maxsize);
      minsize = (sz < minsize ? sz : minsize);
      totfree += bf;
      maxfree = (bf > maxfree ? bf : maxfree);
      minfree = (bf < minfree ? bf : minfree);
    }
  }
  avgsize = numbuffs ? (int)(totsize / numbuffs) : 0;
  avgfree = numbuffs ? (int)(totfree / numbuffs) : 0;
  printf(_("\n%s # of strings in strcache: %d / lookups = %lu / hits = %lu\n"), prefix,
         numstrs, total_adds, (total_adds - (unsigned long)numstrs));
  printf(_("%s # of strcache buffers: %d (* %d B/buffer = %d B)\n"), prefix, (numbuffs + 1),
         bufsize, ((numbuffs + 1) * bufsize));
  printf(_("%s strcache used: total = %d (%d) / max = %d / min = %d / avg = %d\n"), prefix,
         totsize, lastused, maxsize, minsize, avgsize);
  printf(_("%s strcache free: total = %d (%d) / max = %d / min = %d / avg = %d\n"), prefix,
         totfree, lastfree, maxfree, minfree, avgfree);
  fputs(_("\n# strcache hash-table stats:\n# "), stdout);
  hash_print_stats(&strings, stdout);
}
