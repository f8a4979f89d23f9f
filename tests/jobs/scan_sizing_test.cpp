// Batch size from the free memory, reading threads from the processors and the memory;
// the allocator arenas a scan's threads share.

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
      {15, 16 * GiB, 15}, {12, 16 * GiB, 12}, {8, 16 * GiB, 8}, {7, 16 * GiB, 7}, {2, 16 * GiB, 2},
      {1, 16 * GiB, 1},   {0, 16 * GiB, 1},   {64, 64 * GiB, 32},  // never more than the job may hold
      {16, 1 * GiB, 8},   {16, 4 * 32 * MiB * 3, 3},             // a quarter of the memory, 32 MiB a thread
      {16, 100 * MiB, 1}, {16, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reading_threads_for_machine(c.processors, c.available), c.threads)
        << c.processors << " processors, " << c.available / MiB << " MiB";
}

TEST(ScanSizing, TheDecodeBudgetHoldsALargePhotographForEveryReadingThread) {
  constexpr std::int64_t MiB = 1 << 20;
  const std::pair<int, std::int64_t> cases[] = {{1, 18 * MiB}, {0, 18 * MiB}, {8, 144 * MiB}, {14, 252 * MiB},
                                                {15, 256 * MiB}, {32, 256 * MiB}};
  for (const auto& [threads, bytes] : cases) EXPECT_EQ(scan_decode_budget_bytes(threads), bytes) << threads;
}

TEST(ScanSizing, ASubjectScanBatchHoldsAtMostEightPictures) {
  const std::pair<double, int> cases[] = {{64, 8}, {6.0, 8}, {4.0, 8}, {3.0, 8}, {2.99, 4}, {0, 4}};
  for (const auto& [gb, size] : cases) {
    EXPECT_EQ(scan_batch_size(gb), size) << gb;
    EXPECT_EQ(scan_batch_size(gb, 15, false), size) << gb;
  }
}

TEST(ScanSizing, AWholePictureBatchGivesEveryNetRowsOfItsOwn) {
  const std::pair<int, int> cases[] = {{15, 15}, {16, 16}, {8, 8}, {7, 14}, {4, 8}, {3, 9}, {1, 8}, {0, 8}};
  for (const auto& [nets, size] : cases) {
    for (double gb : {0.5, 64.0}) {
      const int batch = scan_batch_size(gb, nets, true);
      EXPECT_EQ(batch, size) << nets << " nets, " << gb << " GB";
      EXPECT_EQ(batch % std::max(nets, 1), 0);
    }
  }
}

TEST(ScanSizing, SubjectDetectionHasASlotForEachProcessorThatItsMemoryAllows) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = std::uint64_t{1} << 30;
  struct Case {
    int processors;
    std::uint64_t available;
    int slots;
  };
  const Case cases[] = {
      {15, 16 * GiB, 15}, {8, 16 * GiB, 8}, {3, 16 * GiB, 3}, {1, 16 * GiB, 1}, {0, 16 * GiB, 1},
      {64, 64 * GiB, 32},  // never more than kMostDetectionSlots
      // A quarter of the memory for the scan: its base of 640 MiB, then 28 MiB a slot.
      {32, 5 * GiB, 22},  // 1280 MiB: 640 MiB for slots
      {16, 4 * GiB, 13},  // 1024 MiB: 384 MiB for slots
      {16, 3 * GiB, 4},   // 768 MiB: 128 MiB for slots
      {16, 2 * GiB, 1},   // 512 MiB: not even the base; one slot still runs
      {16, 100 * MiB, 1}, {16, 0, 1},
  };
  for (const Case& c : cases) {
    const int slots = detection_slots_for_machine(c.processors, c.available);
    EXPECT_EQ(slots, c.slots) << c.processors << " processors, " << c.available / MiB << " MiB";
    // Within the quarter whenever more than one slot was given, and one more slot
    // would not have been, unless the processors or the most slots set the number.
    const std::uint64_t budget = c.available / 4;
    if (slots > 1) EXPECT_LE(kSubjectScanBaseBytes + slots * kDetectionSlotBytes, budget) << c.available / MiB;
    if (slots < std::min(std::max(c.processors, 1), kMostDetectionSlots))
      EXPECT_GT(kSubjectScanBaseBytes + (slots + 1) * kDetectionSlotBytes, budget) << c.available / MiB;
  }
}

TEST(ScanSizing, ASubjectScanBatchGivesEveryDetectionSlotAPicture) {
  const struct {
    double gb;
    int slots;
    int batch;
  } cases[] = {{64, 15, 15}, {64, 3, 8}, {2.0, 3, 4}, {2.0, 6, 6}, {64, 0, 8}, {64, 32, 32}};
  for (const auto& c : cases) EXPECT_EQ(subject_scan_batch_size(c.gb, c.slots), c.batch) << c.gb << " " << c.slots;
}

TEST(ScanSizing, ASubjectScanReadsOnAThreadForEveryFourSlots) {
  const std::pair<int, int> cases[] = {{15, 4}, {16, 4}, {17, 5}, {8, 2}, {3, 2}, {1, 2}, {0, 2}, {32, 8}};
  for (const auto& [slots, threads] : cases) EXPECT_EQ(subject_reading_threads(slots), threads) << slots;
}

TEST(ScanSizing, TheFeatureModelHasANetForEachProcessor) {
  const std::pair<int, int> cases[] = {{15, 15}, {16, 16}, {8, 8}, {3, 3}, {1, 1}, {0, 1}};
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

namespace {

// The arenas the allocator has made in this process (malloc_info lists each as a heap).
int allocator_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  if (!out) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) ++heaps;
  return heaps;
}

// Sixteen threads that allocate while all of them are alive, as a scan's readers and
// nets do; exits with the number of arenas the process then has.
[[noreturn]] void sixteen_threads_allocate(bool shared) {
  if (shared) share_scan_arenas();
  constexpr int kThreads = 16;
  std::barrier all_allocated(kThreads + 1), may_end(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      void* block = std::malloc(4096);
      // Kept from the compiler, which would drop an allocation nothing reads.
      asm volatile("" : : "r"(block) : "memory");
      all_allocated.arrive_and_wait();
      may_end.arrive_and_wait();
      std::free(block);
    });
  all_allocated.arrive_and_wait();
  const int arenas = allocator_arenas();
  may_end.arrive_and_wait();
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "arenas %d\n", arenas);
  std::_Exit(arenas);
}

}  // namespace

// Each in a process of its own: the arenas are the whole process's.
TEST(ScanArenas, AScansThreadsShareAFewArenas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sixteen_threads_allocate(true), ::testing::ExitedWithCode(kScanArenas), "arenas");
}

TEST(ScanArenas, WithoutTheLimitEachThreadTakesAnArenaOfItsOwn) {
  // The control: what the limit changes (the main arena and one a thread).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sixteen_threads_allocate(false), ::testing::ExitedWithCode(17), "arenas");
}
