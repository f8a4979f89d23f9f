// Batch size from the free memory, reading threads from the processors and the memory.

#include <gtest/gtest.h>

#include "jobs/scan_sizing.h"

using namespace pixorant;

TEST(ScanSizing, BatchSizeFollowsTheFreeMemory) {
  const std::pair<double, int> cases[] = {{64, 24}, {6.0, 24}, {5.99, 12}, {4.0, 12}, {3.99, 8},
                                          {3.0, 8}, {2.99, 4},  {0, 4}};
  for (const auto& [gb, size] : cases) EXPECT_EQ(batch_size_for_free_memory(gb), size) << gb;
}

TEST(ScanSizing, ReadingThreadsFollowTheProcessors) {
  const std::pair<int, int> cases[] = {{64, 4}, {16, 4}, {15, 3}, {8, 3}, {7, 2}, {1, 2}};
  for (const auto& [cpus, threads] : cases) EXPECT_EQ(reading_threads_for_processors(cpus), threads) << cpus;
}

TEST(ScanSizing, ReadingThreadsFollowTheProcessorsTheModelLeavesAndTheMemory) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = std::uint64_t{1} << 30;
  struct Case {
    int processors;
    std::uint64_t available;
    int threads;
  };
  const Case cases[] = {
      {15, 16 * GiB, 8}, {12, 16 * GiB, 6}, {8, 16 * GiB, 4}, {7, 16 * GiB, 4}, {2, 16 * GiB, 1},
      {1, 16 * GiB, 1},  {0, 16 * GiB, 1},  {64, 64 * GiB, 8},  // never more than the job may hold
      {16, 1 * GiB, 2},  {16, 4 * 96 * MiB * 3, 3},            // a quarter of the memory, 96 MiB a thread
      {16, 100 * MiB, 1}, {16, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reading_threads_for_machine(c.processors, c.available), c.threads)
        << c.processors << " processors, " << c.available / MiB << " MiB";
}

TEST(ScanSizing, AScanBatchHoldsAtMostEightPictures) {
  const std::pair<double, int> cases[] = {{64, 8}, {6.0, 8}, {4.0, 8}, {3.0, 8}, {2.99, 4}, {0, 4}};
  for (const auto& [gb, size] : cases) EXPECT_EQ(scan_batch_size(gb), size) << gb;
}

TEST(ScanSizing, TheFeatureModelHasANetForEachProcessorItWorksWith) {
  const std::pair<int, int> cases[] = {{15, 7}, {16, 8}, {8, 4}, {3, 1}, {1, 1}, {0, 1}};
  for (const auto& [cpus, nets] : cases) EXPECT_EQ(feature_nets_for_processors(cpus), nets) << cpus;
}

TEST(ScanSizing, FreeMemoryIsMemAvailable) {
  EXPECT_EQ(mem_available_from_meminfo("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    6291456 kB\n"),
            6291456ull * 1024);
  EXPECT_EQ(mem_available_from_meminfo("MemTotal: 1 kB\n"), std::nullopt);
  EXPECT_EQ(mem_available_from_meminfo("MemAvailable: lots\n"), std::nullopt);
  EXPECT_GT(free_memory_gb(), 0.0);
  EXPECT_GE(logical_processor_count(), 1);
}
