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
    // A file made before the pointer maps (these cases are its rules); a new file's are
    // tested on their own below.
    if (!with_pointer_maps) {
      ASSERT_TRUE(sql->conn_pool().query("PRAGMA auto_vacuum = NONE;").flag);
      ASSERT_TRUE(sql->conn_pool().query("VACUUM;").flag);
      ASSERT_EQ(pragma("auto_vacuum"), 0);
    }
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

  bool with_pointer_maps = false;
  TempDir dir{"vacuum-share"};
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
};

// A file made now: it keeps pointer maps from its first page on.
class NewFileVacuumTest : public VacuumShareTest {
 protected:
  void SetUp() override {
    with_pointer_maps = true;
    VacuumShareTest::SetUp();
  }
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

// ---- a file with pointer maps ----

// The pages of cleared texts leave the file at once, without a whole rewrite, however
// few they are: none of them stays in the file with its old content.
TEST_F(NewFileVacuumTest, ClearingGivesBackThePagesOfTheTextsWithoutARewrite) {
  ASSERT_EQ(pragma("auto_vacuum"), 2) << "a new file keeps pointer maps";
  sql->set_vacuum_minimum_bytes(SQLiteSQLAL::kVacuumMinimumBytes);
  struct Case {
    const char* name;
    int64_t last;  // rows 1..last cleared (cumulative)
  };
  int64_t pages = pragma("page_count");
  for (const Case c : {Case{"a few", 2}, Case{"most", kRows * 3 / 4}, Case{"all", kRows}}) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    const ExecuteResult r = sql->clear_feature_by_ids(ids_up_to(c.last));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(r.flag, 1) << r.error_msg;
    EXPECT_THAT(out, Not(HasSubstr("vacuum")));
    EXPECT_EQ(pragma("freelist_count"), 0) << "a freed page still holds a cleared text";
    EXPECT_LT(pragma("page_count"), pages);
    pages = pragma("page_count");
    EXPECT_EQ(sql->count_category_data_feature_is_none("/g"), c.last);
  }
  // Every text cleared: the file is about the rows' size (a tenth of what it was).
  EXPECT_LT(pages * pragma("page_size"), kRows * 1000);
}

// A clear gives back the pages it freed and a bounded few of those left before (a
// deleted gallery's, say): the work stays the clear's size.
TEST_F(NewFileVacuumTest, WhatEarlierDeletionsLeftGoesAFewPagesAClear) {
  ASSERT_EQ(sql->del_data_ids(ids_up_to(kRows / 2)).flag, 1);
  const int64_t left = pragma("freelist_count");
  const int64_t leftover_pages = SQLiteSQLAL::kLeftoverBytesPerClear / pragma("page_size");
  ASSERT_GT(left, 0);
  CaptureStdout();
  ASSERT_EQ(sql->clear_feature_by_ids({kRows}).flag, 1);
  GetCapturedStdout();
  EXPECT_EQ(pragma("freelist_count"), std::max<int64_t>(left - leftover_pages, 0));
  // A given bound is kept, and 0 gives back nothing.
  ASSERT_EQ(sql->del_data_ids({kRows - 1, kRows - 2}).flag, 1);
  const int64_t now = pragma("freelist_count");
  ASSERT_GT(now, 1);
  EXPECT_FALSE(sql->give_back_free_pages(0));
  EXPECT_EQ(pragma("freelist_count"), now);
  EXPECT_TRUE(sql->give_back_free_pages(1));
  EXPECT_EQ(pragma("freelist_count"), now - 1);
  EXPECT_TRUE(sql->vacuum_when_it_pays());
  EXPECT_EQ(pragma("freelist_count"), 0);
}

// A file made before the pointer maps gets them at its next whole vacuum (the one its
// rules made anyway), once: from then on its clears give pages back without one.
TEST_F(VacuumShareTest, AnOlderFileGetsPointerMapsAtItsNextWholeVacuum) {
  CaptureStdout();
  ASSERT_EQ(sql->clear_feature_by_ids({1, 2}).flag, 1);
  EXPECT_THAT(GetCapturedStdout(), Not(HasSubstr("vacuum")));
  EXPECT_EQ(pragma("auto_vacuum"), 0) << "no rewrite for a few pages";
  CaptureStdout();
  ASSERT_EQ(sql->clear_feature_by_ids(ids_up_to(kRows * 3 / 4)).flag, 1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("Database vacuumed successfully.\n"));
  EXPECT_EQ(pragma("auto_vacuum"), 2);
  const int64_t pages = pragma("page_count");
  CaptureStdout();
  ASSERT_EQ(sql->clear_feature_by_ids({kRows}).flag, 1);
  EXPECT_THAT(GetCapturedStdout(), Not(HasSubstr("vacuum")));
  EXPECT_EQ(pragma("freelist_count"), 0);
  EXPECT_LT(pragma("page_count"), pages);
}
