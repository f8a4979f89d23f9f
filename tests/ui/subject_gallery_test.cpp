// A gallery scanned with subject recognition, searched as the window searches it:
// the stored entries come from the scan's own feature step and the queries run
// through run_queries on a real index, with stand-in models whose detector finds a
// subject by a mark in the picture and whose vectors count the picture's red values.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/image_feature_detector.h"
#include "search/detector_query_features.h"
#include "search/index_files.h"
#include "search/search.h"
#include "search/search_db_fixture.h"
#include "ui/behaviours/search_images.h"

using namespace pixorant;
using namespace pixorant::test;

namespace {

// A 16 x 8 picture: the left half of red value `left`, the right half `right` (or
// `right` and `third` in two quarters). Green 255 marks a picture on which the
// detector finds its left half as a subject; green 0 one on which it finds none.
cv::Mat picture(int left, int right, bool subject, int third = -1) {
  cv::Mat m(8, 16, CV_8UC3, cv::Scalar(0, subject ? 255 : 0, 0));
  m(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(left, subject ? 255 : 0, 0));
  m(cv::Rect(8, 0, 8, 8)).setTo(cv::Scalar(right, subject ? 255 : 0, 0));
  if (third >= 0) m(cv::Rect(12, 0, 4, 8)).setTo(cv::Scalar(third, subject ? 255 : 0, 0));
  return m;
}

std::vector<float> red_counts(const cv::Mat& rgb) {
  std::vector<float> v(512, 0.f);
  double n = 0;
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) v[rgb.at<cv::Vec3b>(y, x)[0]] += 1.f;
  for (float x : v) n += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

class RedCounts : public EmbeddingModel {
 public:
  FeatureResult predict(const std::vector<cv::Mat>& imgs, bool, std::optional<bool>) override {
    FeatureVectors out;
    for (const cv::Mat& m : imgs) out.push_back(red_counts(m));
    return out;
  }
  FeatureResult predict_batch(const cv::Mat& img, bool, std::optional<bool>) override {
    if (img.dims == 4) return std::string("the stand-in reads pictures only");
    return FeatureVectors{red_counts(img)};
  }
};

class MarkedLeftHalf : public ProductDetectorModel {
 public:
  PipelineOutcome<ProductForward> forward(const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&,
                                          bool) override {
    ProductForward f;
    const bool marked = origin.at<cv::Vec3b>(0, 0)[1] == 255;
    f.coord = marked ? std::string("0,8,0,8,0.9,0.0;")
                     : "0," + std::to_string(origin.cols) + ",0," + std::to_string(origin.rows) + ",0,0";
    if (marked) f.labels = std::vector<double>{0};
    return PipelineOutcome<ProductForward>::success(f);
  }
};

class NoBoxes : public BoxDetectorModel {
 public:
  BoxesAndCoord predict(const cv::Mat&) override { return {{}, std::string()}; }
};

class Factory : public PipelineModelFactory {
 public:
  PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string&, bool, int) override {
    return PipelineOutcome<std::unique_ptr<EmbeddingModel>>::success(std::make_unique<RedCounts>());
  }
  PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string&) override {
    return PipelineOutcome<std::unique_ptr<ProductDetectorModel>>::success(std::make_unique<MarkedLeftHalf>());
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string&) override {
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::success(std::make_unique<NoBoxes>());
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string&) override {
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::success(std::make_unique<NoBoxes>());
  }
};

ImageFeatureDetector::Options stand_ins() {
  ImageFeatureDetector::Options o;
  o.models = std::make_shared<Factory>();
  o.zhubao_detect = false;
  return o;
}

class Engine : public SearchEngine {
 public:
  explicit Engine(std::shared_ptr<Search> s) : search_(std::move(s)) {}
  QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid, bool sub_class) override {
    return search_->main_body_detect(img, cid, sub_class);
  }
  std::pair<bool, std::string> check_index(const std::string&) override { return {true, ""}; }
  SearchResult pic_search_pic(const std::string& index_path, const cv::Mat& img, const std::string& cid) override {
    return search_->pic_search_pic(index_path, img, false, false, cid);
  }

 private:
  std::shared_ptr<Search> search_;
};

class SubjectGalleryTest : public SearchDbTest {
 protected:
  // Scans the pictures with subject recognition (all subjects) and writes the index
  // of their entries, one entry per stored vector under the picture's id.
  void scan(const std::vector<cv::Mat>& pictures) {
    auto made = ImageFeatureDetector::create(std::string(kAllSubjectsCid), stand_ins());
    ASSERT_TRUE(made.ok) << made.error;
    FeatureBatch batch;
    for (size_t i = 0; i < pictures.size(); ++i) {
      batch.img_paths.push_back("/g/p" + std::to_string(i) + ".png");
      batch.origin_img_datas.push_back(pictures[i]);
    }
    const int dims[] = {static_cast<int>(pictures.size()), 3, 416, 416};
    batch.batch = cv::Mat(4, dims, CV_32F, cv::Scalar(114));
    RecognitionParam param;
    param.folder = folder;
    param.main_body = true;
    param.cid = std::string(kAllSubjectsCid);
    param.thumbnail_folder = root.file("thumbs");
    param.scan_or_in = "in";
    const auto records = made.value->get_feature_data(batch, param);
    ASSERT_EQ(records.size(), pictures.size());
    std::vector<int64_t> ids;
    std::vector<std::vector<float>> vectors;
    for (size_t i = 0; i < records.size(); ++i) {
      const int64_t id = static_cast<int64_t>(i) + 1;
      stored.push_back(add_picture(folder, id, records[i].img_feature));
      const auto j = json_loads(records[i].img_feature);
      ASSERT_TRUE(j && j->is_object()) << records[i].img_feature;
      for (const auto& [key, v] : j->items()) {
        ids.push_back(id);
        vectors.push_back(v.get<std::vector<float>>());
      }
    }
    auto index = new_index(512);
    ASSERT_TRUE(make_index_ip(*index, ids, vectors));
    ASSERT_TRUE(write_index_file(*index, index_file("g")));
  }

  // The shown list's paths (the query's first entry) of a search of `query`.
  std::vector<std::string> shown(const cv::Mat& query, bool by_subject) {
    const std::string file = root.file("query.png");
    cv::Mat bgr;
    cv::cvtColor(query, bgr, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(cv::imwrite(file, bgr));
    std::string error;
    auto features = DetectorQueryFeatures::create(&error, stand_ins());
    EXPECT_NE(features, nullptr) << error;
    Engine engine(std::make_shared<Search>(*sql, std::move(features), [] {
      return ordered_json::parse(R"({"TOP_K": 120, "PERCENT": 0})");
    }));
    QueryPlan plan;
    plan.index_path = index_file("g");
    plan.detect = by_subject;
    plan.cid = kAllSubjectsCid;
    plan.temp_folder = QString::fromStdString(root.file("temp"));
    std::filesystem::create_directories(root.file("temp"));
    const RunOutcome out = run_queries(engine, {QString::fromStdString(file)}, plan, [] { return false; });
    EXPECT_FALSE(out.abort_message) << out.abort_message->toStdString();
    EXPECT_FALSE(out.picture_first.isEmpty());
    std::vector<std::string> paths;
    if (out.picture_first.isEmpty()) return paths;
    for (const auto& [key, records] : out.entries) {
      if (key != out.picture_first.front()) continue;
      for (const QVariantMap& r : records) paths.push_back(r.value("path").toString().toStdString());
    }
    return paths;
  }

  std::string folder = gallery("g");
  std::vector<std::string> stored;
};

}  // namespace

TEST_F(SubjectGalleryTest, CopiesAreFoundFirstWhicheverSideTheDetectorCut) {
  // 1: a subject on the stored picture. 2: none on it. 3 and 4: pictures like them,
  // which a copy searched against crops alone (or by its crop alone) would find first.
  scan({picture(10, 20, true), picture(30, 40, false), picture(10, 10, false, 20), picture(30, 30, false)});
  const std::string& with_subject = stored[0];
  const std::string& without_subject = stored[1];
  struct Case {
    const char* name;
    cv::Mat query;
    bool by_subject;
    const std::string& expected;
  };
  const Case cases[] = {
      {"whole-picture search of a copy of a picture with a subject", picture(10, 20, true), false, with_subject},
      {"subject search of a copy the detector finds nothing on", picture(10, 20, false), true, with_subject},
      {"subject search of a copy the detector cuts, of a picture it did not cut", picture(30, 40, true), true,
       without_subject},
      {"whole-picture search of a copy of a picture without a subject", picture(30, 40, false), false,
       without_subject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paths = shown(c.query, c.by_subject);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), c.expected);
    // One hit per picture.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  }
}
