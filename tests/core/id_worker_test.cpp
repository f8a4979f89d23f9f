/*
 * Checks that generated ids have the expected bit layout and don't repeat across generators,
 * threads and processes. Most tests replace the clock with a lambda over a local variable, which
 * makes the millisecond part predictable, and split takes an id apart for comparison. The last
 * test uses the real clock, with child processes that pass their ids to the parent through files.
 */
#include "core/id_worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <set>
#include <thread>

using namespace pixorant;

namespace {
struct Parts {
  std::int64_t ms, dc, worker, seq;
};
// From the low end an id holds 12 bits of sequence, 5 of worker, 5 of data centre and then the
// milliseconds since TWEPOCH. For example 274432 is (2 << 17) + (3 << 12): data centre 2, worker
// 3, sequence 0, at TWEPOCH itself.
Parts split(std::int64_t id) {
  return {(id >> 22) + TWEPOCH, (id >> 17) & 31, (id >> 12) & 31, id & 4095};
}
class IdWorkerTest : public testing::Test {
 protected:
  // The test clocks refer to local variables of the test body, so none may stay installed after it
  // returns.
  void TearDown() override { IdWorker::set_clock_for_testing(nullptr); }
};
}  // namespace

TEST_F(IdWorkerTest, Layout) {
  EXPECT_EQ(MAX_WORKER_ID, 31);
  EXPECT_EQ(SEQUENCE_MASK, 4095);
  EXPECT_EQ(TIMESTAMP_LEFT_SHIFT, 22);
  std::int64_t now = 1700000000000;
  IdWorker::set_clock_for_testing([&] { return now; });
  IdWorker w;
  // Five bits could hold 0 to 31, but both ends of the range are left out.
  EXPECT_GE(w.worker_id(), 1);
  EXPECT_LE(w.worker_id(), 30);
  EXPECT_GE(w.datacenter_id(), 1);
  EXPECT_LE(w.datacenter_id(), 30);
  const auto id = w.get_id();
  const auto p = split(id);
  EXPECT_GT(id, 0);
  EXPECT_EQ(p.ms, now);
  EXPECT_EQ(p.dc, w.datacenter_id());
  EXPECT_EQ(p.worker, w.worker_id());
  EXPECT_EQ(p.seq, 0);
  // Order ids draw on the same sequence, so with the clock standing still the next one is just one
  // higher.
  EXPECT_EQ(w.get_order_id(), id + 1);
  const std::string digits = std::to_string(id + 2);
  // The user id is the third id without its first six digits; converting the rest to a number also
  // drops any leading zeros.
  EXPECT_EQ(w.get_user_id(), std::stoll(digits.substr(6)));
}

TEST_F(IdWorkerTest, SequenceWrapsIntoTheNextMillisecond) {
  std::int64_t now = 1700000000000;
  int reads = 0;
  IdWorker::set_clock_for_testing([&] {
    // The clock moves on only after 4096 ids plus one spin read.
    return ++reads > 4097 ? now + 1 : now;
  });
  IdWorker w;
  // Ids 0 to 4095 use up the sequence with one clock read each. The next call reads the old
  // millisecond once more (read 4097), must wait, and sees now + 1 at read 4098.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(split(w.get_id()).seq, i);
  const auto next = split(w.get_id());
  EXPECT_EQ(next.seq, 0);
  EXPECT_EQ(next.ms, now + 1);
}

TEST_F(IdWorkerTest, ClockBackwardsFailsUntilItCatchesUp) {
  std::int64_t now = 1700000000000;
  IdWorker::set_clock_for_testing([&] { return now; });
  IdWorker w;
  const auto first = w.get_id();
  now -= 5;
  EXPECT_THROW(w.get_id(), ClockMovedBackwards);
  // Still one millisecond behind the last reading, so the call must fail again.
  now += 4;
  EXPECT_THROW(w.get_id(), ClockMovedBackwards);
  now += 1;  // equal to the last reading: the sequence goes on
  // The two failed calls used up no sequence number.
  EXPECT_EQ(w.get_id(), first + 1);
}

TEST_F(IdWorkerTest, NewGeneratorsInOneMillisecondNeverRepeat) {
  // Every record gets a new generator; within a process they share one state.
  std::int64_t now = 1700000000000;
  IdWorker::set_clock_for_testing([&] { return now; });
  std::set<std::int64_t> ids;
  // The count must not exceed 4096: with a clock that stands still, a full sequence would wait
  // forever for the next millisecond.
  for (int i = 0; i < 1000; ++i) ids.insert(IdWorker().get_id());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(IdWorkerTest, ThreadsAndProcessesNeverRepeat) {
  constexpr int kProcs = 3, kThreads = 4, kIds = 5000;
  const auto dir = std::filesystem::temp_directory_path() / ("pixorant-ids-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::vector<std::int64_t>> got(kThreads);
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
          // Each thread appends only to its own vector, so no lock is needed.
          for (int i = 0; i < kIds; ++i) got[t].push_back(IdWorker().get_id());
        });
      for (auto& th : ts) th.join();
      {
        // The inner block closes and flushes the stream before _exit, which runs no destructors
        // and would lose buffered ids.
        std::ofstream out(dir / std::to_string(p));
        for (const auto& v : got)
          for (auto id : v) out << id << '\n';
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  std::set<std::int64_t> all;
  size_t count = 0;
  for (int p = 0; p < kProcs; ++p) {
    std::ifstream in(dir / std::to_string(p));
    // count takes in each id read, the set only distinct ones. 60000 ids read show that no child
    // failed midway, and equal sizes show that none repeats.
    for (std::int64_t id; in >> id; ++count) all.insert(id);
  }
  EXPECT_EQ(count, size_t(kProcs * kThreads * kIds));
  EXPECT_EQ(all.size(), count);
  std::filesystem::remove_all(dir);
}
