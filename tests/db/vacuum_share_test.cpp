// A vacuum rewrites the whole database: clearing the vectors of a few rows must not
// pay for it, clearing most of them must still give the space back, unless that
// space is small enough to wait for the next rows.
#include <gtest/gtest.h>

#include "db/sqlite_sqlal.h"
#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

constexpr int64_t kRows = 200;

class VacuumShareTest : public KeyedTest {
 protected:
  void SetUp() override {
    KeyedTest::SetUp();
    pool = std::make_shared<ConnPool>(dir.file("img.db"), 2);
    CaptureStdout();
    sql = SQLiteSQLAL::create(pool);
    GetCapturedStdout();
    ASSERT_NE(sql, nullptr);
    // The share alone decides here; the minimum is tested on its own.
    sql->set_vacuum_minimum_bytes(0);
    // Rows with vectors of a few pages each, as stored feature texts are.
    insert_rows(1, kRows, "/g", '7');
  }

  // Rows `first` to `last` of gallery `category`, each with a stored text of `fill`.
  void insert_rows(int64_t first, int64_t last, const std::string& category, char fill) {
    const std::string feature(6000, fill);
    ExecuteResult r = sql->conn_pool().transaction([&](Transaction& tx) {
      for (int64_t id = first; id <= last; ++id) {
        auto e = tx.execute("INSERT INTO feature_table (id, file_name, path, category, img_feature) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {id, "p.jpg", category + "/p" + std::to_string(id) + ".jpg", category, feature});
        if (!e.ok()) return e;
      }
      return ExecuteResult{1, {}};
    });
    ASSERT_EQ(r.flag, 1) << r.error_msg;
  }

  int64_t pragma(const char* name) {
    const QueryResult q = sql->conn_pool().query(std::string("PRAGMA ") + name + ";");
    EXPECT_TRUE(q.flag) << q.error_msg;
    if (!q.flag || q.res.empty() || q.res.front().empty()) return -1;
    return db_int(q.res.front().front()).value_or(-1);
  }

  static std::vector<int64_t> ids_up_to(int64_t last) {
    std::vector<int64_t> ids;
    for (int64_t id = 1; id <= last; ++id) ids.push_back(id);
    return ids;
  }

  TempDir dir{"vacuum-share"};
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
};

}  // namespace

TEST_F(VacuumShareTest, ClearingAFewVectorsLeavesTheFileAsItIs) {
  const int64_t pages = pragma("page_count");
  CaptureStdout();
  const ExecuteResult r = sql->clear_feature_by_ids({3, 4});
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r.flag, 1) << r.error_msg;
  EXPECT_THAT(out, Not(HasSubstr("vacuum")));
  EXPECT_GT(pragma("freelist_count"), 0) << "the freed pages wait for the next vacuum";
  EXPECT_EQ(pragma("page_count"), pages);
  EXPECT_EQ(sql->count_category_data_feature_is_none("/g"), 2);
}

TEST_F(VacuumShareTest, ClearingMostVectorsGivesTheSpaceBack) {
  const int64_t pages = pragma("page_count");
  CaptureStdout();
  const ExecuteResult r = sql->clear_feature_by_ids(ids_up_to(kRows * 3 / 4));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r.flag, 1) << r.error_msg;
  EXPECT_THAT(out, HasSubstr("Database vacuumed successfully.\n"));
  EXPECT_EQ(pragma("freelist_count"), 0);
  EXPECT_LT(pragma("page_count"), pages / 2);
  EXPECT_EQ(sql->count_category_data_feature_is_none("/g"), kRows * 3 / 4);
}

TEST_F(VacuumShareTest, VacuumsOnlyFromTheGivenShareOfFreePages) {
  ASSERT_EQ(sql->del_data_ids(ids_up_to(kRows / 10)).flag, 1);  // about a tenth of the pages free
  const int64_t free_pages = pragma("freelist_count");
  const int64_t pages = pragma("page_count");
  ASSERT_GT(free_pages, 0);
  const double share = static_cast<double>(free_pages) / static_cast<double>(pages);
  struct Case {
    double free_share;
    bool vacuums;
  };
  for (const Case c : {Case{0.5, false}, Case{share * 1.05, false}, Case{share * 0.95, true}, Case{0.0, true}}) {
    SCOPED_TRACE(c.free_share);
    CaptureStdout();
    const bool vacuumed = sql->vacuum_when_it_pays(c.free_share);
    GetCapturedStdout();
    EXPECT_EQ(vacuumed, c.vacuums);
    EXPECT_EQ(pragma("freelist_count") == 0, c.vacuums);
    if (c.vacuums) break;  // nothing is free any more
  }
}

TEST_F(VacuumShareTest, FreeSpaceUnderTheMinimumWaitsForTheNextRows) {
  sql->set_vacuum_minimum_bytes(SQLiteSQLAL::kVacuumMinimumBytes);
  const int64_t pages = pragma("page_count");
  CaptureStdout();
  ASSERT_EQ(sql->clear_feature_by_ids(ids_up_to(kRows * 3 / 4)).flag, 1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("vacuum")));
  EXPECT_GT(pragma("freelist_count"), pages / 2) << "most of the file is free, and under the minimum";
  // The next scan's rows take the free pages: the file does not grow.
  insert_rows(kRows + 1, kRows + kRows / 2, "/h", '8');
  if (HasFatalFailure()) return;
  EXPECT_LE(pragma("page_count"), pages);
  // From the minimum on, the same share is given back.
  sql->set_vacuum_minimum_bytes(pragma("freelist_count") * pragma("page_size"));
  CaptureStdout();
  EXPECT_TRUE(sql->vacuum_when_it_pays(0.0));
  GetCapturedStdout();
  EXPECT_EQ(pragma("freelist_count"), 0);
}

// Ids past one statement's bound values go in one transaction, and the connection's
// secure delete is what it was afterwards (only the clear writes less).
TEST_F(VacuumShareTest, ClearingManyGroupsOfIdsKeepsTheConnectionsSecureDelete) {
  sql->set_vacuum_minimum_bytes(SQLiteSQLAL::kVacuumMinimumBytes);
  insert_rows(kRows + 1, kRows + 1000, "/m", '9');
  if (HasFatalFailure()) return;
  const int64_t secure = pragma("secure_delete");
  CaptureStdout();
  const ExecuteResult r = sql->clear_feature_by_ids(ids_up_to(kRows + 1000));
  GetCapturedStdout();
  EXPECT_EQ(r.flag, 1) << r.error_msg;
  EXPECT_EQ(sql->count_category_data_feature_is_none("/g"), kRows);
  EXPECT_EQ(sql->count_category_data_feature_is_none("/m"), 1000);
  EXPECT_EQ(pragma("secure_delete"), secure);
}
