/*
 * Pins down when TtlCache keeps, drops and recomputes entries, using a clock the tests control.
 * The fixture swaps the monotonic clock hook for a lambda that returns its own now field, so a
 * test moves time by adding to that field and does not sleep.
 */
#include "platform/util/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class TtlCacheTest : public ::testing::Test {
 protected:
  TtlCacheTest() { old_ = platform::hooks::set_monotonic([this] { return now; }); }
  // The installed lambda holds this fixture's pointer, so the former clock must be back before the
  // fixture is gone.
  ~TtlCacheTest() override { platform::hooks::set_monotonic(old_); }
  double now = 100;
  platform::hooks::ClockFn old_;
};

TEST_F(TtlCacheTest, EntryLivesItsLifetimeFromStoringNotReading) {
  platform::TtlCache<std::string, int> cache(4, 10);
  cache.put("a", 1);
  now += 9.99;
  EXPECT_EQ(cache.get("a"), 1);  // reading does not extend
  now += 0.01;
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  cache.put("a", 2);  // storing again starts a new lifetime
  now += 5;
  EXPECT_EQ(cache.get("a"), 2);
}

TEST_F(TtlCacheTest, SizeLimitDropsExpiredThenLeastRecentlyUsed) {
  platform::TtlCache<int, std::string> cache(2, 100);
  cache.put(1, "one");
  cache.put(2, "two");
  EXPECT_EQ(cache.get(1), "one");  // 2 is now the least recently used
  cache.put(3, "three");
  EXPECT_EQ(cache.get(2), std::nullopt);
  EXPECT_EQ(cache.get(1), "one");
  EXPECT_EQ(cache.get(3), "three");

  now += 50;
  cache.put(4, "four");  // evicts 1 (least recent of 1 and 3)
  now += 60;             // 1 and 3 would have expired anyway; 4 lives
  // At 210 entry 3 is 110 old and expired while entry 4 is 60 old, so dropping 3 makes the room
  // and 4 stays.
  cache.put(5, "five");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(4), "four");
  EXPECT_EQ(cache.get(5), "five");

  platform::TtlCache<int, int> one(1, 100);
  one.put(1, 1);
  one.put(2, 2);
  EXPECT_EQ(one.get(1), std::nullopt);
  EXPECT_EQ(one.get(2), 2);
  platform::TtlCache<int, int> none(0, 100);
  none.put(1, 1);
  EXPECT_EQ(none.get(1), std::nullopt);
}

TEST_F(TtlCacheTest, ComputeOnMissOnlyAndNothingStoredOnError) {
  // The limit of 1 gives the error case its force: anything stored for "other" would push "k" out.
  platform::TtlCache<std::string, std::string> cache(1, 1200);
  int calls = 0;
  auto fetch = [&] {
    ++calls;
    return std::string("v") + std::to_string(calls);
  };
  EXPECT_EQ(cache.get_or_compute("k", fetch), "v1");
  EXPECT_EQ(cache.get_or_compute("k", fetch), "v1");
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(cache.get_or_compute("other", [&]() -> std::string { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cache.get_or_compute("k", fetch), "v1");  // the failure left the entry alone
  now += 1200;
  EXPECT_EQ(cache.get_or_compute("k", fetch), "v2");
}

}  // namespace
