// Every statement a scan runs for one picture (the save of a batch, a record's own
// save, the rescan's removal of a picture read again, the thumbnail checks and the
// index build's pages) must find its rows through an index that narrows to the
// picture: a statement that visits the rows of the whole gallery makes a scan's
// cost grow with the square of the gallery. The statements are caught as they run
// on a filled database, then planned again with EXPLAIN QUERY PLAN.

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/id_worker.h"
#include "core/settings.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "pipeline/save_data2sql.h"
#include "gallery_database.h"
#include "test_support.h"

using namespace pixorant;
using namespace pixorant::testing;
namespace fs = std::filesystem;

namespace {

int catch_statement(unsigned type, void* ctx, void* p, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  if (sql) static_cast<std::set<std::string>*>(ctx)->insert(sql);
  sqlite3_free(sql);
  return 0;
}

class StatementPlans : public GalleryDatabase {
 protected:
  StatementPlans() : GalleryDatabase("plans") {}

  void SetUp() override {
    GalleryDatabase::SetUp();
    if (HasFatalFailure()) return;
    // Two galleries of 3000 rows each, some of them failed pictures, and no
    // statistics: what a real library looks like to the engine's planner.
    const ExecuteResult filled = sql->conn_pool().transaction([&](Transaction& tx) {
      for (int g = 0; g < 2; ++g) {
        const std::string folder = g == 0 ? gallery().string() : (dir.path() / "other").string();
        for (int i = 0; i < 3000; ++i) {
          PictureRecord r;
          r.id = ids.get_id();
          r.file_name = std::to_string(i) + ".jpg";
          r.path = folder + "/" + r.file_name;
          r.folder = folder;
          if (i % 7 == 0) r.image_info = "cannot be read";
          r.img_feature = i % 2 ? "" : "{\"0\": [0.5]}";
          const ExecuteResult added = sql->add_data(tx, r);
          if (!added.ok()) return added;
        }
      }
      return ExecuteResult{1, {}};
    });
    ASSERT_TRUE(filled.ok()) << filled.error_msg;
  }


  ImageFeatureRecord record(const std::string& name) {
    ImageFeatureRecord r;
    r.filled = true;
    r.id = ids.get_id();
    r.file_name = name;
    r.path = (gallery() / name).string();
    r.folder = gallery().string();
    r.img_feature = "{\"0\": [0.25]}";
    r.thumbnail_folder = thumbs().string();
    r.scan_or_in = "scan";
    return r;
  }

  // The plan lines of one statement.
  std::vector<std::string> plan(const std::string& statement) {
    const QueryResult q = sql->conn_pool().query("EXPLAIN QUERY PLAN " + statement);
    EXPECT_TRUE(q.flag) << statement << ": " << q.error_msg;
    std::vector<std::string> lines;
    for (const Row& row : q.res)
      if (!row.empty())
        if (auto detail = db_text(row.back())) lines.push_back(*detail);
    return lines;
  }
};

// A plan line that finds the rows of one picture: by its path or by its id. A page of
// the index build walks the gallery's index in the order of the ids from the last id
// it read, and stops at its limit: what it visits is the page.
bool narrows_to_the_picture(const std::string& statement, const std::string& line) {
  if (line.find("feature_table") == std::string::npos) return line.find("TEMP B-TREE") == std::string::npos;
  if (line.find("SEARCH") == std::string::npos) return false;
  for (const char* key : {"(path=?", "(rowid=?)", "rowid>?"})
    if (line.find(key) != std::string::npos) return true;
  return statement.find("ORDER BY id LIMIT") != std::string::npos &&
         line.find("INDEX category_index (category=?)") != std::string::npos;
}

TEST_F(StatementPlans, EveryStatementOfOnePictureUsesAnIndexThatNarrowsToIt) {
  std::set<std::string> statements;
  sqlite3* conn = sql->conn_pool().connRAII();
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, catch_statement, &statements), SQLITE_OK);

  SaveData2Sql::Options options;
  options.thumbnail_switch = [] { return false; };
  SaveData2Sql saver(*sql, options);
  std::vector<ImageFeatureRecord> batch;
  for (const char* name : {"10.jpg", "new-a.jpg", "new-b.jpg"}) batch.push_back(record(name));
  for (const ExecuteResult& r : saver.save_batch(batch)) EXPECT_EQ(r.flag, 1) << r.error_msg;
  EXPECT_EQ(saver.save_sql_data(record("11.jpg")).flag, 1);
  // A record whose thumbnail cannot be written takes its row back out.
  ImageFeatureRecord no_thumbnail = record("12.jpg");
  no_thumbnail.thumbnail_folder = (dir.path() / "missing").string();
  EXPECT_EQ(saver.save_sql_data(no_thumbnail).flag, -1);

  // The rescan's removal of a picture that is read again.
  const std::string again = (gallery() / "20.jpg").string();
  const QueryResult found = sql->select_ids_of_path(gallery().string(), again);
  ASSERT_TRUE(found.flag);
  EXPECT_EQ(found.res.size(), 1u);
  EXPECT_TRUE(sql->del_data_path(gallery_key(gallery().string()), again).ok());
  EXPECT_EQ(sql->path_has_row(again), false);
  EXPECT_TRUE(sql->select_path(12345).flag);
  EXPECT_TRUE(sql->select_feature(12345).flag);

  // The index build's pages.
  PageSequence pages = sql->get_data_in_batches(500, gallery().string());
  Rows page;
  for (int i = 0; i < 3 && pages.next(page); ++i) {
  }
  EXPECT_FALSE(pages.failed()) << pages.error();
  sqlite3_trace_v2(conn, 0, nullptr, nullptr);

  int planned = 0;
  for (const std::string& statement : statements) {
    if (statement.find("feature_table") == std::string::npos || statement.starts_with("INSERT")) continue;
    const std::vector<std::string> lines = plan(statement);
    EXPECT_FALSE(lines.empty()) << statement;
    for (const std::string& line : lines)
      EXPECT_TRUE(narrows_to_the_picture(statement, line)) << statement << "\n  " << line;
    ++planned;
  }
  // The deletion of older rows, the rescan's lookup and deletion, the thumbnail
  // check, the two lookups by id, the row taken back and the pages.
  EXPECT_GE(planned, 8);
}

// The guard of the check: a statement on the gallery alone is seen for what it is.
TEST_F(StatementPlans, AStatementOverTheGalleryIsNotTakenForOneOfAPicture) {
  const std::string statement =
      "SELECT id FROM feature_table WHERE category = '" + gallery_key(gallery().string()) + "' AND path = 'x'";
  const std::vector<std::string> lines = plan(statement);
  ASSERT_FALSE(lines.empty());
  // Without the unary plus the engine plans this on a gallery index.
  bool all_narrow = true;
  for (const std::string& line : lines) all_narrow &= narrows_to_the_picture(statement, line);
  EXPECT_FALSE(all_narrow) << lines.front();
}

}  // namespace
