// Open-addressing hash tables: power-of-two sizes, double hashing with an
// odd step, deleted markers, rebuild when few empty slots remain.
#include "hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc.h"

void *hash_deleted_item = &hash_deleted_item;

static void hash_rehash(hash_table *ht);

unsigned long round_up_2(unsigned long n) {
  n |= (n >> 1);
  n |= (n >> 2);
  n |= (n >> 4);
  n |= (n >> 8);
  n |= (n >> 16);
  if (sizeof(n) > 4) n |= (n >> 32);
  return n + 1;
}

// Reports a table that cannot be allocated, then ends the run as any
// exhausted memory does: through fatal and the orderly exit, status 2.
[[noreturn]] static void hash_alloc_failed(unsigned long bytes) {
  fprintf(stderr, _("can't allocate %lu bytes for hash table: memory exhausted"), bytes);
  fputc('\n', stderr);
  fatal(NILF, "%s", _("virtual memory exhausted"));
}

static void **hash_alloc_slots(unsigned long size) {
  void **v = static_cast<void **>(calloc(size, sizeof(void *)));
  if (v == nullptr) hash_alloc_failed(size * (unsigned long)sizeof(void *));
  return v;
}

// The slot hashes beside the slots; their values matter only where a slot
// holds an item, so they need no clearing.
static unsigned int *hash_alloc_hashes(unsigned long size) {
  unsigned int *h = static_cast<unsigned int *>(malloc(size * sizeof(unsigned int)));
  if (h == nullptr) hash_alloc_failed(size * (unsigned long)sizeof(void *));
  return h;
}

// The slot tags beside the slots, all HASH_TAG_EMPTY.
static unsigned char *hash_alloc_tags(unsigned long size) {
  unsigned char *t = static_cast<unsigned char *>(calloc(size, 1));
  if (t == nullptr) hash_alloc_failed(size * (unsigned long)sizeof(void *));
  return t;
}

// The tag of an item whose hash_1 is full: its bits mixed, so tags differ
// where hashes differ only in the bits that choose the slot.
static inline unsigned char hash_tag(unsigned int full) {
  unsigned int t = (full * 0x9E3779B1u) >> 24;
  return (unsigned char)(t < 2 ? t + 2 : t);
}

void hash_init(hash_table *ht, unsigned long size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp) {
  ht->size = round_up_2(size);
  ht->slots = hash_alloc_slots(ht->size);
  ht->tags = hash_alloc_tags(ht->size);
  ht->hashes = hash_alloc_hashes(ht->size);
  ht->last_slot = nullptr;
  ht->last_hash = 0;
  ht->last_lookup = 0;
  ht->empty_slots = ht->size;
  ht->load_limit = ht->size - ht->size / 16;
  ht->item_count = 0;
  ht->collisions = 0;
  ht->lookups = 0;
  ht->rehashes = 0;
  ht->hash_1 = hash_1;
  ht->hash_2 = hash_2;
  ht->hash_cmp = hash_cmp;
}

void hash_load(hash_table *ht, void *item_table, unsigned long cardinality,
               unsigned long size) {
  char *items = static_cast<char *>(item_table);
  while (cardinality--) {
    hash_insert(ht, items);
    items += size;
  }
}

// The lookup of key, whose hash_1 is full.
static void **find_slot_hashed(hash_table *ht, const void *key, const unsigned int full) {
  void **deleted_slot = nullptr;
  unsigned int hash_2 = 0;
  unsigned int hash_1 = full;
  const unsigned char tag = hash_tag(full);
  const unsigned char *tags = ht->tags;
  ht->lookups++;
  for (;;) {
    hash_1 &= (ht->size - 1);
    const unsigned char t = tags[hash_1];
    if (t == HASH_TAG_EMPTY) return deleted_slot ? deleted_slot : &ht->slots[hash_1];
    if (t == HASH_TAG_DELETED) {
      if (deleted_slot == nullptr) deleted_slot = &ht->slots[hash_1];
    } else {
      // Equal keys have equal tags: a different tag is a collision without
      // reading the slot.
      if (t == tag) {
        void **slot = &ht->slots[hash_1];
        if (key == *slot || (*ht->hash_cmp)(key, *slot) == 0) return slot;
      }
      ht->collisions++;
    }
    if (!hash_2) hash_2 = (unsigned int)(*ht->hash_2)(key) | 1;
    hash_1 += hash_2;
  }
}

void **hash_find_slot(hash_table *ht, const void *key) {
  const unsigned int full = (unsigned int)(*ht->hash_1)(key);
  void **slot = find_slot_hashed(ht, key, full);
  ht->last_slot = slot;
  ht->last_hash = full;
  ht->last_lookup = ht->lookups;
  return slot;
}

void *hash_find_item(hash_table *ht, const void *key) {
  // A table that never held an item: the probe would stop at its first slot,
  // counted as one lookup without collisions. Scope chains ask many of these.
  if (ht->item_count == 0 && ht->empty_slots == ht->size) {
    ht->lookups++;
    return nullptr;
  }
  void **slot = hash_find_slot(ht, key);
  return HASH_VACANT(*slot) ? nullptr : *slot;
}

void *hash_insert(hash_table *ht, const void *item) {
  void **slot = hash_find_slot(ht, item);
  const void *old_item = *slot;
  hash_insert_at(ht, item, slot);
  return HASH_VACANT(old_item) ? nullptr : const_cast<void *>(old_item);
}

void **hash_insert_at(hash_table *ht, const void *item, const void *slot) {
  void **s = const_cast<void **>(static_cast<void *const *>(slot));
  const void *old_item = *s;
  if (HASH_VACANT(old_item)) {
    ht->item_count++;
    if (old_item == nullptr) ht->empty_slots--;
  }
  *s = const_cast<void *>(item);
  // The slot comes from a lookup of an equal key; when that was the last
  // lookup, its hash is the item's.
  const unsigned int full = (s == ht->last_slot && ht->lookups == ht->last_lookup)
                                ? ht->last_hash
                                : (unsigned int)(*ht->hash_1)(item);
  ht->hashes[s - ht->slots] = full;
  ht->tags[s - ht->slots] = hash_tag(full);
  if (ht->empty_slots < ht->size - ht->load_limit) {
    hash_rehash(ht);
    return hash_find_slot(ht, item);
  }
  return s;
}

void *hash_delete_at(hash_table *ht, const void *slot) {
  void **s = const_cast<void **>(static_cast<void *const *>(slot));
  void *item = *s;
  if (!HASH_VACANT(item)) {
    *s = hash_deleted_item;
    ht->tags[s - ht->slots] = HASH_TAG_DELETED;
    ht->item_count--;
    return item;
  }
  return nullptr;
}

void *hash_delete(hash_table *ht, const void *item) {
  void **slot = hash_find_slot(ht, item);
  return hash_delete_at(ht, slot);
}

void hash_free_items(hash_table *ht) {
  void **vec = ht->slots;
  void **end = &vec[ht->size];
  for (; vec < end; vec++) {
    void *item = *vec;
    if (!HASH_VACANT(item)) free(item);
    *vec = nullptr;
  }
  memset(ht->tags, HASH_TAG_EMPTY, ht->size);
  ht->item_count = 0;
  ht->empty_slots = ht->size;
}

void hash_delete_items(hash_table *ht) {
  void **vec = ht->slots;
  void **end = &vec[ht->size];
  for (; vec < end; vec++) *vec = nullptr;
  memset(ht->tags, HASH_TAG_EMPTY, ht->size);
  ht->item_count = 0;
  ht->collisions = 0;
  ht->lookups = 0;
  ht->rehashes = 0;
  ht->empty_slots = ht->size;
  ht->last_slot = nullptr;
}

void hash_free(hash_table *ht, int free_items) {
  if (free_items) {
    hash_free_items(ht);
  } else {
    ht->item_count = 0;
    ht->empty_slots = ht->size;
  }
  free(ht->slots);
  ht->slots = nullptr;
  free(ht->tags);
  ht->tags = nullptr;
  free(ht->hashes);
  ht->hashes = nullptr;
  ht->load_limit = 0;
}

void hash_map(hash_table *ht, hash_map_func_t map) {
  void **slot = ht->slots;
  void **end = &ht->slots[ht->size];
  for (; slot < end; slot++)
    if (!HASH_VACANT(*slot)) (*map)(*slot);
}

void hash_map_arg(hash_table *ht, hash_map_arg_func_t map, void *arg) {
  void **slot = ht->slots;
  void **end = &ht->slots[ht->size];
  for (; slot < end; slot++)
    if (!HASH_VACANT(*slot)) (*map)(*slot, arg);
}

static void hash_rehash(hash_table *ht) {
  unsigned long old_size = ht->size;
  void **old_vec = ht->slots;
  if (ht->item_count >= ht->load_limit) {
    ht->size *= 2;
    ht->load_limit = ht->size - ht->size / 16;
  }
  ht->rehashes++;
  unsigned int *old_hashes = ht->hashes;
  free(ht->tags);
  ht->slots = hash_alloc_slots(ht->size);
  ht->tags = hash_alloc_tags(ht->size);
  ht->hashes = hash_alloc_hashes(ht->size);
  for (void **ovp = old_vec; ovp < &old_vec[old_size]; ovp++) {
    if (!HASH_VACANT(*ovp)) {
      unsigned int h = old_hashes[ovp - old_vec];
      void **slot = find_slot_hashed(ht, *ovp, h);
      *slot = *ovp;
      ht->hashes[slot - ht->slots] = h;
      ht->tags[slot - ht->slots] = hash_tag(h);
    }
  }
  ht->empty_slots = ht->size - ht->item_count;
  ht->last_slot = nullptr;
  free(old_vec);
  free(old_hashes);
}

void hash_print_stats(hash_table *ht, FILE *out_FILE) {
  fprintf(out_FILE, _("Load=%ld/%ld=%.0f%%, "), (long)ht->item_count, (long)ht->size,
          100.0 * (double)ht->item_count / (double)ht->size);
  fprintf(out_FILE, _("Rehash=%d, "), (int)ht->rehashes);
  fprintf(out_FILE, _("Collisions=%ld/%ld=%.0f%%"), (long)ht->collisions, (long)ht->lookups,
          (ht->lookups ? (100.0 * (double)ht->collisions / (double)ht->lookups) : 0));
}

void **hash_dump(hash_table *ht, void **vector_0, qsort_cmp_t compare) {
  if (vector_0 == nullptr)
    vector_0 = static_cast<void **>(xmalloc(sizeof(void *) * (ht->item_count + 1)));
  void **vector = vector_0;
  void **slot = ht->slots;
  void **end = &ht->slots[ht->size];
  for (; slot < end; slot++)
    if (!HASH_VACANT(*slot)) *vector++ = *slot;
  *vector = nullptr;
  if (compare) qsort(vector_0, ht->item_count, sizeof(void *), compare);
  return vector_0;
}

// The plain string hashes: each byte shifted by the low bits of the next.
unsigned long string_hash_1(const char *key) {
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
  unsigned int h = 0;
  while (*k) {
    h += (unsigned int)k[0] << (k[1] & 0xf);
    k++;
  }
  return h;
}

unsigned long string_hash_2(const char *key) {
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
  unsigned int h = 0;
  while (*k) {
    h += (unsigned int)k[0] << (k[1] & 0x7);
    k++;
  }
  return h;
}

// Length-limited forms: the same values as the plain hashes of the first n
// bytes; for n == 0, the byte at the key.
static unsigned long string_n_hash(const char *key, size_t n, unsigned int mask) {
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
  if (n == 0) return k[0];
  unsigned int h = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned int next = (i + 1 < n) ? k[i + 1] : 0;
    h += (unsigned int)k[i] << (next & mask);
  }
  return h;
}

unsigned long string_n_hash_1(const char *key, size_t n) { return string_n_hash(key, n, 0xf); }
unsigned long string_n_hash_2(const char *key, size_t n) { return string_n_hash(key, n, 0x7); }

int string_cmp(const char *x, const char *y) { return x == y ? 0 : strcmp(x, y); }

// XXH64: four lanes of 8-byte rounds over 32-byte stripes, merged, then the
// tail in 8-, 4- and 1-byte steps and a final avalanche.
namespace {

constexpr uint64_t xxh_prime_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t xxh_prime_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t xxh_prime_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t xxh_prime_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t xxh_prime_5 = 0x27D4EB2F165667C5ULL;

inline uint64_t xxh_rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian words at any alignment.
inline uint64_t xxh_read64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint64_t xxh_read32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline uint64_t xxh_round(uint64_t acc, uint64_t input) {
  acc += input * xxh_prime_2;
  acc = xxh_rotl(acc, 31);
  return acc * xxh_prime_1;
}

inline uint64_t xxh_merge(uint64_t acc, uint64_t lane) {
  acc ^= xxh_round(0, lane);
  return acc * xxh_prime_1 + xxh_prime_4;
}

}  // namespace

uint64_t hash_xxh64(const void *data, size_t len, uint64_t seed) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  const unsigned char *end = p + len;
  uint64_t h;

  if (len >= 32) {
    uint64_t v1 = seed + xxh_prime_1 + xxh_prime_2;
    uint64_t v2 = seed + xxh_prime_2;
    uint64_t v3 = seed;
    uint64_t v4 = seed - xxh_prime_1;
    const unsigned char *limit = end - 32;
    do {
      v1 = xxh_round(v1, xxh_read64(p));
      v2 = xxh_round(v2, xxh_read64(p + 8));
      v3 = xxh_round(v3, xxh_read64(p + 16));
      v4 = xxh_round(v4, xxh_read64(p + 24));
      p += 32;
    } while (p <= limit);
    h = xxh_rotl(v1, 1) + xxh_rotl(v2, 7) + xxh_rotl(v3, 12) + xxh_rotl(v4, 18);
    h = xxh_merge(h, v1);
    h = xxh_merge(h, v2);
    h = xxh_merge(h, v3);
    h = xxh_merge(h, v4);
  } else {
    h = seed + xxh_prime_5;
  }
  h += (uint64_t)len;

  for (; p + 8 <= end; p += 8) {
    h ^= xxh_round(0, xxh_read64(p));
    h = xxh_rotl(h, 27) * xxh_prime_1 + xxh_prime_4;
  }
  if (p + 4 <= end) {
    h ^= xxh_read32(p) * xxh_prime_1;
    h = xxh_rotl(h, 23) * xxh_prime_2 + xxh_prime_3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= (uint64_t)*p * xxh_prime_5;
    h = xxh_rotl(h, 11) * xxh_prime_1;
  }

  h ^= h >> 33;
  h *= xxh_prime_2;
  h ^= h >> 29;
  h *= xxh_prime_3;
  h ^= h >> 32;
  return h;
}
