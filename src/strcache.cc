// The string cache: names packed back to back in large buffers, one hash
// probe per add, equality by address.
#include "strcache.h"

#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hash.h"
#include "misc.h"

namespace {

struct strcache_buf {
  strcache_buf *next;   // next older buffer
  char *end;            // first free byte
  size_t count;         // strings stored
  size_t bytesfree;     // free bytes left
  unsigned long seq;    // creation number: higher is newer
  strcache_buf *fnext;  // other buffers with the same bytesfree, newer first
  strcache_buf *fprev;
  char buffer[1];       // string space (allocated to the buffer size)
};

strcache_buf *strcache = nullptr;
size_t bufsize = 8176;
unsigned long total_adds = 0;
unsigned long buffers_made = 0;
hash_table strings;

// The best-fit choice (smallest bytesfree above the length, the newer buffer
// on a tie) is found through an index of the buffers by bytesfree: one list
// per value, newest first, and a bitmap of the values that have a buffer.
// This gives the same buffer as scanning the whole chain, without the scan.
// A second bitmap, one bit per word of free_bits that is not zero, keeps
// the search short when the only buffers with room are far above len.
// The per-value index covers values below free_limit, which grows with
// bufsize up to free_cap only: sized by the longest string it would cost
// many times that string. Buffers with more room (there are few: only a
// string longer than every free space makes one) wait in large_free, a list
// sorted by bytesfree, newest first on a tie.
constexpr size_t free_cap = 1 << 16;
strcache_buf **free_lists = nullptr;
uint64_t *free_bits = nullptr;
uint64_t *free_words = nullptr;
size_t free_limit = 0;  // values 0 .. free_limit - 1 are indexed
strcache_buf *large_free = nullptr;

void dense_insert(strcache_buf *b) {
  size_t v = b->bytesfree;
  strcache_buf *prev = nullptr, *cur = free_lists[v];
  while (cur != nullptr && cur->seq > b->seq) {
    prev = cur;
    cur = cur->fnext;
  }
  b->fprev = prev;
  b->fnext = cur;
  if (cur != nullptr) cur->fprev = b;
  if (prev != nullptr)
    prev->fnext = b;
  else
    free_lists[v] = b;
  free_bits[v / 64] |= UINT64_C(1) << (v % 64);
  free_words[v / 4096] |= UINT64_C(1) << (v / 64 % 64);
}

void free_index_grow(size_t need) {
  if (need > free_cap) need = free_cap;
  if (need <= free_limit) return;
  size_t limit = free_limit ? free_limit : 8192;
  while (limit < need) limit *= 2;
  limit = (limit + 63) & ~(size_t)63;
  free_lists = static_cast<strcache_buf **>(xrealloc(free_lists, limit * sizeof *free_lists));
  free_bits = static_cast<uint64_t *>(xrealloc(free_bits, limit / 64 * sizeof *free_bits));
  size_t old_nwords = (free_limit / 64 + 63) / 64;
  size_t nwords = (limit / 64 + 63) / 64;
  free_words = static_cast<uint64_t *>(xrealloc(free_words, nwords * sizeof *free_words));
  for (size_t i = free_limit; i < limit; i++) free_lists[i] = nullptr;
  for (size_t i = free_limit / 64; i < limit / 64; i++) free_bits[i] = 0;
  for (size_t i = old_nwords; i < nwords; i++) free_words[i] = 0;
  free_limit = limit;
  // The large buffers whose room the index now covers move into it.
  while (large_free != nullptr && large_free->bytesfree < free_limit) {
    strcache_buf *b = large_free;
    large_free = b->fnext;
    if (large_free != nullptr) large_free->fprev = nullptr;
    dense_insert(b);
  }
}

void free_index_remove(strcache_buf *b) {
  size_t v = b->bytesfree;
  if (b->fprev != nullptr)
    b->fprev->fnext = b->fnext;
  else if (v >= free_limit)
    large_free = b->fnext;
  else
    free_lists[v] = b->fnext;
  if (b->fnext != nullptr) b->fnext->fprev = b->fprev;
  if (v < free_limit && free_lists[v] == nullptr) {
    free_bits[v / 64] &= ~(UINT64_C(1) << (v % 64));
    if (free_bits[v / 64] == 0) free_words[v / 4096] &= ~(UINT64_C(1) << (v / 64 % 64));
  }
}

void free_index_insert(strcache_buf *b) {
  size_t v = b->bytesfree;
  if (v < free_limit) {
    dense_insert(b);
    return;
  }
  strcache_buf *prev = nullptr, *cur = large_free;
  while (cur != nullptr && (cur->bytesfree < v || (cur->bytesfree == v && cur->seq > b->seq))) {
    prev = cur;
    cur = cur->fnext;
  }
  b->fprev = prev;
  b->fnext = cur;
  if (cur != nullptr) cur->fprev = b;
  if (prev != nullptr)
    prev->fnext = b;
  else
    large_free = b;
}

// The indexed buffer with the smallest bytesfree greater than len, newest
// on a tie; null when no indexed buffer has that much room.
strcache_buf *dense_best(size_t len) {
  size_t v = len + 1;
  if (v >= free_limit) return nullptr;
  size_t w = v / 64;
  uint64_t word = free_bits[w] & (~UINT64_C(0) << (v % 64));
  if (word != 0) return free_lists[w * 64 + __builtin_ctzll(word)];
  // The next non-empty word of free_bits after w, through free_words.
  size_t nbits = free_limit / 64;
  size_t s = (w + 1) / 64;
  size_t nwords = (nbits + 63) / 64;
  if (w + 1 >= nbits) return nullptr;
  uint64_t sw = free_words[s] & (~UINT64_C(0) << ((w + 1) % 64));
  for (;;) {
    if (sw != 0) {
      w = s * 64 + __builtin_ctzll(sw);
      return free_lists[w * 64 + __builtin_ctzll(free_bits[w])];
    }
    if (++s >= nwords) return nullptr;
    sw = free_words[s];
  }
}

// The buffer with the smallest bytesfree greater than len, newest on a tie.
// Every large buffer has more room than any indexed one.
strcache_buf *free_index_best(size_t len) {
  strcache_buf *b = dense_best(len);
  if (b != nullptr) return b;
  b = large_free;
  while (b != nullptr && b->bytesfree <= len) b = b->fnext;
  return b;
}

strcache_buf *new_cache(void) {
  size_t size = xsize_add(offsetof(strcache_buf, buffer), bufsize);
  strcache_buf *b = static_cast<strcache_buf *>(xmalloc(size));
  b->end = b->buffer;
  b->count = 0;
  b->bytesfree = bufsize;
  b->seq = ++buffers_made;
  b->next = strcache;
  strcache = b;
  free_index_grow(xsize_add(bufsize, 1));
  free_index_insert(b);
  return b;
}

const char *add_string(const char *str, size_t len) {
  if (len >= bufsize) bufsize = xsize_mul(len, 2);
  strcache_buf *best = free_index_best(len);
  if (best == nullptr) best = new_cache();
  free_index_remove(best);
  char *res = best->end;
  memcpy(res, str, len);
  res[len] = '\0';
  best->end += len + 1;
  best->bytesfree -= len + 1;
  best->count++;
  free_index_insert(best);
  return res;
}

unsigned long str_hash_1(const void *key) { return string_hash_1(static_cast<const char *>(key)); }
unsigned long str_hash_2(const void *key) { return string_hash_2(static_cast<const char *>(key)); }
int str_hash_cmp(const void *x, const void *y) {
  return string_cmp(static_cast<const char *>(x), static_cast<const char *>(y));
}

const char *add_hash(const char *str, size_t len) {
  void **slot = hash_find_slot(&strings, str);
  total_adds++;
  if (!HASH_VACANT(*slot)) return static_cast<const char *>(*slot);
  const char *copy = add_string(str, len);
  hash_insert_at(&strings, copy, slot);
  return copy;
}

}  // namespace

// Idempotent, so test fixtures may call it more than once.
void strcache_init(void) {
  if (strings.slots == nullptr) hash_init(&strings, 8000, str_hash_1, str_hash_2, str_hash_cmp);
}

const char *strcache_add(const char *str) { return add_hash(str, strlen(str)); }

const char *strcache_add_len(const char *str, size_t len) {
  if (str[len] != '\0') {
    char stackbuf[256];
    char *key = len < sizeof stackbuf ? stackbuf : static_cast<char *>(xmalloc(xsize_add(len, 1)));
    memcpy(key, str, len);
    key[len] = '\0';
    const char *r = add_hash(key, len);
    if (key != stackbuf) free(key);
    return r;
  }
  return add_hash(str, len);
}

int strcache_iscached(const char *str) {
  for (strcache_buf *sp = strcache; sp != nullptr; sp = sp->next)
    if (str >= sp->buffer && str < sp->end) return 1;
  return 0;
}

size_t strcache_setbufsize(size_t size) {
  if (size > bufsize) bufsize = size;
  return bufsize;
}

unsigned long strcache_index_bytes(void) {
  unsigned long nbits = free_limit / 64;
  return free_limit * sizeof *free_lists + nbits * sizeof *free_bits +
         (nbits + 63) / 64 * sizeof *free_words;
}

void strcache_print_stats(const char *prefix) {
  size_t numbuffs = 0, numstrs = 0;
  size_t totsize = 0, avgsize = 0, maxsize = 0, minsize = bufsize;
  size_t totfree = 0, avgfree = 0, maxfree = 0, minfree = bufsize;
  size_t lastused = 0, lastfree = 0;
  if (strcache != nullptr) {
    const strcache_buf *sp = strcache;
    lastused = (size_t)(sp->end - sp->buffer);
    lastfree = sp->bytesfree;
    numstrs = sp->count;
    for (sp = sp->next; sp != nullptr; sp = sp->next) {
      size_t bf = sp->bytesfree;
      size_t sz = (size_t)(sp->end - sp->buffer);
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
  avgsize = numbuffs ? totsize / numbuffs : 0;
  avgfree = numbuffs ? totfree / numbuffs : 0;
  printf(_("\n%s # of strings in strcache: %zu / lookups = %lu / hits = %lu\n"), prefix,
         numstrs, total_adds, (total_adds - (unsigned long)numstrs));
  printf(_("%s # of strcache buffers: %zu (* %zu B/buffer = %zu B)\n"), prefix, (numbuffs + 1),
         bufsize, ((numbuffs + 1) * bufsize));
  printf(_("%s strcache used: total = %zu (%zu) / max = %zu / min = %zu / avg = %zu\n"), prefix,
         totsize, lastused, maxsize, minsize, avgsize);
  printf(_("%s strcache free: total = %zu (%zu) / max = %zu / min = %zu / avg = %zu\n"), prefix,
         totfree, lastfree, maxfree, minfree, avgfree);
  fputs(_("\n# strcache hash-table stats:\n# "), stdout);
  hash_print_stats(&strings, stdout);
}
