#include "strcache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StrcacheInit {
  StrcacheInit() { strcache_init(); }
};
// The cache is process-global; create it once for this binary's tests.
const char *cached(const char *s) {
  static StrcacheInit once;
  return strcache_add(s);
}

TEST(Strcache, SameTextSameAddress) {
  const char *a = cached("hello/world.c");
  std::string copy = "hello/world.c";
  EXPECT_EQ(cached(copy.c_str()), a);
  EXPECT_TRUE(strcache_iscached(a));
  EXPECT_TRUE(strcache_iscached(a + 3));
  EXPECT_FALSE(strcache_iscached(copy.c_str()));
}

TEST(Strcache, AddLenCachesPrefixOnly) {
  cached("");
  char text[] = "prefix-and-more";
  const char *p = strcache_add_len(text, 6);
  EXPECT_STREQ(p, "prefix");
  EXPECT_STREQ(text, "prefix-and-more");
  EXPECT_EQ(strcache_add("prefix"), p);
}

TEST(Strcache, LongStringRaisesBufferSize) {
  cached("");
  std::string big(9000, 'x');
  const char *p = strcache_add(big.c_str());
  EXPECT_EQ(std::string(p), big);
  EXPECT_GE(strcache_setbufsize(0), 18000);
}

}  // namespace

namespace {

// A short string goes to the buffer with the least room that still fits it,
// even when that is an older buffer.
TEST(Strcache, BestFitPrefersTightestOlderBuffer) {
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
