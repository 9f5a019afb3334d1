// Open-addressing hash tables with double hashing, keyed by item records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef unsigned long (*hash_func_t)(const void *key);
typedef int (*hash_cmp_func_t)(const void *x, const void *y);
typedef void (*hash_map_func_t)(const void *item);
typedef void (*hash_map_arg_func_t)(const void *item, void *arg);
typedef int (*qsort_cmp_t)(const void *, const void *);

struct hash_table {
  void **slots;               // size entries: null, hash_deleted_item or an item
  unsigned long size;         // always a power of two
  unsigned long load_limit;   // size - size/16: item count that doubles the table
  unsigned long item_count;   // live items
  unsigned long empty_slots;  // never-used slots since the last rebuild
  unsigned long collisions;   // statistics
  unsigned long lookups;      // statistics
  unsigned int rehashes;      // statistics
  hash_func_t hash_1;         // first slot
  hash_func_t hash_2;         // probe step
  hash_cmp_func_t hash_cmp;   // 0 when keys are equal
  unsigned char *tags;        // size entries: HASH_TAG_EMPTY, HASH_TAG_DELETED
                              // or a byte taken from hash_1 of the item in
                              // the slot. A probe reads these alone until a
                              // tag matches, so most collisions are told
                              // apart without touching slots or hash_cmp.
  unsigned int *hashes;       // size entries: hash_1 of the item in each
                              // slot, for rebuilding without rehashing keys
  void **last_slot;           // the last lookup: its slot, hash and number,
  unsigned int last_hash;     // so an insertion right after it needs no
  unsigned long last_lookup;  // second hashing of the item
};

// Slot tags: never used, deleted, else an item's tag (2 to 255).
#define HASH_TAG_EMPTY 0
#define HASH_TAG_DELETED 1

// Marks a deleted slot; its value is its own address.
extern void *hash_deleted_item;
#define HASH_VACANT(item) ((item) == 0 || (void *)(item) == hash_deleted_item)

void hash_init(hash_table *ht, unsigned long size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp);
void hash_load(hash_table *ht, void *item_table, unsigned long cardinality,
               unsigned long size);
// The slot holding an item equal to key, else the vacant slot to insert in.
void **hash_find_slot(hash_table *ht, const void *key);
void *hash_find_item(hash_table *ht, const void *key);
// Returns the live item replaced, or null.
void *hash_insert(hash_table *ht, const void *item);
// Stores item in a slot from hash_find_slot; may rebuild; returns its slot.
void **hash_insert_at(hash_table *ht, const void *item, const void *slot);
void *hash_delete(hash_table *ht, const void *item);
void *hash_delete_at(hash_table *ht, const void *slot);
void hash_delete_items(hash_table *ht);
void hash_free_items(hash_table *ht);
void hash_free(hash_table *ht, int free_items);
void hash_map(hash_table *ht, hash_map_func_t map);
void hash_map_arg(hash_table *ht, hash_map_arg_func_t map, void *arg);
void hash_print_stats(hash_table *ht, FILE *out_FILE);
// Copies live items into vector (xmalloc'd when null), null-terminated,
// sorted with compare when given.
void **hash_dump(hash_table *ht, void **vector_0, qsort_cmp_t compare);
// Smallest power of two strictly greater than n.
unsigned long round_up_2(unsigned long n);

// The string hashes every keyed table uses.
unsigned long string_hash_1(const char *key);
unsigned long string_hash_2(const char *key);
unsigned long string_n_hash_1(const char *key, size_t n);
unsigned long string_n_hash_2(const char *key, size_t n);
// Compares two C strings for equality by address, then strcmp.
int string_cmp(const char *x, const char *y);

// The 64-bit XXH64 hash of len bytes at data with the given seed: fast, well
// spread and the same on every platform (the bytes are read as little-endian
// words); no defence against chosen collisions.
uint64_t hash_xxh64(const void *data, size_t len, uint64_t seed);
