/*
 * Checks FaissRetrieval against a real picture table and index files on disk. A typical test
 * stores rows through the fixture, writes an index that pairs picture ids with 512-wide vectors,
 * queries along axis(0) and compares the paths and scores that come back. Scores are the cosine
 * similarity in percent, so an entry built at 0.9 is expected near 90. Rows and entries are
 * written separately, which lets a test have entries without a row or two rows with one path. The
 * choices reach the retrieval through a callback on the test's own `param`, so assigning it
 * changes the next search.
 */
#include "search/faiss_retrieval.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/logger.h"

#include "search_db_fixture.h"

using namespace pixorant;
using namespace pixorant::test;

namespace {

class RetrievalTest : public SearchDbTest {
 protected:
  // The base SetUp opens the database first, since the retrieval is built on `*sql`. A failed
  // ASSERT there only leaves the base method, so without the check below this one would go on and
  // dereference a null `sql`.
  void SetUp() override {
    SearchDbTest::SetUp();
    if (HasFatalFailure()) return;
    retrieval = std::make_unique<FaissRetrieval>(*sql, [this] { return param; });
    folder = gallery("g");
  }

  // Writes an index file with these (id, vector) entries.
  void write_entries(const std::string& path, const std::vector<int64_t>& ids,
                     const std::vector<std::vector<float>>& data) {
    // `ids` and `data` pair up by position, and writing to a path that exists replaces the index
    // there. A failed ASSERT leaves only this helper: the calling test carries on and fails at its
    // own checks.
    auto index = new_index(512);
    ASSERT_TRUE(make_index_ip(*index, ids, data));
    ASSERT_TRUE(write_index_file(*index, path));
  }

  // TOP_K is far above the number of entries in these tests, so by default only PERCENT, the
  // lowest score a hit may have, cuts the list.
  ordered_json param = {{"TOP_K", 120}, {"PERCENT", 30}};
  std::unique_ptr<FaissRetrieval> retrieval;
  std::string folder;
};

}  // namespace

// The entry's inner product with axis(0) is 0.5, which a float holds exactly, so the score can be
// compared with == instead of a tolerance.
TEST_F(RetrievalTest, HalfVectorAgainstFirstAxisScoresFifty) {
  const std::string p1 = add_picture(folder, 1, "");
  const std::string path = index_file("0");
  write_entries(path, {1}, {half4()});
  auto r = retrieval->retrieve(path, {axis(0)});
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, p1);
  EXPECT_EQ(r.hits[0].score, 50.0);
  // The query does not need unit length either.
  std::vector<float> q = axis(0);
  // Unscaled, this query would give 7 * 0.5 = 3.5, a score of 350. Getting 50 again shows that the
  // query is normalized before the search.
  q[0] = 7.0f;
  r = retrieval->retrieve(path, {q});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].score, 50.0);
}

TEST_F(RetrievalTest, OnePathPerPictureBestFirstAndThreshold) {
  const std::string a = add_picture(folder, 10, "");
  const std::string b = add_picture(folder, 11, "");
  const std::string c = add_picture(folder, 12, "");
  // Picture 10 has two vectors; picture 12 lies below the threshold; 13 has no record.
  write_entries(index_file("0"), {10, 11, 10, 12, 13},
                {at_cosine(0.6), at_cosine(0.8), at_cosine(0.9), at_cosine(0.2), at_cosine(0.95)});
  // By similarity the entries run 13 (0.95, no record), 10 (0.9), 11 (0.8), 10 again (0.6) and 12
  // (0.2). The repeat of 10 is merged into its better position and 12 scores 20, under 30, which
  // leaves two hits.
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].path, a);
  EXPECT_NEAR(r.hits[0].score, 90.0, 1e-3);
  EXPECT_EQ(r.hits[1].path, b);
  EXPECT_NEAR(r.hits[1].score, 80.0, 1e-3);

  // The choices are read at every query.
  param = {{"TOP_K", 1}, {"PERCENT", 30}};
  r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_TRUE(r.ok);
  // The nearest entry (13) has no record: it takes no place, the next one is the hit.
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, a);
  // At a threshold of 10 the score of 20 passes, so picture 12 joins as the last hit.
  param = {{"TOP_K", 120}, {"PERCENT", 10}};
  r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[2].path, c);
}

TEST_F(RetrievalTest, TopKCountsPicturesNotEntries) {
  // A picture scanned with subjects has an entry per subject and one for the whole
  // picture: its entries nearest the query must not crowd out the next pictures.
  const std::string a = add_picture(folder, 20, "");
  const std::string b = add_picture(folder, 21, "");
  const std::string c = add_picture(folder, 22, "");
  write_entries(index_file("0"), {20, 20, 20, 21, 22},
                {at_cosine(0.95), at_cosine(0.9), at_cosine(0.85), at_cosine(0.8), at_cosine(0.7)});
  // The two nearest entries, 0.95 and 0.9, both belong to picture 20. Cutting the list at two
  // entries would return one picture; the expected answer goes on past 0.85 to picture 21 at 80.
  param = {{"TOP_K", 2}, {"PERCENT", 10}};
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].path, a);
  EXPECT_NEAR(r.hits[0].score, 95.0, 1e-3);
  EXPECT_EQ(r.hits[1].path, b);
  param = {{"TOP_K", 120}, {"PERCENT", 10}};
  r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[2].path, c);
}

TEST_F(RetrievalTest, EntriesWithoutARecordTakeNoPlace) {
  // Ten pictures at falling similarity, and ids without a record (left by a crash or
  // damage until the next build) among the nearest entries.
  std::vector<std::string> paths;
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> vectors;
  // Similarities fall from 0.9 to 0.45 in steps of 0.05, all above the PERCENT of 10 used below.
  // `paths` is therefore already in the order the hits must have.
  for (int i = 0; i < 10; ++i) {
    paths.push_back(add_picture(folder, 100 + i, ""));
    ids.push_back(100 + i);
    vectors.push_back(at_cosine(0.9 - 0.05 * i));
  }
  // With ten real pictures, `hits` is the smaller of `top_k` and 10, whatever the number of
  // ghosts.
  struct Case {
    const char* name;
    std::vector<double> ghosts;  // the similarities of entries whose ids have no record
    int64_t top_k;
    size_t hits;
    // Starting at -3, three ghosts get -3, -2 and -1. Faiss also uses -1 as the label of unfilled
    // result places, so a stored -1 looks like the end of the results though real pictures may
    // follow it.
    int64_t first_ghost_id = 900;  // the ghosts' ids count up from here
  };
  // In the case with more ghosts than places, six ghosts from 0.99 to 0.94 all come before the
  // best picture at 0.9, so the three hits sit at positions 7 to 9. A top_k of 12 equals the whole
  // index: ten pictures and two ghosts.
  const Case cases[] = {
      {"one ghost first", {0.99}, 10, 10},
      {"ghosts everywhere", {0.99, 0.87, 0.72, 0.5, 0.41}, 10, 10},
      {"more ghosts than places", {0.99, 0.98, 0.97, 0.96, 0.95, 0.94}, 3, 3},
      {"every entry asked for", {0.99, 0.2}, 12, 10},
      {"no ghost", {}, 4, 4},
      // Ids that damage flipped below zero (-1 among them) or to zero.
      {"negative ghosts", {0.99, 0.87, 0.72}, 10, 10, -3},
      {"a ghost at zero", {0.99, 0.5}, 10, 10, 0},
      {"negative ghosts, every entry asked for", {0.99, 0.2}, 12, 10, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> all_ids = ids;
    std::vector<std::vector<float>> all_vectors = vectors;
    // Ghosts go at the end of the file whatever their similarity, so file order and result order
    // differ. The copies above let each case start again from the ten real entries.
    for (size_t g = 0; g < c.ghosts.size(); ++g) {
      all_ids.push_back(c.first_ghost_id + static_cast<int64_t>(g));
      all_vectors.push_back(at_cosine(c.ghosts[g]));
    }
    write_entries(index_file("0"), all_ids, all_vectors);
    param = {{"TOP_K", c.top_k}, {"PERCENT", 10}};
    const auto r = retrieval->retrieve(index_file("0"), {axis(0)});
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.hits.size(), c.hits);
    for (size_t i = 0; i < r.hits.size(); ++i) EXPECT_EQ(r.hits[i].path, paths[i]) << i;
  }
}

// The threshold is inclusive: a score of 50 passes PERCENT 50 and fails 50.0001. Losing every hit
// to the threshold still counts as a successful search, with `ok` true and an empty list.
TEST_F(RetrievalTest, ThresholdAtEqualityKeepsTheHit) {
  add_picture(folder, 1, "");
  write_entries(index_file("0"), {1}, {half4()});
  param = {{"TOP_K", 5}, {"PERCENT", 50}};
  EXPECT_EQ(retrieval->retrieve(index_file("0"), {axis(0)}).hits.size(), 1u);
  param = {{"TOP_K", 5}, {"PERCENT", 50.0001}};
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hits.empty());
}

// Hits are merged by path, not only by id. Both rows name the same file, and the one hit takes the
// better score, 90 from id 1, although id 2 comes first in the index.
TEST_F(RetrievalTest, DuplicatePathsOfTwoRecordsGiveOneHit) {
  const std::string path = add_picture(folder, 1, "");
  PictureRecord twin;
  twin.id = 2;
  twin.file_name = "p1.jpg";
  twin.path = path;
  twin.folder = folder;
  ASSERT_TRUE(sql->add_data(twin).ok());
  write_entries(index_file("0"), {2, 1}, {at_cosine(0.7), at_cosine(0.9)});
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_NEAR(r.hits[0].score, 90.0, 1e-3);
}

TEST_F(RetrievalTest, EmptyIndexAndOnlyTheFirstQueryRow) {
  write_entries(index_file("0"), {}, {});
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hits.empty());

  const std::string a = add_picture(folder, 1, "");
  add_picture(folder, 2, "");
  write_entries(index_file("0"), {1, 2}, {axis(0), axis(1)});
  // The second row, axis(1), would match picture 2 at 100 if it were searched. Against the first
  // row that picture scores 0, under the threshold, so only picture 1 is found.
  r = retrieval->retrieve(index_file("0"), {axis(0), axis(1)});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, a);
}

// The expected texts say that the index does not exist, and that the file is damaged and support
// should be contacted. They are compared exactly, so rewording a message means changing it here
// too.
TEST_F(RetrievalTest, MissingDamagedAndForeignFiles) {
  auto r = retrieval->retrieve(index_file("nope"), {axis(0)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "索引不存在");
  EXPECT_EQ(retrieval->load(index_file("nope")).message, "索引不存在");

  std::ofstream(index_file("text")) << "hello";
  r = retrieval->retrieve(index_file("text"), {axis(0)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "索引文件损坏，请联系客服解决");

  // A well-formed index of the wrong width counts as damaged as well, because its vectors can't be
  // compared with 512-wide queries.
  ASSERT_TRUE(write_index_file(*new_index(128), index_file("small")));
  auto l = retrieval->load_index(index_file("small"));
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.message, "索引文件损坏，请联系客服解决");
}

TEST_F(RetrievalTest, BadQueriesAndChoicesAreMessagesNotCrashes) {
  // The index is valid and holds a perfect match, so the failures below can come only from the
  // query or the choices.
  write_entries(index_file("0"), {1}, {axis(0)});
  // No rows, a row one value short, and a good row followed by a bad one. The last must fail even
  // though only the first row is searched.
  for (const auto& q : std::vector<std::vector<std::vector<float>>>{
           {}, {std::vector<float>(511, 0.1f)}, {axis(0), std::vector<float>(3, 1.0f)}}) {
    auto r = retrieval->retrieve(index_file("0"), q);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());
  }
  // In turn: PERCENT missing, TOP_K missing, TOP_K zero, and TOP_K given as text.
  for (const ordered_json& p : {ordered_json{{"TOP_K", 10}}, ordered_json{{"PERCENT", 30}},
                                ordered_json{{"TOP_K", 0}, {"PERCENT", 30}},
                                ordered_json{{"TOP_K", "ten"}, {"PERCENT", 30}}}) {
    param = p;
    auto r = retrieval->retrieve(index_file("0"), {axis(0)});
    EXPECT_FALSE(r.ok) << p.dump();
    EXPECT_FALSE(r.message.empty());
  }
}

TEST_F(RetrievalTest, HugeTopKAsksForEveryEntry) {
  const std::string a = add_picture(folder, 1, "");
  write_entries(index_file("0"), {1}, {axis(0)});
  // 2^63 is one more than an int64_t can hold and 1e300 is far beyond that; casting such a double
  // straight to an integer is undefined in C++. Both must act as "all entries", while 120.0 shows
  // that a whole number stored as a double is accepted.
  for (const ordered_json& top_k : {ordered_json(uint64_t{1} << 63), ordered_json(1e300), ordered_json(120.0)}) {
    param = {{"TOP_K", top_k}, {"PERCENT", 30}};
    auto r = retrieval->retrieve(index_file("0"), {axis(0)});
    ASSERT_TRUE(r.ok) << top_k.dump() << ": " << r.message;
    ASSERT_EQ(r.hits.size(), 1u) << top_k.dump();
    EXPECT_EQ(r.hits[0].path, a);
  }
  // A huge negative count is refused like zero, not turned into a large positive one.
  param = {{"TOP_K", -1e300}, {"PERCENT", 30}};
  EXPECT_FALSE(retrieval->retrieve(index_file("0"), {axis(0)}).ok);
}

TEST_F(RetrievalTest, LoadGivesTheIndexAndASearchSeesANewBuild) {
  const std::string a = add_picture(folder, 1, "");
  const std::string b = add_picture(folder, 2, "");
  write_entries(index_file("0"), {1}, {at_cosine(0.5)});
  auto l = retrieval->load_index(index_file("0"));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.index->ntotal, 1);
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 1u);
  // A build replaces the file between two searches.
  write_entries(index_file("0"), {1, 2}, {at_cosine(0.5), at_cosine(0.99)});
  // The same retrieval object has already searched this path, so an index kept from the earlier
  // search would still give one hit. Picture 2 at 0.99 must now lead.
  r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].path, b);
}

// Deleting the row leaves its entry in the index file. That entry is the nearest one, yet the
// search passes over it and returns picture 1.
TEST_F(RetrievalTest, DeletedRecordGivesNoHit) {
  const std::string a = add_picture(folder, 1, "");
  add_picture(folder, 2, "");
  write_entries(index_file("0"), {2, 1}, {at_cosine(0.9), at_cosine(0.8)});
  ASSERT_TRUE(sql->del_data_ids({2}).ok());
  auto r = retrieval->retrieve(index_file("0"), {axis(0)});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, a);
}

TEST_F(RetrievalTest, ImgFeatureLookup) {
  const std::string a = add_picture(folder, 5, "");
  // Both values are empty when the id has no row. The flag comes back as the text "0" because
  // add_picture stores `main_body` as false.
  auto [path, main_body] = retrieval->get_img_feature(5);
  EXPECT_EQ(path, a);
  EXPECT_EQ(main_body, "0");
  auto [none_path, none_body] = retrieval->get_img_feature(6);
  EXPECT_FALSE(none_path);
  EXPECT_FALSE(none_body);
}

TEST_F(RetrievalTest, LogLines) {
  Logger logger("", true, false);  // console only, where debug lines go too
  add_picture(folder, 1, "");
  write_entries(index_file("0"), {1, 77}, {at_cosine(0.9), at_cosine(0.8)});
  // Capture starts after the setup, so only the load and the two searches are examined. The flush
  // below has to come before the capture ends, or buffered lines could be missing from `out`.
  testing::internal::CaptureStdout();
  retrieval->load_index(index_file("0"));
  retrieval->retrieve(index_file("0"), {axis(0)});
  retrieval->retrieve(index_file("none"), {axis(0)});
  app_log().flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("load index " + index_file("0")), std::string::npos) << out;
  // The count covers entries, not known pictures: id 77 has no row but is included in the 2, and
  // gets its own line when the search meets it.
  EXPECT_NE(out.find("***** load indexing, Indexed 2 documents "), std::string::npos) << out;
  EXPECT_NE(out.find("ids is None 77"), std::string::npos) << out;
  EXPECT_NE(out.find(index_file("none") + " 索引不存在"), std::string::npos) << out;
}
