#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Hash = TundTest;

unsigned long h1(const void *k) { return string_hash_1(static_cast<const char *>(k)); }
unsigned long h2(const void *k) { return string_hash_2(static_cast<const char *>(k)); }
int cmp(const void *x, const void *y) {
  return string_cmp(static_cast<const char *>(x), static_cast<const char *>(y));
}
// A hash that sends everything to one slot, to force probing.
unsigned long zero(const void *) { return 0; }

TEST_F(Hash, RoundUp) {
  EXPECT_EQ(round_up_2(1000), 1024u);
  EXPECT_EQ(round_up_2(512), 1024u);
  EXPECT_EQ(round_up_2(0), 1u);
  EXPECT_EQ(round_up_2(8000), 8192u);
}

TEST_F(Hash, StringHashes) {
  EXPECT_EQ(string_hash_1(""), 0u);
  // 'a' shifted by ('b' & 15) = 2, plus 'b' unshifted.
  EXPECT_EQ(string_hash_1("ab"), (unsigned long)(('a' << ('b' & 15)) + 'b'));
  EXPECT_EQ(string_hash_2("ab"), (unsigned long)(('a' << ('b' & 7)) + 'b'));
  // The length-limited form equals the plain hash of the prefix.
  EXPECT_EQ(string_n_hash_1("abcdef", 3), string_hash_1("abc"));
  EXPECT_EQ(string_n_hash_2("abcdef", 3), string_hash_2("abc"));
  EXPECT_EQ(string_n_hash_1("xyz", 0), (unsigned long)'x');
}

TEST_F(Hash, InsertFindDeleteAndGrow) {
  hash_table ht;
  hash_init(&ht, 16, h1, h2, cmp);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; i++) keys.push_back("k" + std::to_string(i));
  for (auto &k : keys) EXPECT_EQ(hash_insert(&ht, k.c_str()), nullptr);
  EXPECT_EQ(ht.item_count, 1000u);
  EXPECT_GE(ht.size, 1024u);
  EXPECT_GT(ht.rehashes, 0u);
  std::string probe = "k500";
  EXPECT_EQ(hash_find_item(&ht, probe.c_str()), keys[500].c_str());
  EXPECT_EQ(hash_delete(&ht, probe.c_str()), keys[500].c_str());
  EXPECT_EQ(hash_find_item(&ht, probe.c_str()), nullptr);
  EXPECT_EQ(ht.item_count, 999u);
  // Re-inserting reuses the deleted slot.
  EXPECT_EQ(hash_insert(&ht, keys[500].c_str()), nullptr);
  // An equal key replaces and returns the old item.
  EXPECT_EQ(hash_insert(&ht, probe.c_str()), keys[500].c_str());
  void **v = hash_dump(&ht, nullptr, nullptr);
  size_t n = 0;
  while (v[n]) n++;
  EXPECT_EQ(n, 1000u);
  free(v);
  hash_free(&ht, 0);
  EXPECT_EQ(ht.slots, nullptr);
}

TEST_F(Hash, CollisionsCountedWithOddStep) {
  hash_table ht;
  hash_init(&ht, 64, zero, zero, cmp);
  const char *a = "a", *b = "b", *c = "c";
  hash_insert(&ht, a);
  hash_insert(&ht, b);
  hash_insert(&ht, c);
  EXPECT_EQ(hash_find_item(&ht, "c"), c);
  EXPECT_GT(ht.collisions, 0u);
  hash_free(&ht, 0);
}

// Keys whose hashes differ only above the bits that choose a slot all
// start at slot 0 and step by 1: every probe past an occupied slot counts
// one collision, whether the stored tag or the comparison tells the keys
// apart, and a deleted slot counts none and is reused for the next insert.
unsigned long high_bits(const void *k) { return (unsigned long)(*static_cast<const char *>(k)) << 20; }
unsigned long one(const void *) { return 1; }
int cmp_calls;
int counting_cmp(const void *x, const void *y) {
  ++cmp_calls;
  return strcmp(static_cast<const char *>(x), static_cast<const char *>(y));
}

TEST_F(Hash, CollisionCountsWithAndWithoutEqualTags) {
  for (hash_func_t first : {high_bits, zero}) {
    hash_table ht;
    hash_init(&ht, 64, first, one, counting_cmp);
    static const char *const keys[] = {"a", "b", "c", "d", "e"};
    for (const char *k : keys) hash_insert(&ht, k);
    // Insertions probed 0 + 1 + 2 + 3 + 4 occupied slots.
    EXPECT_EQ(ht.collisions, 10u);
    EXPECT_EQ(ht.lookups, 5u);
    std::string e = "e", absent = "z";
    EXPECT_EQ(hash_find_item(&ht, e.c_str()), keys[4]);
    EXPECT_EQ(hash_find_item(&ht, absent.c_str()), nullptr);
    EXPECT_EQ(ht.collisions, 10u + 4u + 5u);
    EXPECT_EQ(hash_delete(&ht, "b"), keys[1]);
    EXPECT_EQ(ht.collisions, 10u + 4u + 5u + 1u);
    EXPECT_EQ(hash_find_item(&ht, e.c_str()), keys[4]);  // passes the deleted slot
    EXPECT_EQ(ht.collisions, 10u + 4u + 5u + 1u + 3u);
    void **slot = hash_find_slot(&ht, "f");
    EXPECT_EQ(slot, &ht.slots[1]);  // the deleted slot, not the end of the run
    hash_insert_at(&ht, "f", slot);
    EXPECT_STREQ(static_cast<const char *>(hash_find_item(&ht, "f")), "f");
    EXPECT_EQ(ht.item_count, 5u);
    hash_free(&ht, 0);
  }
}

// Distinct hashes landing on one slot are told apart by their tags: the
// comparison runs for the key found, not for each key passed.
TEST_F(Hash, TagsSpareComparisons) {
  hash_table ht;
  hash_init(&ht, 1024, high_bits, one, counting_cmp);
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (const std::string &k : keys) hash_insert(&ht, k.c_str());
  cmp_calls = 0;
  std::string last = keys.back();
  EXPECT_EQ(hash_find_item(&ht, last.c_str()), keys.back().c_str());
  EXPECT_EQ(ht.lookups, keys.size() + 1);
  EXPECT_LE(cmp_calls, 4);
  hash_free(&ht, 0);
}

TEST_F(Hash, PrintStats) {
  hash_table ht;
  hash_init(&ht, 8, h1, h2, cmp);
  hash_insert(&ht, "x");
  char buf[200];
  FILE *f = fmemopen(buf, sizeof buf, "w");
  hash_print_stats(&ht, f);
  fclose(f);
  EXPECT_STREQ(buf, "Load=1/16=6%, Rehash=0, Collisions=0/1=0%");
  hash_free(&ht, 0);
}

// A slot array that cannot be allocated ends the run like any exhausted
// memory: status 2 through the orderly exit, never a bare exit 1, which
// under -q would read as "out of date".
TEST_F(Hash, SlotArrayNotAllocatedIsFatal) {
  FreshDeathTests fresh;
  // The child re-runs the binary: with a sanitizer its allocator must
  // return null for the impossible request, as malloc does.
  const char *old = getenv("ASAN_OPTIONS");
  std::string saved = old != nullptr ? old : "";
  setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0", 1);
  hash_table ht;
  // 2^57 slots of 8 bytes: more than any address space holds.
  EXPECT_EXIT(hash_init(&ht, 1UL << 56, h1, h2, cmp), testing::ExitedWithCode(2),
              "can't allocate 1152921504606846976 bytes for hash table: memory exhausted\n"
              ".*tund: \\*\\*\\* virtual memory exhausted\\.  Stop\\.");
  if (old != nullptr)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

// The published XXH64 values: short strings, and the reference sanity
// buffer (each byte the top byte of a squared 32-bit generator) with seeds 0
// and 2654435761, over every path of the function (empty, under 4 bytes,
// the 8- and 4-byte tails, and whole 32-byte stripes).
TEST_F(Hash, Xxh64KnownValues) {
  struct {
    const char *text;
    uint64_t want;
  } strings[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL},
      {"The quick brown fox jumps over the lazy dog", 0x0B242D361FDA71BCULL},
  };
  for (const auto &c : strings)
    EXPECT_EQ(hash_xxh64(c.text, strlen(c.text), 0), c.want) << '"' << c.text << '"';

  unsigned char buf[101];
  uint32_t gen = 2654435761U;
  for (unsigned char &b : buf) {
    b = (unsigned char)(gen >> 24);
    gen *= gen;
  }
  const uint64_t prime = 2654435761U;
  struct {
    size_t len;
    uint64_t seed, want;
  } sanity[] = {
      {0, prime, 0xAC75FDA2929B17EFULL},  {1, 0, 0x4FCE394CC88952D8ULL},
      {1, prime, 0x739840CB819FA723ULL},  {14, 0, 0xCFFA8DB881BC3A3DULL},
      {14, prime, 0x5B9611585EFCC9CBULL}, {101, 0, 0x0EAB543384F878ADULL},
      {101, prime, 0xCAA65939306F1E21ULL},
  };
  for (const auto &c : sanity)
    EXPECT_EQ(hash_xxh64(buf, c.len, c.seed), c.want) << c.len << " bytes, seed " << c.seed;
}

// The value depends on the bytes only, not on where they lie in memory.
TEST_F(Hash, Xxh64IgnoresAlignment) {
  const char text[] = "0123456789abcdef0123456789abcdef0123456789";
  std::vector<char> buf(sizeof text + 8);
  uint64_t want = hash_xxh64(text, sizeof text - 1, 7);
  for (size_t off = 0; off < 8; ++off) {
    memcpy(buf.data() + off, text, sizeof text - 1);
    EXPECT_EQ(hash_xxh64(buf.data() + off, sizeof text - 1, 7), want) << off;
  }
}

}  // namespace
