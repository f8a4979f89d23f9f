// One scan of a gallery at a time: a second holder of the gallery's lock waits for
// the first, a stop ends the wait without the lock, and other galleries never wait.

#include "jobs/gallery_scan_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

using namespace pixorant;

namespace {

TEST(GalleryScanLock, ASecondScanWaitsForTheFirstOrItsStop) {
  testsupport::TempDir dir("scan-lock");
  const std::string db = dir.file("img.db");
  const std::string path = gallery_scan_lock_path(db, dir.file("gallery"));
  EXPECT_EQ(path.rfind(db + ".scan-", 0), 0u) << path;
  EXPECT_NE(gallery_scan_lock_path(db, dir.file("other")), path);

  auto first = std::make_unique<GalleryScanLock>(path);
  ASSERT_TRUE(first->locked()) << first->error();
  // Another gallery's scan does not wait.
  int waits = 0;
  GalleryScanLock other(gallery_scan_lock_path(db, dir.file("other")), {}, [&] { ++waits; });
  EXPECT_TRUE(other.locked());
  EXPECT_EQ(waits, 0);

  struct Case {
    const char* name;
    bool stop;  // the waiting scan is stopped instead of the first one ending
  };
  for (const Case c : {Case{"the first ends", false}, Case{"the second is stopped", true}}) {
    SCOPED_TRACE(c.name);
    if (!first) first = std::make_unique<GalleryScanLock>(path);
    ASSERT_TRUE(first->locked());
    std::atomic<bool> waiting{false}, stopped{false}, got{false};
    std::atomic<int> told{0};
    std::thread second([&] {
      GalleryScanLock lock(path, [&] { return stopped.load(); }, [&] {
        ++told;
        waiting = true;
      });
      got = lock.locked();
    });
    while (!waiting) std::this_thread::yield();
    if (c.stop) stopped = true;
    else first.reset();
    second.join();
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(got.load(), !c.stop);
  }
}

}  // namespace
