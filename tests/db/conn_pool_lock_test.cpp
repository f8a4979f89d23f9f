#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "db/conn_pool.h"
#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;

namespace {

// What the move of the data folders does at start: try the lock exclusively, never wait.
bool exclusive_lock_free(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class ConnPoolLockTest : public KeyedTest {
 protected:
  TempDir dir{"pool-lock"};
  std::string db() const { return dir.file("img.db"); }
};

TEST_F(ConnPoolLockTest, AnOpenPoolHoldsTheSharedLockUntilItGoes) {
  EXPECT_EQ(inuse_lock_path(db()), db() + ".inuse");
  auto first = std::make_unique<ConnPool>(db(), 2);
  ASSERT_TRUE(first->ok()) << first->open_error();
  EXPECT_FALSE(exclusive_lock_free(inuse_lock_path(db())));
  // Two pools (two processes, or the window's two pools) share the lock.
  auto second = std::make_unique<ConnPool>(db(), 1);
  EXPECT_TRUE(second->ok());
  first.reset();
  EXPECT_FALSE(exclusive_lock_free(inuse_lock_path(db())));
  second.reset();
  EXPECT_TRUE(exclusive_lock_free(inuse_lock_path(db())));
}

TEST_F(ConnPoolLockTest, NoLockFileWithoutConnectionsOrOnAMissingFolder) {
  { ConnPool none(db(), 0); }
  EXPECT_FALSE(fs::exists(inuse_lock_path(db())));
  testing::internal::CaptureStdout();
  ConnPool missing(dir.file("no/such/img.db"), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing.ok());
}

}  // namespace
