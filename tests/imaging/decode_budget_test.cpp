// The decode budget shared by the reading threads: what is held never exceeds it,
// a waiting decode goes on once enough is given back, and a picture larger than the
// whole budget is read alone rather than refused.

#include "imaging/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace pixorant;
using namespace std::chrono_literals;

TEST(DecodeBudget, HoldsBackWhatDoesNotFitUntilItIsGivenBack) {
  DecodeBudget budget(100);
  auto a = budget.reserve(60);
  auto waiting = std::async(std::launch::async, [&] { return budget.reserve(50).bytes(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "60 + 50 is over the budget";
  auto b = budget.reserve(40);  // fits beside the first
  EXPECT_EQ(budget.in_use(), 100);
  a = DecodeBudget::Reservation();
  EXPECT_EQ(waiting.get(), 50);
  EXPECT_EQ(budget.peak(), 100);
  b = DecodeBudget::Reservation();
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(DecodeBudget, APictureLargerThanTheBudgetIsReadAlone) {
  DecodeBudget budget(100);
  auto small = budget.reserve(10);
  auto huge = std::async(std::launch::async, [&] { return budget.reserve(500).bytes(); });
  EXPECT_EQ(huge.wait_for(100ms), std::future_status::timeout);
  small = DecodeBudget::Reservation();
  EXPECT_EQ(huge.get(), 100) << "it takes the whole budget";
}

// A decoded picture keeps its part of the budget while its reader is open; what
// it keeps counts for what fits, but a thread that keeps a picture and reads its
// file again (a progressive JPEG needs the whole budget) must not wait for itself.
TEST(DecodeBudget, AKeptPictureCountsButNeverMakesADecodeWaitForIt) {
  DecodeBudget budget(100);
  auto picture = budget.reserve(60);
  picture.keep(20);
  EXPECT_EQ(budget.in_use(), 20) << "the rest went back";
  auto decode = budget.reserve(70);  // fits beside the kept part
  auto waiting = std::async(std::launch::async, [&] { return budget.reserve(30).bytes(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "20 kept + 70 + 30 is over the budget";
  decode = DecodeBudget::Reservation();
  EXPECT_EQ(waiting.get(), 30);
  auto again = std::async(std::launch::async, [&] { return budget.reserve(500).bytes(); });
  ASSERT_EQ(again.wait_for(2s), std::future_status::ready) << "only kept pictures hold the budget";
  EXPECT_EQ(again.get(), 100);
  picture = DecodeBudget::Reservation();
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(DecodeBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
  DecodeBudget budget(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = budget.reserve(150 + 40 * t);
        if (budget.in_use() > 1000) over.store(true);
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_LE(budget.peak(), 1000);
  EXPECT_EQ(budget.in_use(), 0);
}
