#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "search/index_cache.h"
#include "search/search_hit.h"
#include "test_util.h"

namespace pixorant {
// A hit as a failed expectation prints it.
void PrintTo(const SearchHit& hit, std::ostream* os) { *os << hit.path << " " << hit.score; }
}  // namespace pixorant

using namespace pixorant;
using pixorant::test::axis;
using pixorant::test::TempDir;

namespace {

struct ScoreCase {
  const char* name;
  std::vector<float> sims;
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, std::string> paths;
  double percent;
  RList expected;
  std::vector<int64_t> unknown;
};

}  // namespace

TEST(Scoring, HitsFromSearchPositions) {
  const std::unordered_map<int64_t, std::string> ab = {{5, "/g/a.jpg"}, {6, "/g/b.jpg"}, {7, "/g/a.jpg"}};
  const std::vector<ScoreCase> cases = {
      {"one picture with two vectors gives one hit at its best position",
       {0.9f, 0.8f, 0.7f}, {5, 5, 6}, ab, 30, {{"/g/a.jpg", 90.0}, {"/g/b.jpg", 70.0}}, {}},
      {"two records with one path give one hit",
       {0.9f, 0.8f, 0.7f}, {5, 7, 6}, ab, 30, {{"/g/a.jpg", 90.0}, {"/g/b.jpg", 70.0}}, {}},
      {"a score equal to the threshold is kept", {0.5f}, {6}, ab, 50, {{"/g/b.jpg", 50.0}}, {}},
      {"just below the threshold is dropped although it shows as 30.0", {0.299996f}, {6}, ab, 30, {}, {}},
      {"a path is decided at its first position only",
       {0.2f, 0.9f}, {5, 7}, ab, 30, {}, {}},
      {"fillers never become hits", {0.9f, -3.4e38f, -3.4e38f}, {6, -1, -1}, ab, 0, {{"/g/b.jpg", 90.0}}, {}},
      {"ids without a record are passed over",
       {0.9f, 0.8f}, {99, 6}, ab, 30, {{"/g/b.jpg", 80.0}}, {99}},
      {"rounded to 3 decimals", {0.87654321f}, {6}, ab, 30, {{"/g/b.jpg", 87.654}}, {}},
      {"no clamping above 100", {1.00002f}, {6}, ab, 30, {{"/g/b.jpg", 100.002}}, {}},
      // 1/64 and 5/64 give exactly 1.5625 and 7.8125: the half goes to the even digit.
      {"an exact half rounds to even", {0.078125f, 0.015625f}, {5, 6}, ab, 0,
       {{"/g/a.jpg", 7.812}, {"/g/b.jpg", 1.562}}, {}},
      {"nothing found", {}, {}, ab, 30, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> unknown;
    const RList got = score_hits(c.sims, c.ids, c.paths, c.percent, [&](int64_t id) { unknown.push_back(id); });
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.expected[i].path) << c.name;
      EXPECT_DOUBLE_EQ(got[i].score, c.expected[i].score) << c.name;
    }
    EXPECT_EQ(unknown, c.unknown) << c.name;
  }
}

TEST(Scoring, EqualRoundedScoresKeepSearchOrder) {
  const std::unordered_map<int64_t, std::string> paths = {{1, "x"}, {2, "y"}};
  // Both show as 45.0 but the first is the closer one.
  const RList got = score_hits({0.450002f, 0.449998f}, {2, 1}, paths, 30);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "y");
  EXPECT_EQ(got[1].path, "x");
  EXPECT_DOUBLE_EQ(got[0].score, got[1].score);
}

TEST(Scoring, HitJsonKeepsKeyOrder) {
  EXPECT_EQ(json_dumps(to_json(RList{{"/a/\u732b.jpg", 50.0}})), "[{\"path\": \"/a/\\u732b.jpg\", \"score\": 50.0}]");
}

TEST(IndexCacheTest, KeepsAnUnchangedFileAndRereadsAChangedOne) {
  TempDir dir("cache");
  const std::string path = dir.file("0.index");
  IndexCache cache(2, 512);
  EXPECT_EQ(cache.get(path, true).status, IndexReadStatus::Missing);

  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {1}, {axis(0)}));
  ASSERT_TRUE(write_index_file(*index, path));
  auto first = cache.get(path, true);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.from_cache);
  auto again = cache.get(path, true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.index.get(), first.index.get());

  ASSERT_TRUE(make_index_ip(*index, {2}, {axis(1)}));
  ASSERT_TRUE(write_index_file(*index, path));
  auto changed = cache.get(path, true);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed.from_cache);
  EXPECT_EQ(changed.index->ntotal, 2);
  EXPECT_EQ(first.index->ntotal, 1);  // a holder of the old one still has it whole

  // A file damaged in place is reported and forgotten.
  std::ofstream(path, std::ios::trunc) << "garbage";
  EXPECT_EQ(cache.get(path, true).status, IndexReadStatus::Damaged);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(IndexCacheTest, KeepsOnlyWhatItIsAskedToAndAtMostItsCapacity) {
  TempDir dir("cachecap");
  IndexCache cache(2, 512);
  for (const char* name : {"a.index", "b.index", "c.index"})
    ASSERT_TRUE(write_index_file(*new_index(512), dir.file(name)));
  EXPECT_TRUE(cache.get(dir.file("a.index"), false).ok());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.get(dir.file("a.index"), true).ok());
  EXPECT_TRUE(cache.get(dir.file("b.index"), true).ok());
  EXPECT_TRUE(cache.get(dir.file("c.index"), true).ok());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get(dir.file("a.index"), true).from_cache);  // the oldest went
  EXPECT_TRUE(cache.get(dir.file("c.index"), true).from_cache);
}

TEST(CopiesFirst, ASubjectListHoldsEachPictureOnceAtItsBetterScoreBestFirst) {
  const RList whole{{"/g/copy.jpg", 97.5}, {"/g/scene.jpg", 81.0}, {"/g/other.jpg", 60.0}};
  struct Case {
    const char* name;
    RList whole;
    RList subject;
    double copy_score;
    RList expected;
  };
  const Case cases[] = {
      // The detector cut a subject the stored copy does not have: the copies lead by
      // their own scores.
      {"copy missing from the subject's hits", whole, {{"/g/cup.jpg", 70.0}, {"/g/mug.jpg", 55.0}}, 80.0,
       {{"/g/copy.jpg", 97.5}, {"/g/scene.jpg", 81.0}, {"/g/cup.jpg", 70.0}, {"/g/mug.jpg", 55.0}}},
      // Found by its subject too: listed once, at its whole-picture score.
      {"copy among the subject's hits", whole, {{"/g/cup.jpg", 70.0}, {"/g/copy.jpg", 66.0}}, 80.0,
       {{"/g/copy.jpg", 97.5}, {"/g/scene.jpg", 81.0}, {"/g/cup.jpg", 70.0}}},
      // A subject hit above a copy's whole-picture score comes before it: the list
      // reads in one order, not copies and then subjects each sorted on their own.
      {"subject hits between the copies",
       {{"/g/copy.jpg", 83.9}, {"/g/near.jpg", 77.2}, {"/g/other.jpg", 60.0}},
       {{"/g/cup.jpg", 80.3}, {"/g/mug.jpg", 74.7}}, kCopyScore,
       {{"/g/copy.jpg", 83.9}, {"/g/cup.jpg", 80.3}, {"/g/near.jpg", 77.2}, {"/g/mug.jpg", 74.7}}},
      // A copy whose subject scores higher than the whole picture is listed at that.
      {"copy whose subject scores higher", {{"/g/copy.jpg", 76.0}}, {{"/g/cup.jpg", 80.0}, {"/g/copy.jpg", 90.0}},
       kCopyScore, {{"/g/copy.jpg", 90.0}, {"/g/cup.jpg", 80.0}}},
      // Below the copy score a whole-picture hit adds nothing, nor raises a subject hit.
      {"no copy", whole, {{"/g/cup.jpg", 70.0}, {"/g/other.jpg", 40.0}}, 98.0,
       {{"/g/cup.jpg", 70.0}, {"/g/other.jpg", 40.0}}},
      {"no subject hits", whole, {}, 90.0, {{"/g/copy.jpg", 97.5}}},
      // Equal scores: the copy first.
      {"a tie", {{"/g/copy.jpg", 80.0}}, {{"/g/cup.jpg", 80.0}}, kCopyScore,
       {{"/g/copy.jpg", 80.0}, {"/g/cup.jpg", 80.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copies_first(c.whole, c.subject, c.copy_score), c.expected);
  }
}
