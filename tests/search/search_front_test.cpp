/*
 * Drives Search from a picture to scored hits with the feature pipeline replaced by a fake, while
 * the picture table and index files stay real. The fake answers with vectors, an error text or an
 * exception and notes the `cid` it was given, so the tests see both what Search passes on and what
 * it makes of each answer. Prediction comes before the index file is read, and a failure at either
 * step comes back as a message in the result.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "search_db_fixture.h"

using namespace pixorant;
using namespace pixorant::test;

namespace {

// A feature pipeline whose answers the test sets.
class FakeFeatures : public QueryFeatureSource {
 public:
  // Both crops share the pixels of `img`, since copying a cv::Mat copies only its header.
  QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid, bool sub_class) override {
    last_cid = cid;
    last_sub_class = sub_class;
    QueryCrops c;
    c.cropped_images = {img, img};
    c.coord = "1,2,3,4,0.9,0;";
    return c;
  }
  QueryFeatureResult feature_predict(const cv::Mat&, bool main_body, bool color, const std::string& cid) override {
    // Counted before the throw, so a failing prediction shows up in the count too.
    ++predictions;
    last_cid = cid;
    if (throws) throw std::runtime_error("no face model yet");
    return answer;
  }
  // Holds either rows of vectors or an error text. With axis(0) as the default, an entry's score
  // is simply its first component in percent.
  QueryFeatureResult answer = std::vector<std::vector<float>>{axis(0)};
  bool throws = false;
  int predictions = 0;
  std::string last_cid;
  // Starts as true so that the check for the default false proves the call really set it.
  bool last_sub_class = true;
};

class SearchFrontTest : public SearchDbTest {
 protected:
  void SetUp() override {
    SearchDbTest::SetUp();
    if (HasFatalFailure()) return;
    auto f = std::make_unique<FakeFeatures>();
    // Search takes ownership of the fake in the next statement. This raw pointer is taken before
    // the move and stays usable only as long as `search` lives.
    fake = f.get();
    search = std::make_unique<Search>(*sql, std::move(f), [this] { return param; });
    folder = gallery("g");
  }

  ordered_json param = {{"TOP_K", 120}, {"PERCENT", 30}};
  FakeFeatures* fake = nullptr;
  std::unique_ptr<Search> search;
  std::string folder;
  cv::Mat picture = cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
};

}  // namespace

TEST_F(SearchFrontTest, SearchesOneCropAndScores) {
  const std::string p = add_picture(folder, 3, "");
  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {3}, {half4()}));
  ASSERT_TRUE(write_index_file(*index, index_file("0")));
  SearchResult r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0], (SearchHit{p, 50.0}));

  // Below PERCENT: a successful search without hits.
  param = {{"TOP_K", 120}, {"PERCENT", 60}};
  r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hits.empty());
}

// The test relies on kFaceSearchMinScore lying between 35 and just under 80: five points below it
// must still pass the settings' 30, and a hair above it must fail 80.
TEST_F(SearchFrontTest, AFaceSearchListsOnlyPicturesThatReachTheFaceMinimum) {
  // Unit vectors whose score against the query axis(0) is `percent`.
  const auto scoring = [](double percent) {
    // The second component brings the length to 1. For 90 the two are 0.9 and sqrt(0.19), about
    // 0.436, whose squares add up to 1.
    std::vector<float> v(512, 0.f);
    v[0] = static_cast<float>(percent / 100);
    v[1] = static_cast<float>(std::sqrt(1 - percent * percent / 10000));
    return v;
  };
  const std::string low = add_picture(folder, 1, ""), at = add_picture(folder, 2, ""), high = add_picture(folder, 3, "");
  auto index = new_index(512);
  // The 0.01 above the minimum leaves room for float rounding, which could otherwise push the
  // middle picture below the limit.
  ASSERT_TRUE(make_index_ip(*index, {1, 2, 3},
                            {scoring(kFaceSearchMinScore - 5), scoring(kFaceSearchMinScore + 0.01), scoring(90)}));
  ASSERT_TRUE(write_index_file(*index, index_file("0")));
  const auto paths = [](const SearchResult& r) {
    std::vector<std::string> p;
    for (const auto& h : r.hits) p.push_back(h.path);
    return p;
  };
  // Any other search lists all three at the settings' minimum of 30.
  SearchResult r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(paths(r), (std::vector<std::string>{high, at, low}));
  // A face search leaves out what lies below the face minimum.
  r = search->pic_search_pic(index_file("0"), picture, false, false, "298");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(paths(r), (std::vector<std::string>{high, at}));
  // A higher minimum of the settings still holds.
  param = {{"TOP_K", 120}, {"PERCENT", 80}};
  // The stricter of the two minimums applies: 80 from the settings now drops the middle picture
  // that the face minimum let through.
  r = search->pic_search_pic(index_file("0"), picture, false, false, "298");
  EXPECT_EQ(paths(r), (std::vector<std::string>{high}));
}

// The steps build on each other: the index is first missing, then broken, then replaced by a valid
// one, while the fake's answer changes in between.
TEST_F(SearchFrontTest, FailuresComeBackAsMessages) {
  // Missing and damaged files, after the prediction.
  SearchResult r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "索引不存在");
  EXPECT_EQ(fake->predictions, 1);
  std::ofstream(index_file("0")) << "broken";
  r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  EXPECT_EQ(r.message, "索引文件损坏，请联系客服解决");

  // A failed prediction: its text, and the file is not read.
  fake->answer = std::string("Error during prediction: boom");
  // The file is missing here too, so getting the prediction's text instead of the missing-index
  // message shows which step ended the search.
  r = search->pic_search_pic(index_file("missing"), picture, false, false, "-2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Error during prediction: boom");

  // A face search before any face detection: the pipeline's error, caught.
  fake->throws = true;
  r = search->pic_search_pic(index_file("0"), picture, false, false, "298");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "no face model yet");
  EXPECT_EQ(fake->last_cid, "298");

  // A vector of the wrong width from the pipeline.
  fake->throws = false;
  fake->answer = std::vector<std::vector<float>>{std::vector<float>(100, 1.0f)};
  // A valid 512-wide index rules out a file error, leaving the 100-wide query as the only cause of
  // the failure.
  ASSERT_TRUE(write_index_file(*new_index(512), index_file("0")));
  r = search->pic_search_pic(index_file("0"), picture, false, false, "-2");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.message.empty());
}

TEST_F(SearchFrontTest, DetectionAndIndexCheckAreDelegations) {
  QueryCrops c = search->main_body_detect(picture);
  EXPECT_EQ(fake->last_cid, "-2");
  EXPECT_FALSE(fake->last_sub_class);
  EXPECT_EQ(c.cropped_images.size(), 2u);
  EXPECT_EQ(c.coord, "1,2,3,4,0.9,0;");
  search->main_body_detect(picture, "298", true);
  EXPECT_EQ(fake->last_cid, "298");
  EXPECT_TRUE(fake->last_sub_class);

  auto index = new_index(512);
  // Two entries under one id are both kept, so `ntotal` counts entries and not pictures.
  ASSERT_TRUE(make_index_ip(*index, {1, 1}, {axis(0), axis(1)}));
  ASSERT_TRUE(write_index_file(*index, index_file("0")));
  IndexLoadResult l = search->faiss_load_index(index_file("0"));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.index->ntotal, 2);
  EXPECT_EQ(search->faiss_load_index(index_file("x")).message, "索引不存在");
}
