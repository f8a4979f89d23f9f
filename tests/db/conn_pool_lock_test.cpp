#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/crash_points.h"
#include "db/conn_pool.h"
#include "db_test_util.h"
#include "support/unprivileged.h"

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

namespace {

// One of two processes that open the same database at once: every connection of its
// pool must read the file and write to it.
[[noreturn]] void open_and_use(const std::string& path, int start_fd, const std::string& error_file) {
  char go;
  (void)!::read(start_fd, &go, 1);
  // What the pool says goes to a file of this process's own.
  const int out = ::open((error_file + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) ::dup2(out, 1);
  std::string error;
  {
    ConnPool pool(path, 3);
    if (!pool.ok()) error = "pool: " + pool.open_error();
    std::vector<sqlite3*> conns;
    while (sqlite3* c = pool.get_connection()) conns.push_back(c);
    for (sqlite3* c : conns) {
      char* msg = nullptr;
      const int rc = sqlite3_exec(c,
                                  "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);"
                                  "SELECT count(*) FROM t",
                                  nullptr, nullptr, &msg);
      if (rc != SQLITE_OK && error.empty()) error = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
    }
    for (sqlite3* c : conns) pool.release_connection(c);
  }
  if (!error.empty()) std::ofstream(error_file) << error;
  ::_exit(error.empty() ? 0 : 1);
}

// Two processes that open `path` at once with open_and_use: each one's error, "" when
// it read and wrote the file ("killed" when it did not exit).
std::vector<std::string> open_in_two_processes_at_once(const std::string& path) {
  std::vector<std::string> errors(2);
  int start[2];
  if (::pipe(start) != 0) return {"no pipe", "no pipe"};
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      ::close(start[1]);
      open_and_use(path, start[0], path + ".error" + std::to_string(i));
    }
  }
  ::close(start[0]);
  ::close(start[1]);  // both start now
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (children[i] < 0 || ::waitpid(children[i], &status, 0) != children[i]) {
      errors[i] = "not started";
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    std::ifstream in(path + ".error" + std::to_string(i));
    std::getline(in, errors[i]);
    if (errors[i].empty()) errors[i] = WIFEXITED(status) ? "failed" : "killed";
  }
  return errors;
}

TEST_F(ConnPoolLockTest, TwoProcessesOpeningAFreshDatabaseAtOnceBothReadIt) {
  constexpr int kPairs = 20;
  int failures = 0;
  std::string first_error;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string path = dir.file("fresh-" + std::to_string(pair) + ".db");
    for (const std::string& error : open_in_two_processes_at_once(path)) {
      if (error.empty()) continue;
      ++failures;
      if (first_error.empty()) first_error = error;
    }
    RawConn check(path);
    EXPECT_EQ(check.exec("SELECT count(*) FROM t"), SQLITE_OK) << pair;
    // Both keep the key beside the database; neither takes the other's away.
    EXPECT_TRUE(fs::exists(path + ".key")) << pair;
    for (int i = 0; i < 2; ++i) {
      std::ifstream said(path + ".error" + std::to_string(i) + ".out");
      for (std::string line; std::getline(said, line);)
        EXPECT_EQ(line.find("could not be kept"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(failures, 0) << first_error;
}

// A process killed after it wrote a new database's first page, before that page was
// in place, leaves the database as it found it: the next two openers make the page
// once and both read and write the file, and nothing of the killed one is left.
TEST_F(ConnPoolLockTest, AMakerKilledBeforeItsFirstPageIsInPlaceLeavesNothingToRollBack) {
  const std::string path = db();
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    set_crash_point_handler([](std::string_view point) {
      if (point == "db.first_page_written") ::kill(::getpid(), SIGKILL);
    });
    ConnPool pool(path, 1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the maker was not killed at its first page";
  EXPECT_LT(fs::exists(path) ? fs::file_size(path) : 0, 16u) << "the page is not in place";

  EXPECT_EQ(open_in_two_processes_at_once(path), (std::vector<std::string>{"", ""}));
  RawConn check(path);
  EXPECT_EQ(check.exec("SELECT count(*) FROM t"), SQLITE_OK);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("first-page"), std::string::npos) << entry.path();
}

// Where the first page cannot be made, the database does not open, and says why:
// keyed without it, every connection's engine would pick a salt of its own.
TEST_F(ConnPoolLockTest, AFirstPageThatCannotBeMadeFailsTheOpenClearly) {
  const fs::path folder = dir.path() / "no-new-files";
  fs::create_directories(folder);
  const std::string path = (folder / "img.db").string();
  std::ofstream(path).close();  // the empty file may be written; nothing may be added beside it
  fs::permissions(path, fs::perms::all);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  bool ok = true;
  std::string error;
  {
    // The superuser adds files anywhere.
    testsupport::AsUnprivilegedUser user;
    if (!user.ok()) GTEST_SKIP() << user.why_not();
    ConnPool pool(path, 2);
    ok = pool.ok();
    error = pool.open_error();
  }
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("could not be started"), std::string::npos) << error;
}

}  // namespace
