/*
 * Runs a pool of keyed SQLite connections against real files in a temporary folder. The first
 * tests follow lending: how many connections open, what a caller gets when none is left, and how
 * odd returns are answered. The later ones follow the key, which is derived once for a file, kept
 * in a ".key" file beside it, and reported through ok() and open_error() when it does not read the
 * data. KeyedTest installs the shared key file before a test starts; a test that points Settings
 * elsewhere has to call use_test_keys() before it needs those keys again.
 */
#include "db/conn_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <set>
#include <thread>
#include <vector>

#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

class ConnPoolTest : public KeyedTest {
 protected:
  TempDir dir{"pool"};
  std::string db() const { return dir.file("img.db"); }
  // An encrypted database with a table, written with the keys in use.
  void make_database() {
    // The pool ends with this function, so its connection is no longer in use when the calling
    // test opens the file again or removes the key beside it.
    ConnPool pool(db(), 1);
    sqlite3* c = pool.get_connection();
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    pool.release_connection(c);
  }
};

TEST_F(ConnPoolTest, ZeroConnectionsOpensNothing) {
  CaptureStdout();
  ConnPool pool(db(), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(pool.get_free_conn(), 0);
  EXPECT_EQ(pool.get_connection(), nullptr);
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(ConnPoolTest, MissingFolderReportsEveryConnection) {
  CaptureStdout();
  // SQLite can create a file but not the folders above it, so all three opens fail. One failure
  // does not end the loop: indexes 0, 1 and 2 are each reported, and capacity() counts opened
  // connections, not the 3 asked for.
  ConnPool pool(dir.file("no/such/folder/img.db"), 3);
  const std::string out = GetCapturedStdout();
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(out.find("Get Sqlite Connection Failed: " + std::to_string(i) + " unable to open database file"),
              std::string::npos)
        << out;
  EXPECT_EQ(pool.capacity(), 0);
  EXPECT_FALSE(pool.ok());
  EXPECT_EQ(pool.get_connection(), nullptr);
}

TEST_F(ConnPoolTest, LendsLastReturnedFirstAndNeverWaits) {
  ConnPool pool(db(), 2);
  ASSERT_TRUE(pool.ok()) << pool.open_error();
  sqlite3* a = pool.get_connection();
  sqlite3* b = pool.get_connection();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Both connections are out, and the answer is null at once. A pool that waited would hang here,
  // as this same thread holds what it would wait for.
  EXPECT_EQ(pool.get_connection(), nullptr);
  EXPECT_TRUE(pool.release_connection(a));
  EXPECT_EQ(pool.get_free_conn(), 1);
  EXPECT_EQ(pool.get_connection(), a);
  pool.release_connection(a);
  pool.release_connection(b);
  EXPECT_EQ(pool.get_free_conn(), 2);
}

TEST_F(ConnPoolTest, GivingBackNothingChangesNothing) {
  ConnPool pool(db(), 2);
  EXPECT_FALSE(pool.release_connection(nullptr));
  EXPECT_EQ(pool.get_free_conn(), 2);
}

TEST_F(ConnPoolTest, GiveBackBeyondCapacityIsRefusedButAnswersTrue) {
  ConnPool pool(db(), 1);
  sqlite3* a = pool.get_connection();
  ASSERT_TRUE(pool.release_connection(a));
  CaptureStdout();
  // The free count already equals the capacity of 1, so the return is turned away. The answer is
  // still true, which leaves the printed text as the sign of it.
  EXPECT_TRUE(pool.release_connection(a));  // the same connection a second time
  EXPECT_EQ(GetCapturedStdout(), "超出计数器上限.\n");
  EXPECT_EQ(pool.get_free_conn(), 1);
  // It is not lent twice.
  EXPECT_EQ(pool.get_connection(), a);
  // Had the second return been stored, this call would lend the same handle to a second borrower.
  EXPECT_EQ(pool.get_connection(), nullptr);
  pool.release_connection(a);
}

TEST_F(ConnPoolTest, DestroyClosesFreeConnectionsOnly) {
  ConnPool pool(db(), 3);
  sqlite3* lent = pool.get_connection();
  // Two of the three connections are free and get closed. The lent one keeps working, can be given
  // back afterwards, and is then lent again.
  pool.destroy_pool();
  EXPECT_EQ(pool.get_free_conn(), 0);
  EXPECT_EQ(pool.get_connection(), nullptr);
  EXPECT_EQ(sqlite3_exec(lent, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(pool.release_connection(lent));
  EXPECT_EQ(pool.get_free_conn(), 1);
  EXPECT_EQ(pool.get_connection(), lent);
  pool.release_connection(lent);
}

TEST_F(ConnPoolTest, NewFileIsEncrypted) {
  {
    ConnPool pool(db(), 1);
    sqlite3* c = pool.get_connection();
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t(a); INSERT INTO t VALUES ('visible text')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    pool.release_connection(c);
  }
  const std::string head = first_bytes(db(), 16);
  // A missing or short file would also differ from the header below, so the length is checked
  // first.
  ASSERT_EQ(head.size(), 16u);
  // A plain SQLite file begins with these 15 characters and a zero byte. The length is passed
  // because a string built from the literal alone would stop before the zero.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

TEST_F(ConnPoolTest, BusyTimeoutAndParameterLimitAreSet) {
  ConnPool pool(db(), 1);
  EXPECT_EQ(pool.busy_timeout_ms(), 5000);
  // The engine's own ceiling may be below the wished 1000; the pool reports it.
  EXPECT_GE(pool.parameter_limit(), 999);
}

TEST_F(ConnPoolTest, WrongKeyIsReportedWhenThePoolIsMade) {
  {
    ConnPool pool(db(), 1);
    sqlite3* c = pool.get_connection();
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    pool.release_connection(c);
  }
  // A database without a key of its own beside it (as an older version left it),
  // opened with another installation's key (a missing one is never made for an
  // existing database).
  std::filesystem::remove(std::string(db()) + ".key");
  TempDir other_keys("otherkeys");
  std::ofstream(other_keys.path() / "keys.ini") << "SQL_KEY=another-installation-0123456789\n";
  Settings::set_key_file(other_keys.path() / "keys.ini");
  CaptureStdout();
  ConnPool pool(db(), 2);
  const std::string out = GetCapturedStdout();
  // The key file is a process-wide setting, so it is put back before the last pool opens the
  // database with the key that wrote it.
  use_test_keys();
  EXPECT_FALSE(pool.ok());
  EXPECT_EQ(pool.open_error(), "file is encrypted or is not a database");
  EXPECT_NE(out.find("file is encrypted or is not a database"), std::string::npos);
  // With the right key the file still opens.
  ConnPool again(db(), 1);
  EXPECT_TRUE(again.ok()) << again.open_error();
}

// A connection keyed with the passphrase as the engine takes it, as every earlier
// version of the program opened the file.
sqlite3* passphrase_connection(const std::string& path) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  const std::string key = Settings::instance().SQL_KEY();
  // SQLCipher only takes note of the passphrase here. Whether it fits shows at the first read of
  // the file, so SQLITE_OK proves nothing about the key.
  EXPECT_EQ(sqlite3_key(c, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  return c;
}

// Answers -1 when the statement cannot be prepared or gives no row, so that a failed read is not
// taken for a count of 0.
int count_of(sqlite3* c, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// The key is derived once for a file, whatever the number of pools and connections,
// and the file stays what the passphrase opens, both ways.
TEST_F(ConnPoolTest, TheKeyIsDerivedOncePerFileAndTheFileStaysReadableWithThePassphrase) {
  {
    sqlite3* c = passphrase_connection(db());
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t(a); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(c);
  }
  // The counter is shared by the whole process and other tests raise it too, so the difference is
  // compared and not the value.
  const int before = database_key_derivations();
  for (int round = 0; round < 3; ++round) {
    CaptureStdout();
    ConnPool pool(db(), 3);
    EXPECT_EQ(GetCapturedStdout().find("derived database key does not read"), std::string::npos);
    ASSERT_TRUE(pool.ok()) << pool.open_error();
    sqlite3* c = pool.get_connection();
    // Each round adds one row: the rounds see 1, 2 and 3 rows, and the passphrase connection at
    // the end sees 4. Nine connections are opened on the way for one derivation.
    EXPECT_EQ(count_of(c, "SELECT count(*) FROM t"), 1 + round);
    ASSERT_EQ(sqlite3_exec(c, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
    pool.release_connection(c);
  }
  EXPECT_EQ(database_key_derivations(), before + 1);
  sqlite3* c = passphrase_connection(db());
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM t"), 4);
  sqlite3_close_v2(c);
}

TEST_F(ConnPoolTest, TheDatabaseKeepsItsKeyAndAMissingOneIsNeverMadeAnew) {
  make_database();
  const std::string own = db() + ".key";
  ASSERT_TRUE(std::filesystem::exists(own)) << "the database keeps its key beside it";
  // The mask leaves the read, write and execute bits, which must be exactly read and write for the
  // owner.
  EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Another installation (its own, different key) opens the data with the data's key.
  TempDir other_keys("otherinstall");
  std::ofstream(other_keys.path() / "keys.ini") << "SQL_KEY=another-installation-0123456789\n";
  Settings::set_key_file(other_keys.path() / "keys.ini");
  {
    // Settings now holds a different key, so this opens only because the key beside the database
    // goes first.
    ConnPool moved(db(), 1);
    EXPECT_TRUE(moved.ok()) << moved.open_error();
  }
  // Without either key the database is not given a new one.
  std::filesystem::remove(own);
  TempDir lost("lostkeys");
  const auto key_file = lost.path() / "keys.ini";
  Settings::set_key_file(key_file);
  ConnPool pool(db(), 1);
  EXPECT_FALSE(pool.ok());
  EXPECT_TRUE(pool.open_error().starts_with("数据库密钥丢失: ")) << pool.open_error();
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "no new key was made";
  // A database that does not exist yet gets its key as before.
  TempDir fresh("freshdb");
  // Settings still points at the key file that does not exist. For a new database the key is made
  // and stored there, where the existing one was refused.
  ConnPool made(fresh.file("img.db"), 1);
  EXPECT_TRUE(made.ok()) << made.open_error();
  EXPECT_TRUE(Settings::key_stored("SQL_KEY"));
  use_test_keys();
  ConnPool again(db(), 1);
  EXPECT_TRUE(again.ok()) << again.open_error();
  EXPECT_TRUE(std::filesystem::exists(own)) << "kept again once the installation's key read it";
}

TEST_F(ConnPoolTest, NotADatabaseIsReportedWhenThePoolIsMade) {
  {
    std::ofstream f(db());
    f << "these are the notes of somebody, not a database at all\n";
  }
  ConnPool pool(db(), 1);
  EXPECT_FALSE(pool.ok());
  EXPECT_EQ(pool.open_error(), "file is encrypted or is not a database");
}

TEST_F(ConnPoolTest, ThreadsNeverShareALentConnection) {
  ConnPool pool(db(), 4);
  std::atomic<int> in_use[4] = {};
  std::vector<sqlite3*> conns;
  // All four are drawn once to learn their addresses. The list is not changed afterwards, so the
  // threads can search it without a lock.
  for (int i = 0; i < 4; ++i) conns.push_back(pool.get_connection());
  for (auto* c : conns) pool.release_connection(c);
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  // Eight threads compete for four connections, so a request may come back null; that round is
  // then skipped, not repeated.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        sqlite3* c = pool.get_connection();
        if (!c) continue;
        const auto idx = std::find(conns.begin(), conns.end(), c) - conns.begin();
        // fetch_add gives the count before the addition: anything but 0 means another thread holds
        // this connection now. The count goes down before the release, as otherwise the next
        // borrower could find a 1 and report a clash that is none.
        if (in_use[idx].fetch_add(1) != 0) clash = true;
        in_use[idx].fetch_sub(1);
        pool.release_connection(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash.load());
  EXPECT_EQ(pool.get_free_conn(), 4);
}

}  // namespace
