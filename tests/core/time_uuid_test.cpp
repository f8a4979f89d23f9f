/*
 * Judges uuid1_hex from the text it returns: the form of the 32 digits, the time packed into the
 * first 16 and the fixed tail behind them. ticks_of puts the scattered time fields back together,
 * so the clock test and the thread test can compare ids as plain numbers.
 */
#include "core/time_uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace pixorant;

namespace {

// The 60-bit timestamp of a version-1 UUID in its hex form.
std::uint64_t ticks_of(const std::string& hex) {
  const std::uint64_t low = std::stoull(hex.substr(0, 8), nullptr, 16);
  const std::uint64_t mid = std::stoull(hex.substr(8, 4), nullptr, 16);
  // Digit 12 holds the version, so the top 12 bits start at digit 13. Reading from 12 would set
  // bit 60 and spoil the comparison with the clock.
  const std::uint64_t high = std::stoull(hex.substr(13, 3), nullptr, 16);
  return (high << 48) | (mid << 32) | low;
}

}  // namespace

TEST(TimeUuid, VersionOneInThirtyTwoLowerCaseHexDigits) {
  const std::string id = uuid1_hex();
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(id[12], '1') << "version";
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << "variant";
  EXPECT_EQ(std::stoi(id.substr(20, 2), nullptr, 16) & 0x01, 1) << "a random node carries the multicast bit";
}

TEST(TimeUuid, TimestampIsNowSinceTheGregorianReform) {
  const auto unix_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100;
  // The constant moves the count's start from the Unix epoch back to the Gregorian reform; both
  // counts step by 100 ns.
  const std::uint64_t expected = static_cast<std::uint64_t>(unix_100ns) + 0x01B21DD213814000ULL;
  const std::uint64_t got = ticks_of(uuid1_hex());
  // Within a second.
  EXPECT_LT(got > expected ? got - expected : expected - got, 10'000'000u);
}

TEST(TimeUuid, NeverRepeatsAcrossThreadsAndRunsForwards) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid1_hex();
        const std::uint64_t ticks = ticks_of(id);
        EXPECT_GT(ticks, last);
        last = ticks;
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  // A set drops duplicates, so one repeated id among the 4 x 2000 would leave 7999.
  EXPECT_EQ(seen.size(), 8000u);
  // One node and one clock sequence per process.
  const std::string a = uuid1_hex(), b = uuid1_hex();
  EXPECT_EQ(a.substr(16), b.substr(16));
}
