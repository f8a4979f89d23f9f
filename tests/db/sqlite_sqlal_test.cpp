/*
 * Tests the table of pictures: adding records, counting and finding them by gallery, reading them
 * in pages, and deleting them one by one or in groups. The fixture puts one SQLiteSQLAL on a pool
 * of two, and that object keeps a connection for itself until it is destroyed. Galleries are
 * stored and looked up by a canonical folder path, so different spellings of a folder meet in the
 * same rows; del_data_path() is the exception and compares the text as given. Failures come back
 * as flags, error texts or printed lines, which is why many tests capture standard output.
 */
#include "db/sqlite_sqlal.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/text_forms.h"
#include "db/gallery_key.h"
#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

DbValue T(const std::string& s) { return DbValue(s); }
DbValue I(int64_t n) { return DbValue(n); }

class SqlalTest : public KeyedTest {
 protected:
  // The base class goes first because the keys must be in place before the pool creates the
  // database.
  void SetUp() override {
    KeyedTest::SetUp();
    gallery = (dir.path() / "gallery").string();
    fs::create_directories(gallery);
    pool = std::make_shared<ConnPool>(dir.file("img.db"), 2);
    CaptureStdout();
    sql = SQLiteSQLAL::create(pool);
    const std::string out = GetCapturedStdout();
    ASSERT_NE(sql, nullptr);
    EXPECT_THAT(out, HasSubstr("sqlite 启动\n"));
  }

  // An empty folder stands for the fixture's gallery. image_info is left unset, which makes the
  // record a success for the failure counts.
  PictureRecord record(int64_t id, const std::string& name, const std::string& folder = "") {
    PictureRecord r;
    r.id = id;
    r.file_name = name;
    r.folder = folder.empty() ? gallery : folder;
    r.path = r.folder + "/" + name;
    r.main_body = true;
    r.img_feature = "[[0.5]]";
    return r;
  }

  // Many rows in one transaction (one commit per row would take long).
  void bulk_insert(int64_t first_id, int64_t count, const std::string& category) {
    // A failed insert returns its own result from the callback, and transaction() passes it on to
    // the assertion below.
    ExecuteResult r = sql->conn_pool().transaction([&](Transaction& tx) {
      for (int64_t i = 0; i < count; ++i) {
        const int64_t id = first_id + i;
        // The category is written as given, without the canonical form add_data() applies, so
        // callers have to pass a folder already spelled that way. img_feature stays NULL.
        auto e = tx.execute("INSERT INTO feature_table (id, file_name, path, category) VALUES (?, ?, ?, ?)",
                            {id, "p" + std::to_string(id) + ".jpg",
                             category + "/p" + std::to_string(id) + ".jpg", category});
        if (!e.ok()) return e;
      }
      return ExecuteResult{1, {}};
    });
    ASSERT_EQ(r.flag, 1) << r.error_msg;
  }

  // next() answers false both at the end and on an error, so failed() has to be asked afterwards
  // to know that the pages were complete.
  static std::vector<size_t> page_sizes(PageSequence seq) {
    std::vector<size_t> sizes;
    Rows page;
    while (seq.next(page)) sizes.push_back(page.size());
    EXPECT_FALSE(seq.failed()) << seq.error();
    return sizes;
  }

  // Runs `fn` and answers what it printed.
  template <class F>
  static std::string printed(F&& fn) {
    // Only one capture of standard output can be active at a time, so `fn` must not start one
    // itself.
    CaptureStdout();
    fn();
    return GetCapturedStdout();
  }

  // Members are destroyed in reverse order: the SQL object gives back its connection while the
  // pool exists, and the folder goes last.
  TempDir dir{"sqlal"};
  std::string gallery;
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
};

TEST_F(SqlalTest, AddDataStoresTheRecord) {
  PictureRecord r = record(11, "a.jpg");
  r.folder = gallery + "/./sub/../";  // not in canonical form
  const std::string before = now_text();
  ASSERT_EQ(sql->add_data(r).flag, 1);
  const std::string after = now_text();
  QueryResult q = sql->conn_pool().query(
      "SELECT id, file_name, path, category, image_info, main_body, updates, img_feature FROM feature_table");
  ASSERT_TRUE(q.flag);
  ASSERT_EQ(q.res.size(), 1u);
  const Row& row = q.res[0];
  EXPECT_EQ(row[0], I(11));
  EXPECT_EQ(row[1], T("a.jpg"));
  EXPECT_EQ(row[2], T(r.path));  // path unchanged
  // The dots and the part "sub/.." are resolved although no folder sub exists, which leaves the
  // plain gallery path.
  EXPECT_EQ(row[3], T(gallery));
  EXPECT_TRUE(is_null(row[4]));
  EXPECT_EQ(row[5], T("1"));
  const std::string updates = *db_text(row[6]);
  // The times are compared as strings, which works because their text form sorts in the order of
  // time.
  EXPECT_GE(updates, before);
  EXPECT_LE(updates, after);
  EXPECT_EQ(row[7], T("[[0.5]]"));
}

TEST_F(SqlalTest, AddDataDuplicateIdKeepsTheFirst) {
  ASSERT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  ExecuteResult dup = sql->add_data(record(1, "b.jpg"));
  EXPECT_EQ(dup.flag, 0);
  EXPECT_THAT(dup.error_msg, ::testing::StartsWith("Operation failed due to data duplication: "));
  // The id has to be unique but the path does not: this record repeats the path of the first under
  // id 2 and is accepted.
  PictureRecord same_path = record(2, "a.jpg");
  same_path.main_body = false;
  same_path.image_info = "无法读取";
  same_path.img_feature = "";
  ASSERT_EQ(sql->add_data(same_path).flag, 1);
  QueryResult q = sql->conn_pool().query("SELECT id, file_name, main_body, image_info FROM feature_table ORDER BY id");
  ASSERT_EQ(q.res.size(), 2u);
  EXPECT_EQ(q.res[0][1], T("a.jpg"));
  EXPECT_EQ(q.res[1][2], T("0"));
  EXPECT_EQ(q.res[1][3], T("无法读取"));
  // Only the second record has a text in image_info, and that is what marks a picture as failed.
  EXPECT_EQ(sql->count_category_failure(gallery), 1);
}

TEST_F(SqlalTest, EmptyTable) {
  EXPECT_EQ(sql->count_category_data(), 0);
  EXPECT_EQ(sql->count_category_data_feature_is_none(), 0);
  EXPECT_EQ(sql->count_category_failure(), 0);
  QueryResult cats = sql->search_category();
  EXPECT_TRUE(cats.flag);
  EXPECT_TRUE(cats.res.empty());
  QueryResult like = sql->like_search("a");
  EXPECT_TRUE(like.flag);
  EXPECT_TRUE(like.res.empty());
  EXPECT_TRUE(page_sizes(sql->get_data_in_batches(10)).empty());
  EXPECT_TRUE(page_sizes(sql->get_path_in_batches(10)).empty());
  EXPECT_EQ(printed([&] { sql->print_all_categories(); }), "No categories found or query failed.\n");
}

TEST_F(SqlalTest, CountsByGallery) {
  const std::string other = (dir.path() / "other").string();
  fs::create_directories(other);
  ASSERT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  PictureRecord failed = record(2, "b.jpg");
  failed.image_info = "broken";
  ASSERT_EQ(sql->add_data(failed).flag, 1);
  ASSERT_EQ(sql->add_data(record(3, "c.jpg", other)).flag, 1);
  sql->conn_pool().execute("UPDATE feature_table SET img_feature = NULL WHERE id = 3");

  struct Case {
    std::optional<std::string> category;
    int64_t all, feature_none, failures;
  };
  // No category and an empty one both mean the whole table. The next three rows spell the same
  // folder differently and must agree, and an unknown folder counts 0 instead of failing.
  const Case cases[] = {
      {std::nullopt, 3, 1, 1},
      {std::string(), 3, 1, 1},
      {gallery, 2, 0, 1},
      {gallery + "/", 2, 0, 1},
      {gallery + "/../gallery/.", 2, 0, 1},
      {other, 1, 1, 0},
      {dir.file("missing"), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category.value_or("<none>"));
    std::string out = printed([&] { EXPECT_EQ(sql->count_category_data(c.category), c.all); });
    EXPECT_THAT(out, MatchesRegex("The function 'count_category_data' took [0-9.]+ seconds to run\\.\n"));
    EXPECT_EQ(sql->count_category_data_feature_is_none(c.category), c.feature_none);
    EXPECT_EQ(sql->count_category_failure(c.category), c.failures);
  }
}

TEST_F(SqlalTest, SelectAndDelete) {
  ASSERT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  ASSERT_EQ(sql->add_data(record(2, "b.jpg")).flag, 1);
  QueryResult p = sql->select_path(1);
  ASSERT_TRUE(p.flag);
  ASSERT_EQ(p.res.size(), 1u);
  EXPECT_EQ(p.res[0], (Row{T(gallery + "/a.jpg"), T("1")}));
  QueryResult f = sql->select_feature(2);
  EXPECT_EQ(f.res[0], (Row{T(gallery + "/b.jpg"), T("[[0.5]]")}));
  // An unknown id is a successful query without rows, so callers must look at the rows and not at
  // the flag alone.
  EXPECT_TRUE(sql->select_path(99).flag);
  EXPECT_TRUE(sql->select_path(99).res.empty());
  EXPECT_TRUE(sql->select_feature(99).res.empty());
  EXPECT_EQ(sql->select_category(gallery + "/").res.size(), 2u);
  auto none_failed = sql->select_image_info(gallery);
  ASSERT_TRUE(none_failed.has_value());
  EXPECT_TRUE(none_failed->empty());

  // del_data_path compares the folder as given.
  EXPECT_EQ(sql->del_data_path(gallery + "/", gallery + "/a.jpg").flag, 1);
  EXPECT_EQ(sql->count_category_data(), 2);
  EXPECT_EQ(sql->del_data_path(gallery, gallery + "/a.jpg").flag, 1);
  EXPECT_EQ(sql->count_category_data(), 1);

  // An empty list must delete nothing; it must not turn into a delete without a condition.
  EXPECT_EQ(sql->del_data_ids({}).flag, 1);
  EXPECT_EQ(sql->count_category_data(), 1);
  EXPECT_EQ(sql->del_data_ids({2, 77}).flag, 1);
  EXPECT_EQ(sql->count_category_data(), 0);
}

TEST_F(SqlalTest, ClearAndDeleteGalleryVacuum) {
  ASSERT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  // The second round finds the features already cleared and has to succeed all the same.
  for (int round = 0; round < 2; ++round) {
    ExecuteResult r;
    const std::string out = printed([&] { r = sql->clear_feature_by_category(gallery + "/"); });
    EXPECT_EQ(r.flag, 1);
    EXPECT_THAT(out, HasSubstr("Database vacuumed successfully.\n"));
    EXPECT_THAT(out, HasSubstr("The function 'clear_feature_by_category' took"));
  }
  // Clearing empties img_feature but keeps the row, so the picture now counts as one without a
  // feature.
  EXPECT_EQ(sql->count_category_data_feature_is_none(gallery), 1);
  ExecuteResult r;
  const std::string out = printed([&] { r = sql->del_data_category(gallery); });
  EXPECT_EQ(r.flag, 1);
  // The window deletes galleries: it never pays for rewriting the whole database.
  EXPECT_THAT(out, Not(HasSubstr("vacuum")));
  EXPECT_EQ(sql->count_category_data(), 0);
}

TEST_F(SqlalTest, SearchCategoryIsDistinctAndDescending) {
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  fs::create_directories(a);
  fs::create_directories(b);
  ASSERT_EQ(sql->add_data(record(1, "1.jpg", a)).flag, 1);
  ASSERT_EQ(sql->add_data(record(2, "2.jpg", b)).flag, 1);
  ASSERT_EQ(sql->add_data(record(3, "3.jpg", a)).flag, 1);
  QueryResult q = sql->search_category();
  ASSERT_TRUE(q.flag);
  // Three rows in two folders give two categories, with b before a because the order is
  // descending.
  EXPECT_EQ(q.res, (Rows{{T(b)}, {T(a)}}));
  const std::string out = printed([&] { sql->print_all_categories(); });
  EXPECT_THAT(out, ::testing::StartsWith("All Categories:\n"));
  EXPECT_THAT(out, HasSubstr(a + "\n"));
}

TEST_F(SqlalTest, LikeSearch) {
  const char* names[] = {"Red_Dress.jpg", "redXdress.png", "蓝色.jpg", "it's.jpg", "plain.jpg"};
  int64_t id = 1;
  for (const char* n : names) ASSERT_EQ(sql->add_data(record(id++, n)).flag, 1);
  sql->conn_pool().execute("INSERT INTO feature_table (id, path) VALUES (100, '/no/name')");
  struct Case {
    std::string name;
    size_t hits;
  };
  // The empty text finds 5 of the 6 rows, since a NULL file name matches no LIKE pattern. The
  // underscore stands for any one character and ASCII case is ignored, so red_dress finds both
  // Red_Dress.jpg and redXdress.png. A percent sign in the text works as a wildcard too.
  const Case cases[] = {{"", 5}, {"red_dress", 2}, {"RED", 2}, {"蓝色", 1}, {"蓝", 1}, {"it's", 1}, {"%.png", 1}, {"zzz", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult q = sql->like_search(c.name);
    ASSERT_TRUE(q.flag) << q.error_msg;
    EXPECT_EQ(q.res.size(), c.hits);
  }
  EXPECT_EQ(sql->count_category_data(), 6);  // a quote in the text changed nothing
}

TEST_F(SqlalTest, PagesOfAGallery) {
  bulk_insert(1, 4500, gallery);
  // The ids start at 10001 to stay clear of the first gallery. 4000 is an exact multiple of the
  // page size used for it, which must not produce an empty third page.
  bulk_insert(10001, 4000, dir.file("four"));
  EXPECT_EQ(page_sizes(sql->get_data_in_batches(2000, gallery)), (std::vector<size_t>{2000, 2000, 500}));
  EXPECT_EQ(page_sizes(sql->get_path_in_batches(2000, dir.file("four") + "/")), (std::vector<size_t>{2000, 2000}));
  // Both galleries together have 8500 rows, hence 4000, 4000 and 500.
  EXPECT_EQ(page_sizes(sql->get_data_in_batches(4000, std::string())), (std::vector<size_t>{4000, 4000, 500}));
  EXPECT_TRUE(page_sizes(sql->get_data_in_batches(100, dir.file("none"))).empty());
  // A page size of 0 ends at once instead of yielding empty pages without end.
  EXPECT_TRUE(page_sizes(sql->get_data_in_batches(0)).empty());

  // Every id once, in order, with its path.
  PageSequence seq = sql->get_path_in_batches(999, gallery);
  Rows page;
  int64_t expect = 1;
  while (seq.next(page))
    for (const Row& r : page) {
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0], I(expect));
      EXPECT_EQ(r[1], T(gallery + "/p" + std::to_string(expect) + ".jpg"));
      ++expect;
    }
  EXPECT_EQ(expect, 4501);
  EXPECT_TRUE(seq.done());
  EXPECT_FALSE(seq.next(page));
}

TEST_F(SqlalTest, PagesStayWholeWhileRowsChange) {
  bulk_insert(1, 300, gallery);
  PageSequence seq = sql->get_data_in_batches(100, gallery);
  Rows page;
  std::set<int64_t> seen;
  ASSERT_TRUE(seq.next(page));
  for (const Row& r : page) seen.insert(*db_int(r[0]));
  // Deleting the delivered rows and adding new ones must not shift the rest.
  std::vector<int64_t> delivered(seen.begin(), seen.end());
  // Ids 1 to 100 go away after the first page. A page found by skipping 100 rows would now begin
  // at id 201 and lose 101 to 200.
  ASSERT_EQ(sql->del_data_ids(delivered).flag, 1);
  // The new ids lie above all earlier ones, so the running sequence still reaches them: 300 + 50 =
  // 350.
  bulk_insert(1000, 50, gallery);
  while (seq.next(page))
    for (const Row& r : page) EXPECT_TRUE(seen.insert(*db_int(r[0])).second) << "delivered twice";
  EXPECT_FALSE(seq.failed());
  EXPECT_EQ(seen.size(), 350u);
}

TEST_F(SqlalTest, FailingPageQueryIsReported) {
  bulk_insert(1, 10, gallery);
  // The timing line is printed when the sequence is made, even if no page is ever asked for.
  std::string out = printed([&] {
    PageSequence untouched = sql->get_data_in_batches(3, gallery);
    (void)untouched;
  });
  EXPECT_THAT(out, MatchesRegex("The function 'get_data_in_batches' took [0-9.]+ seconds to run\\.\n"));
  PageSequence seq = sql->get_data_in_batches(3, gallery);
  Rows page;
  ASSERT_TRUE(seq.next(page));
  ASSERT_EQ(sql->conn_pool().execute("DROP TABLE feature_table").flag, 1);
  EXPECT_FALSE(seq.next(page));
  EXPECT_TRUE(seq.failed());
  EXPECT_EQ(seq.error(), "no such table: feature_table");
  // The page still held the three rows of the first call; a failed call has to empty it so that
  // they are not handled twice.
  EXPECT_TRUE(page.empty());
}

TEST_F(SqlalTest, SelectPathsInGroups) {
  bulk_insert(1, 4500, gallery);
  EXPECT_TRUE(sql->select_paths({}).empty());
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 2500; ++i) ids.push_back(i);
  ids.push_back(-5);     // no such row
  ids.push_back(99999);  // nor this
  // A group of 4000 would hold all 2502 ids and may exceed the engine's parameter limit, yet the
  // rows must come complete. del_data_paths_batch() differs here: it reports such a group as
  // failed.
  for (size_t batch : {size_t{999}, size_t{1000}, size_t{4000}}) {
    SCOPED_TRACE(batch);
    Rows rows = sql->select_paths(ids, batch);
    ASSERT_EQ(rows.size(), 2500u);
    std::set<int64_t> got;
    for (const Row& r : rows) {
      ASSERT_EQ(r.size(), 3u);
      got.insert(*db_int(r[0]));
    }
    EXPECT_EQ(got.size(), 2500u);
  }
  // An id twice within one group comes once.
  EXPECT_EQ(sql->select_paths({7, 7, 8}).size(), 2u);
  // An id in two groups comes once per group.
  EXPECT_EQ(sql->select_paths({7, 7}, 1).size(), 2u);
}

TEST_F(SqlalTest, SelectPathsSkipsAFailingGroup) {
  bulk_insert(1, 10, gallery);
  ASSERT_EQ(sql->conn_pool().execute("ALTER TABLE feature_table RENAME TO gone").flag, 1);
  Rows rows;
  // Three ids in groups of two make two queries. Both fail and are reported, so the first failure
  // does not end the loop.
  const std::string out = printed([&] { rows = sql->select_paths({1, 2, 3}, 2); });
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(out, "查询失败: no such table: feature_table\n查询失败: no such table: feature_table\n");
}

TEST_F(SqlalTest, DeletePathsInBatches) {
  bulk_insert(1, 4500, gallery);
  std::vector<std::string> paths;
  // With the default group of 999 paths, 1000 paths make two groups: the second starts at index
  // 999 and holds a single path.
  for (int64_t i = 1; i <= 1000; ++i) paths.push_back(gallery + "/p" + std::to_string(i) + ".jpg");
  std::string out = printed([&] { EXPECT_TRUE(sql->del_data_paths_batch(paths)); });
  EXPECT_THAT(out, HasSubstr("Successfully deleted batch starting at index 0\n"
                             "Successfully deleted batch starting at index 999\n"
                             "Database vacuumed successfully.\n"));
  EXPECT_THAT(out, HasSubstr("The function 'del_data_paths_batch' took"));
  EXPECT_EQ(sql->count_category_data(), 3500);

  paths.clear();
  // Ids 1001 to 1999 are exactly 999 paths, which fill one group and must not start an empty
  // second one.
  for (int64_t i = 1001; i <= 1999; ++i) paths.push_back(gallery + "/p" + std::to_string(i) + ".jpg");
  out = printed([&] { sql->del_data_paths_batch(paths); });
  EXPECT_THAT(out, HasSubstr("Successfully deleted batch starting at index 0\nDatabase vacuumed"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("index 999")));
  EXPECT_EQ(sql->count_category_data(), 2501);

  // With nothing to delete the vacuum still runs.
  out = printed([&] { sql->del_data_paths_batch({}); });
  EXPECT_THAT(out, HasSubstr("Database vacuumed successfully.\n"));
  out = printed([&] { sql->del_data_paths_batch({"/not/stored.jpg"}); });
  EXPECT_THAT(out, HasSubstr("Successfully deleted batch starting at index 0\n"));

  // A group larger than the engine takes fails alone; the others go on.
  if (pool->parameter_limit() < 4000) {
    paths.clear();
    // These 2501 paths all fall into one group, and a failed group turns the overall answer to
    // false.
    for (int64_t i = 2000; i <= 4500; ++i) paths.push_back(gallery + "/p" + std::to_string(i) + ".jpg");
    out = printed([&] { EXPECT_FALSE(sql->del_data_paths_batch(paths, 4000)); });
    EXPECT_THAT(out, HasSubstr("Error deleting batch starting at index 0: too many SQL variables"));
  }
}

TEST_F(SqlalTest, GalleryWithApostrophe) {
  // Both kinds of quote are in the folder name; the queries must treat it as a value and not as
  // part of the SQL text.
  const std::string odd = (dir.path() / "Tom's \"pictures\"").string();
  fs::create_directories(odd);
  ASSERT_EQ(sql->add_data(record(1, "a.jpg", odd)).flag, 1);
  EXPECT_EQ(page_sizes(sql->get_path_in_batches(5, odd)), (std::vector<size_t>{1}));
  EXPECT_EQ(sql->count_category_data(odd), 1);
  EXPECT_EQ(sql->del_data_category(odd).flag, 1);
  EXPECT_EQ(sql->count_category_data(), 0);
}

TEST_F(SqlalTest, CloseKeepsTheObjectsOwnConnection) {
  EXPECT_EQ(pool->get_free_conn(), 1);
  EXPECT_EQ(printed([&] { sql->close(); }), "数据库已关闭\n");
  // close() takes the pool's free connection away but not the one the object holds, so the insert
  // below still works. Destroying the object gives that one back, and the pool accepts it even
  // now.
  EXPECT_EQ(pool->get_free_conn(), 0);
  EXPECT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  sql.reset();
  EXPECT_EQ(pool->get_free_conn(), 1);
}

TEST_F(SqlalTest, ThreadsShareOneObject) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop goes on changing it. Ids run from 1 to 25, 101 to
      // 125 and so on, so no thread meets another's id and every insert must succeed.
      for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(sql->add_data(record(t * 100 + i + 1, "x.jpg")).flag, 1);
        EXPECT_TRUE(sql->count_category_data(gallery).has_value());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sql->count_category_data(gallery), 100);
}

TEST_F(SqlalTest, TwoPoolsOnOneFileSeeEachOther) {
  auto other_pool = std::make_shared<ConnPool>(dir.file("img.db"), 1);
  auto other = SQLiteSQLAL::create(other_pool);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(sql->add_data(record(1, "a.jpg")).flag, 1);
  EXPECT_EQ(other->count_category_data(gallery), 1);
  // The id was taken through the other pool, so the duplicate is found in the file and not in
  // anything this object remembers.
  EXPECT_EQ(other->add_data(record(1, "b.jpg")).flag, 0);
}

TEST_F(SqlalTest, PrintersShowRows) {
  ASSERT_EQ(sql->add_data(record(5, "a.jpg")).flag, 1);
  std::string out = printed([&] { sql->print_database_data(); });
  EXPECT_THAT(out, ::testing::StartsWith("(5, 'a.jpg', '" + gallery + "/a.jpg'"));
  out = printed([&] { sql->print_table_structure(); });
  // One line is printed for each of the table's eight columns.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
  // The fields are those of SQLite's table_info: position, name, type, not-null flag, default
  // value and place in the primary key. SQL NULL is printed as None.
  EXPECT_THAT(out, HasSubstr("(0, 'id', 'INTEGER', 0, None, 1)"));
}

TEST(GalleryKey, CanonicalForms) {
  // This test does not use the KeyedTest fixture, so it installs the keys itself.
  use_test_keys();
  TempDir dir("key");
  fs::create_directories(dir.path() / "g" / "sub");
  // The temporary folder may itself lie behind a symbolic link, so the expected values are built
  // from its resolved path.
  const std::string g = fs::canonical(dir.path() / "g").string();
  EXPECT_EQ(gallery_key(g), g);
  EXPECT_EQ(gallery_key(g + "/"), g);
  EXPECT_EQ(gallery_key(g + "/sub/.."), g);
  // Neither missing nor x exists. Such parts are resolved by their text alone, and the trailing
  // slash is dropped.
  EXPECT_EQ(gallery_key(g + "/missing/../x/"), g + "/x");
  fs::create_directory_symlink(dir.path() / "g", dir.path() / "link");
  EXPECT_EQ(gallery_key((dir.path() / "link").string()), g);
  // Here an empty text means the current folder, while the counting and paging calls take an empty
  // category as the whole table.
  EXPECT_EQ(gallery_key(""), fs::current_path().string());
  // The root keeps its slash, as removing it would leave an empty path.
  EXPECT_EQ(gallery_key("/"), "/");
}

}  // namespace
