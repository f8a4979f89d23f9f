/*
 * Tries ConnPoolRAII, which holds one connection of a ConnPool for its lifetime, and SQLiteSQLAL
 * on top of it, against real database files. Building a holder creates or upgrades the table and
 * prints what it did, so several tests capture standard output around the constructor. Statements
 * then answer with a flag: 1 for success, 0 for a duplicate and -1 for other failures of execute,
 * true or false for query. RawConn opens the same file outside the pool, to prepare an older table
 * or to hold a lock.
 */
#include "db/conn_pool_raii.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <thread>

#include "db/sqlite_sqlal.h"
#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// GoogleTest builds a new fixture for each test, so a database made in one test is not carried
// into the next.
class HolderTest : public KeyedTest {
 protected:
  TempDir dir{"holder"};
  std::string db() const { return dir.file("img.db"); }

  static std::vector<std::string> column_names(StatementRunner& h, const std::string& table) {
    std::vector<std::string> out;
    // Field 0 of a table_info row is the column's position and field 1 its name.
    for (const Row& r : h.query("PRAGMA table_info(" + table + ")").res) out.push_back(*db_text(r[1]));
    return out;
  }
  // The ordering lets callers compare the whole list, whatever order the indexes were made in.
  static std::vector<std::string> index_names(StatementRunner& h) {
    std::vector<std::string> out;
    for (const Row& r : h.query("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name").res)
      out.push_back(*db_text(r[0]));
    return out;
  }
};

// The column order of a newly made table. An upgraded table has the same eight names, but with
// main_body last.
const std::vector<std::string> kColumns = {"id",         "file_name", "path",    "category",
                                           "image_info", "main_body", "updates", "img_feature"};

TEST_F(HolderTest, NewFileGetsTableAndIndexesQuietly) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  CaptureStdout();
  ConnPoolRAII h("feature_table", pool);
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(h.ok()) << h.error();
  // The pattern has to match the whole output, so a new file may print the timing line and nothing
  // about indexes or columns.
  EXPECT_THAT(out, MatchesRegex("The function 'init_db' took [0-9]+\\.[0-9]{4} seconds to run\\.\n"));
  EXPECT_EQ(column_names(h, "feature_table"), kColumns);
  EXPECT_EQ(index_names(h), (std::vector<std::string>{"category_image_info_index", "category_index",
                                                      "image_info_index", "path_md5_index"}));
  // The holder is still alive and keeps the pool's only connection.
  EXPECT_EQ(pool->get_free_conn(), 0);
}

TEST_F(HolderTest, UpToDateFileIsLeftAsItIs) {
  auto pool = std::make_shared<ConnPool>(db(), 2);
  { ConnPoolRAII first("feature_table", pool); }
  EXPECT_EQ(pool->get_free_conn(), 2);  // given back
  CaptureStdout();
  ConnPoolRAII h("feature_table", pool);
  const std::string out = GetCapturedStdout();
  // For a column that is already there the text reads "has been successfully added"; the upgrade
  // of an older table prints "add successfully" instead. The two texts tell the two paths apart.
  EXPECT_THAT(out, HasSubstr("Index 'category_index' already exists.\n"
                             "Index 'image_info_index' already exists.\n"
                             "Index 'category_image_info_index' already exists.\n"
                             "Column main_body has been successfully added.\n"));
}

TEST_F(HolderTest, OlderTableIsUpgraded) {
  {
    // This table has seven columns, no main_body and no index. The inner block closes the
    // connection before the pool opens the file.
    RawConn raw(db());
    ASSERT_EQ(raw.exec("CREATE TABLE feature_table (id INTEGER PRIMARY KEY, file_name VARCHAR(255), "
                       "path VARCHAR(500), category VARCHAR(500), image_info VARCHAR(255), updates VARCHAR(255), "
                       "img_feature longtext);"
                       "INSERT INTO feature_table VALUES (7, 'a.jpg', '/g/a.jpg', '/g', NULL, 't', '[1.0]')"),
              SQLITE_OK);
  }
  auto pool = std::make_shared<ConnPool>(db(), 1);
  CaptureStdout();
  SQLiteSQLAL sql(pool);
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(sql.ok()) << sql.error();
  EXPECT_THAT(out, HasSubstr("Index 'category_index' created successfully.\n"
                             "Index 'image_info_index' created successfully.\n"
                             "Index 'category_image_info_index' created successfully.\n"
                             "Column main_body add successfully.\n"));
  auto cols = column_names(sql.conn_pool(), "feature_table");
  // SQLite appends an added column at the end, so main_body comes eighth here and not sixth as in
  // kColumns.
  EXPECT_EQ(cols.back(), "main_body");
  EXPECT_EQ(cols.size(), 8u);
  // The upgrade adds three indexes; path_md5_index comes only with a newly made table.
  EXPECT_EQ(index_names(sql.conn_pool()),
            (std::vector<std::string>{"category_image_info_index", "category_index", "image_info_index"}));
  // The old row reads on, its main_body NULL.
  Rows rows = sql.select_paths({7});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], DbValue(std::string("/g/a.jpg")));
  EXPECT_TRUE(is_null(rows[0][2]));
}

TEST_F(HolderTest, ResultPairs) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  ConnPoolRAII h("feature_table", pool);
  const std::string insert = "INSERT INTO feature_table (id, path) VALUES (?, ?)";
  EXPECT_EQ(h.execute(insert, {int64_t{1}, std::string("/a")}).flag, 1);
  ExecuteResult dup = h.execute(insert, {int64_t{1}, std::string("/b")});
  // A duplicate gets a flag of its own, so a caller can tell a row that is already there from a
  // real failure.
  EXPECT_EQ(dup.flag, 0);
  EXPECT_EQ(dup.error_msg, "Operation failed due to data duplication: UNIQUE constraint failed: feature_table.id");
  QueryResult q = h.query("SELECT path FROM feature_table");
  ASSERT_TRUE(q.flag);
  ASSERT_EQ(q.res.size(), 1u);
  EXPECT_EQ(q.res[0][0], DbValue(std::string("/a")));

  // VALUE in place of VALUES stops the parser, so the missing table is not what gets reported.
  ExecuteResult bad = h.execute("INSERT INTO nowhere VALUE (1)");
  EXPECT_EQ(bad.flag, -1);
  EXPECT_THAT(bad.error_msg, HasSubstr("syntax error"));

  // Finding no row is a success with an empty list; only the flag tells it from a failed query.
  QueryResult none = h.query("SELECT id FROM feature_table WHERE id = ?", {int64_t{99}});
  EXPECT_TRUE(none.flag);
  EXPECT_TRUE(none.res.empty());

  // SQLite itself would read an unbound parameter as NULL and find nothing. The holder compares
  // the counts and refuses the statement.
  QueryResult unbound = h.query("SELECT id FROM feature_table WHERE id = ?");
  EXPECT_FALSE(unbound.flag);
  EXPECT_THAT(unbound.error_msg, HasSubstr("Incorrect number of bindings"));

  // Text with a second statement is refused, and the table found just below shows that the DROP
  // did not run.
  QueryResult two = h.query("SELECT 1; DROP TABLE feature_table");
  EXPECT_FALSE(two.flag);
  EXPECT_TRUE(h.is_exist("feature_table"));
  // The index does exist in this new file, but is_exist answers for tables only.
  EXPECT_FALSE(h.is_exist("path_md5_index"));
  EXPECT_FALSE(h.is_exist("no_table"));
}

TEST_F(HolderTest, FailedStatementLeavesNoTransactionOpen) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  ConnPoolRAII h("feature_table", pool);
  // Three rounds open a transaction by hand and end it in different ways: a successful execute
  // commits, while a failed query and a failed execute roll back. sqlite3_get_autocommit is
  // non-zero only when no transaction is open.
  ASSERT_TRUE(h.query("BEGIN").flag);
  ASSERT_EQ(h.execute("INSERT INTO feature_table (id) VALUES (5)").flag, 1);  // committed at once
  EXPECT_TRUE(sqlite3_get_autocommit(h.connRAII()));
  ASSERT_TRUE(h.query("BEGIN").flag);
  EXPECT_FALSE(h.query("SELECT nothing FROM feature_table").flag);
  EXPECT_TRUE(sqlite3_get_autocommit(h.connRAII()));
  ASSERT_TRUE(h.query("BEGIN").flag);
  EXPECT_EQ(h.execute("INSERT INTO feature_table (id) VALUES (5)").flag, 0);
  EXPECT_TRUE(sqlite3_get_autocommit(h.connRAII()));
  // Another connection can take the whole file.
  RawConn other(db(), 100);
  EXPECT_EQ(other.exec("BEGIN EXCLUSIVE; COMMIT;"), SQLITE_OK);
  // Only the first insert of id 5 went in; the second broke the unique key, so the count is 1.
  EXPECT_EQ(h.query("SELECT COUNT(*) FROM feature_table").res[0][0], DbValue(int64_t{1}));
}

TEST_F(HolderTest, NoFreeConnectionMeansNoHolder) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  ConnPoolRAII first("feature_table", pool);
  // The pool's one connection is taken, so this holder is built without any. It keeps the reason
  // in error() and its statements answer -1.
  ConnPoolRAII second("feature_table", pool);
  EXPECT_FALSE(second.ok());
  EXPECT_THAT(second.error(), HasSubstr("no free connection"));
  EXPECT_EQ(second.execute("INSERT INTO feature_table (id) VALUES (1)").flag, -1);
  std::string err;
  EXPECT_EQ(SQLiteSQLAL::create(pool, &err), nullptr);
  EXPECT_THAT(err, HasSubstr("no free connection"));
}

TEST_F(HolderTest, WrongKeyAndNonDatabaseFailAtConstruction) {
  { ConnPoolRAII h("feature_table", std::make_shared<ConnPool>(db(), 1)); }
  const std::string notdb = dir.file("notes.db");
  { std::ofstream(notdb) << std::string(4096, 'x'); }

  // A database without a key of its own beside it (as an older version left it),
  // opened with another installation's key (a missing one is never made for an
  // existing database).
  std::filesystem::remove(std::string(db()) + ".key");
  TempDir other_keys("otherkeys");
  // The temporary stream closes at the end of this statement, so the key is in the file before the
  // settings are pointed at it.
  std::ofstream(other_keys.path() / "keys.ini") << "SQL_KEY=another-installation-0123456789\n";
  Settings::set_key_file(other_keys.path() / "keys.ini");
  std::string err;
  auto pool = std::make_shared<ConnPool>(db(), 1);
  EXPECT_EQ(SQLiteSQLAL::create(pool, &err), nullptr);
  EXPECT_EQ(err, "file is encrypted or is not a database");
  // A holder that fails while being built has to return its connection, or each failed try would
  // shrink the pool.
  EXPECT_EQ(pool->get_free_conn(), 1);  // given back
  // The key file is not tied to this pool, so the test keys are put back before another database
  // is opened.
  use_test_keys();

  // Both cases expect the same text, so a message left from the first would hide a missing one in
  // the second.
  err.clear();
  EXPECT_EQ(SQLiteSQLAL::create(std::make_shared<ConnPool>(notdb, 1), &err), nullptr);
  EXPECT_EQ(err, "file is encrypted or is not a database");
  EXPECT_EQ(first_bytes(notdb, 4096), std::string(4096, 'x'));  // untouched
}

TEST_F(HolderTest, WaitsOutAnotherConnectionsLock) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  ConnPoolRAII h("feature_table", pool);
  RawConn other(db());
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  // The lock is let go from a second thread because the insert below blocks this one until then.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  ExecuteResult r = h.execute("INSERT INTO feature_table (id) VALUES (1)");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_EQ(r.flag, 1) << r.error_msg;
  // The bound is 200 ms and not 300 because the other thread may have begun its sleep before start
  // was read.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
}

TEST_F(HolderTest, LockHeldLongerThanTheBusyTimeoutFailsCleanly) {
  // With 100 ms to wait, the insert gives up while the other connection still holds the file.
  auto pool = std::make_shared<ConnPool>(db(), 1, /*busy_timeout_ms=*/100);
  SQLiteSQLAL sql(pool);
  ASSERT_TRUE(sql.ok());
  // Opened only after the holder is built, because creating the table needs the lock that this
  // connection then takes.
  RawConn other(db());
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ExecuteResult r = sql.conn_pool().execute("INSERT INTO feature_table (id) VALUES (1)");
  EXPECT_EQ(r.flag, -1);
  EXPECT_EQ(r.error_msg, "database is locked");
  EXPECT_TRUE(sqlite3_get_autocommit(sql.conn_pool().connRAII()));
  CaptureStdout();
  sql.vacuum_database();
  EXPECT_EQ(GetCapturedStdout(), "Failed to vacuum database: database is locked\n");
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  // The same id goes in with flag 1, so the attempt that timed out left no row behind; otherwise
  // this would be a duplicate with flag 0.
  EXPECT_EQ(sql.conn_pool().execute("INSERT INTO feature_table (id) VALUES (1)").flag, 1);
  CaptureStdout();
  sql.vacuum_database();
  EXPECT_EQ(GetCapturedStdout(), "Database vacuumed successfully.\n");
}

TEST_F(HolderTest, TransactionCommitsOrRollsBackAsAWhole) {
  auto pool = std::make_shared<ConnPool>(db(), 1);
  ConnPoolRAII h("feature_table", pool);
  // The result the function returns decides the outcome: flag 1 commits the three rows, and the
  // early return hands a failed insert on as the result of the whole.
  ExecuteResult r = h.transaction([](Transaction& tx) {
    for (int64_t i = 1; i <= 3; ++i)
      if (auto e = tx.execute("INSERT INTO feature_table (id) VALUES (?)", {i}); !e.ok()) return e;
    return ExecuteResult{1, {}};
  });
  EXPECT_EQ(r.flag, 1);
  r = h.transaction([](Transaction& tx) {
    // This insert works by itself, but the duplicate after it rolls back both. The count below
    // therefore stays at 3 and not 4.
    tx.execute("INSERT INTO feature_table (id) VALUES (4)");
    return tx.execute("INSERT INTO feature_table (id) VALUES (1)");  // duplicate
  });
  EXPECT_EQ(r.flag, 0);
  EXPECT_THAT(r.error_msg, HasSubstr("Operation failed due to data duplication: "));
  EXPECT_EQ(h.query("SELECT COUNT(*) FROM feature_table").res[0][0], DbValue(int64_t{3}));
  EXPECT_TRUE(sqlite3_get_autocommit(h.connRAII()));
}

}  // namespace
