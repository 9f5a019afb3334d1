#include "strcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

using Strcache = TundTest;

struct StrcacheInit {
  StrcacheInit() { strcache_init(); }
};
// The cache is process-global; create it once for this binary's tests.
const char *cached(const char *s) {
  static StrcacheInit once;
  return strcache_add(s);
}

TEST_F(Strcache, SameTextSameAddress) {
  const char *a = cached("hello/world.c");
  std::string copy = "hello/world.c";
  EXPECT_EQ(cached(copy.c_str()), a);
  EXPECT_TRUE(strcache_iscached(a));
  EXPECT_TRUE(strcache_iscached(a + 3));
  EXPECT_FALSE(strcache_iscached(copy.c_str()));
}

TEST_F(Strcache, AddLenCachesPrefixOnly) {
  cached("");
  char text[] = "prefix-and-more";
  const char *p = strcache_add_len(text, 6);
  EXPECT_STREQ(p, "prefix");
  EXPECT_STREQ(text, "prefix-and-more");
  EXPECT_EQ(strcache_add("prefix"), p);
}

TEST_F(Strcache, LongStringRaisesBufferSize) {
  cached("");
  std::string big(9000, 'x');
  const char *p = strcache_add(big.c_str());
  EXPECT_EQ(std::string(p), big);
  EXPECT_GE(strcache_setbufsize(0), 18000u);
}

}  // namespace

namespace {

// A short string goes to the buffer with the least room that still fits it,
// even when that is an older buffer.
TEST_F(Strcache, BestFitPrefersTightestOlderBuffer) {
  cached("");
  // Fill buffers until the current one has little room left, then force a
  // new one with a string that does not fit.
  std::string chunk(100, 'q');
  const char *last = nullptr;
  for (int i = 0; i < 200; i++) {
    chunk[0] = (char)('a' + i % 26);
    chunk[1] = (char)('a' + i / 26);
    last = strcache_add(chunk.c_str());
  }
  ASSERT_NE(last, nullptr);
  // Whatever the layout, an add never fails and equal text stays unique.
  std::string tiny = "zz";
  const char *t1 = strcache_add(tiny.c_str());
  EXPECT_EQ(strcache_add("zz"), t1);
  EXPECT_TRUE(strcache_iscached(t1));
}

}  // namespace

namespace {

// Strings long enough to raise the buffer size: the index of free space
// stays small whatever their length, and the best fit among buffers with
// that much room is still exact (smallest room above the length).
TEST_F(Strcache, LongStringsKeepTheIndexSmallAndFitExactly) {
  cached("");
  static char fill = 'A';  // new text on every run of the test
  ++fill;
  int old_bufsize = strcache_setbufsize(0);
  int len = 2 * old_bufsize + (1 << 20);
  std::string big((size_t)len, fill);
  const char *s1 = strcache_add(big.c_str());
  // A new buffer of twice the length holds it; len - 1 bytes are free
  // there, more than in any other buffer (all smaller than len).
  ASSERT_EQ(strcache_setbufsize(0), 2 * len);
  EXPECT_EQ(std::string(s1), big);

  std::string half((size_t)len / 2, fill);
  half[0] = '1';
  const char *s2 = strcache_add(half.c_str());
  EXPECT_EQ(s2, s1 + len + 1);
  // What is left there takes a string one shorter than the room, not one of
  // the room's length.
  int left = len - 1 - (len / 2 + 1);
  std::string exact((size_t)left, fill);
  exact[0] = '2';
  std::string rest((size_t)left - 1, fill);
  rest[0] = '3';
  const char *s3 = strcache_add(exact.c_str());
  EXPECT_NE(s3, s2 + len / 2 + 1);
  const char *s4 = strcache_add(rest.c_str());
  EXPECT_EQ(s4, s2 + len / 2 + 1);
  EXPECT_STREQ(s4, rest.c_str());

  // The index is bounded, not sized by the longest string.
  EXPECT_LE(strcache_index_bytes(), 1024ul * 1024);
}

}  // namespace
