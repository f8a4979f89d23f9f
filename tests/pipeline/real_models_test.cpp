// The pipeline on generated models: the default feature models and small detectors
// that answer coloured squares, loaded from an installation folder of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "core/utils.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "detector_test_models.h"
#include "imaging/custom_data_loader.h"
#include "imaging/custom_dataset.h"
#include "model_install.h"
#include "models/box_string.h"
#include "pipeline/image_feature_detector.h"
#include "pipeline/save_data2sql.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

// 416 x 416 grey with a red square over one stride-32 cell of the detector input.
cv::Mat red_square_picture(int x = 192, int y = 160) {
  // cv::Mat takes rows before columns. The tests treat these pictures as RGB, so (255, 0, 0) is
  // red.
  cv::Mat img(416, 416, CV_8UC3, cv::Scalar(128, 128, 128));
  // The region is a view into img, so setTo paints the picture itself. x and y must be multiples
  // of 32 for the square to fill one cell: 192,160 is column 6, row 5.
  img(cv::Rect(x, y, 32, 32)).setTo(cv::Scalar(255, 0, 0));
  return img;
}

// Width comes first here but rows come first in cv::Mat, so grey_picture(300, 200) has 200 rows
// and 300 columns.
cv::Mat grey_picture(int w = 416, int h = 416) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128)); }

// Counts the boxes in a coord string. Empty pieces from split_coord are skipped, so a trailing
// separator can't pass for another box.
size_t item_count(const std::string& coord) {
  size_t n = 0;
  for (auto piece : split_coord(coord)) n += piece.empty() ? 0 : 1;
  return n;
}

// GoogleTest builds a new fixture object for each test, so a test may delete installed model files
// without disturbing the next one.
class RealModels : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test runs on a
  // partly installed set of models.
  void SetUp() override {
    using modelgen::default_model;
    using modelgen::install_model;
    std::string error;
    ASSERT_TRUE(install_model(ModelKind::Feature, default_model(ModelKind::Feature), dir(), &error)) << error;
    ASSERT_TRUE(install_model(ModelKind::FaceFeature, default_model(ModelKind::FaceFeature), dir(), &error)) << error;
    ASSERT_TRUE(install_model(ModelKind::ProductDetector, testmodels::product_model(), dir(), &error)) << error;
    ASSERT_TRUE(install_model(ModelKind::JewelryDetector, testmodels::jewelry_model(416, 416), dir(), &error))
        << error;
    ASSERT_TRUE(install_model(ModelKind::FaceDetector, testmodels::face_model(), dir(), &error)) << error;
  }

  const fs::path& dir() const { return install_.dir(); }

  // Builds a detector on the models in dir(). A function that returns a value can't use ASSERT, so
  // a failure is only recorded here, and callers can assert the returned pointer before they use
  // it.
  std::unique_ptr<ImageFeatureDetector> detector(std::optional<std::string> cid = std::string("-2"),
                                                 bool zhubao = false) {
    ImageFeatureDetector::Options options;
    options.model_dir = dir();
    options.zhubao_detect = zhubao;
    auto made = ImageFeatureDetector::create(std::move(cid), options);
    EXPECT_TRUE(made.ok) << made.error;
    return std::move(made.value);
  }

  testmodels::TempInstall install_;
};

}  // namespace

// The query call gets only the picture, while the scan call also gets the input that
// CustomDataset::preprocess made. Both must give the same coord string.
TEST_F(RealModels, QueryAndScanModesFindTheSameSubject) {
  auto d = detector();
  ASSERT_TRUE(d);
  const cv::Mat pic = red_square_picture();
  auto query = d->main_body_detect(pic);
  ASSERT_TRUE(query.ok) << query.error;
  const ModelInput prepared = CustomDataset::preprocess(pic);
  ASSERT_TRUE(prepared.ok()) << prepared.error;
  auto scan = d->main_body_detect(pic, prepared.input, std::string("-2"), false);
  ASSERT_TRUE(scan.ok) << scan.error;
  ASSERT_TRUE(query.value.coord);
  EXPECT_EQ(query.value.coord, scan.value.coord);
  // A box lists left, right, top, bottom: 192 to 192 + 32 = 224, then 160 to 160 + 32 = 192. The
  // prefix check leaves the values after these four open.
  EXPECT_TRUE(query.value.coord->starts_with("192,224,160,192,")) << *query.value.coord;
  ASSERT_EQ(query.value.cropped_images.size(), 1u);
  EXPECT_EQ(query.value.cropped_images[0].cols, 32);
  EXPECT_EQ(query.value.cropped_images[0].rows, 32);
  EXPECT_EQ(query.value.cropped_images[0].at<cv::Vec3b>(10, 10), cv::Vec3b(255, 0, 0));

  auto vectors = d->feature_predict(query.value.cropped_images, true, std::nullopt);
  // The result holds either vectors or an error text. The streamed std::get<std::string> is
  // evaluated only when the assertion fails; on success it would throw, because the variant then
  // holds vectors.
  ASSERT_FALSE(is_feature_error(vectors)) << std::get<std::string>(vectors);
  ASSERT_EQ(std::get<FeatureVectors>(vectors).size(), 1u);
  EXPECT_EQ(std::get<FeatureVectors>(vectors)[0].size(), 512u);

  // A whole query picture, without subject recognition.
  auto whole = d->feature_predict_batch(pic, false, std::nullopt);
  ASSERT_FALSE(is_feature_error(whole)) << std::get<std::string>(whole);
  ASSERT_EQ(std::get<FeatureVectors>(whole).size(), 1u);
  EXPECT_EQ(std::get<FeatureVectors>(whole)[0].size(), 512u);
}

// With no subject found, one box covers the whole picture and the crop has its full size. Unequal
// sides, 300 by 200, would reveal swapped width and height.
TEST_F(RealModels, APictureWithoutSubjectsIsItsOwnCrop) {
  auto d = detector(std::string("3"));
  const cv::Mat pic = grey_picture(300, 200);
  auto r = d->main_body_detect(pic, cv::Mat(), std::string("3"), true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.coord, "0,300,0,200,0,0");
  ASSERT_EQ(r.value.cropped_images.size(), 1u);
  EXPECT_EQ(r.value.cropped_images[0].size(), pic.size());
}

TEST_F(RealModels, FacesAreCutAndEmbeddedWithTheFaceModel) {
  auto d = detector(std::string("298"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_face_models());
  // 1280 x 960, twice the face detector's input; a red block over one input cell.
  cv::Mat pic(960, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  // At half scale this block covers 64 to 96 across and 32 to 64 down, which is exactly one
  // 32-pixel cell of the 640 x 480 input.
  pic(cv::Rect(128, 64, 64, 64)).setTo(cv::Scalar(255, 0, 0));
  auto r = d->main_body_detect(pic, cv::Mat(), std::string("298"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.cropped_images.size(), 1u);
  EXPECT_EQ(r.value.cropped_images[0].cols, 64);
  ASSERT_TRUE(r.value.coord);
  // The face box is scaled back by two to the picture's own pixels: 64 to 96 becomes 128 to 192,
  // and 32 to 64 becomes 64 to 128. Unlike the product boxes, these numbers carry a decimal.
  EXPECT_TRUE(r.value.coord->starts_with("128.0,192.0,64.0,128.0,")) << *r.value.coord;
  auto v = d->feature_predict(r.value.cropped_images, true, std::nullopt, std::string("298"));
  ASSERT_FALSE(is_feature_error(v)) << std::get<std::string>(v);
  EXPECT_EQ(std::get<FeatureVectors>(v)[0].size(), 512u);

  // Without a face there is no fallback to the whole picture: the call succeeds with no crops and
  // an empty coord string, which is not the same as an unset one.
  auto none = d->main_body_detect(grey_picture(640, 480), cv::Mat(), std::string("298"));
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.cropped_images.empty());
  EXPECT_EQ(none.value.coord, "");
}

TEST_F(RealModels, JewelryAndProductBoxesOfOneThingMerge) {
  auto d = detector(std::string("-2"), true);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->has_jewelry_detector());
  // The same cell seen by both detectors, and a second red cell lower down.
  cv::Mat pic = red_square_picture();
  // The corner 64,320 is again on the grid, at column 2, row 10, so this square also fills a
  // single cell.
  pic(cv::Rect(64, 320, 32, 32)).setTo(cv::Scalar(255, 0, 0));
  auto r = d->main_body_detect(pic, cv::Mat(), std::string("298"));  // the switch wins over faces
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.coord);
  // Two red cells must leave two boxes; if the detectors' overlapping boxes were kept apart, the
  // count would be higher.
  EXPECT_EQ(item_count(*r.value.coord), 2u) << *r.value.coord;
  ASSERT_EQ(r.value.cropped_images.size(), 2u);
  // By descending bottom edge: the lower square first.
  for (const auto& crop : r.value.cropped_images) EXPECT_EQ(crop.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 0, 0));
  EXPECT_FALSE(d->has_face_models());
}

TEST_F(RealModels, AMissingModelFileFailsTheConstruction) {
  fs::remove(dir() / Settings::instance().DT_MODEL());
  ImageFeatureDetector::Options options;
  options.model_dir = dir();
  auto made = ImageFeatureDetector::create(std::string("-2"), options);
  EXPECT_FALSE(made.ok);
  EXPECT_FALSE(made.error.empty());

  // The detector model stays deleted, so both files are absent for the second attempt, whose error
  // must contain "not found".
  fs::remove(dir() / Settings::instance().Feature_Model());
  made = ImageFeatureDetector::create(std::string("-2"), options);
  EXPECT_FALSE(made.ok);
  EXPECT_NE(made.error.find("not found"), std::string::npos) << made.error;
}

// Runs files on disk through loader, detector and writer twice over the same paths and database,
// first with subject detection and then on whole pictures.
TEST_F(RealModels, LoadedBatchesBecomeStoredRecordsWithThumbnails) {
  const fs::path gallery = dir() / "gallery";
  const fs::path thumbs = dir() / "thumbs";
  fs::create_directories(gallery);
  fs::create_directories(thumbs);
  auto write = [&](const std::string& name, const cv::Mat& rgb) {
    cv::Mat bgr;
    // imwrite expects BGR. Without this conversion the red squares would be stored as blue.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(cv::imwrite((gallery / name).string(), bgr));
    return (gallery / name).string();
  };
  std::vector<std::string> paths = {write("red.png", red_square_picture()), write("grey.png", grey_picture(320, 240)),
                                    write("red2.png", red_square_picture(32, 64))};
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream((gallery / "broken.jpg").string()) << "not a picture";
  }
  paths.push_back((gallery / "broken.jpg").string());

  auto pool = std::make_shared<ConnPool>((dir() / "img.db").string(), 2);
  std::string error;
  auto sql = SQLiteSQLAL::create(pool, &error);
  ASSERT_TRUE(sql) << error;
  SaveData2Sql::Options save_options;
  // A fixed switch keeps the test independent of the user's settings.
  save_options.thumbnail_switch = [] { return true; };
  SaveData2Sql saver(*sql, save_options);

  for (bool main_body : {true, false}) {
    auto d = detector();
    ordered_json job = ordered_json::object();
    job["folder"] = gallery.string();
    // The same flag goes to CustomDataset below, so pictures are read and recognised in the same
    // mode.
    job["main_body"] = main_body;
    job["cid"] = "-2";
    job["sub_class"] = false;
    job["color"] = false;
    job["thumbnail_folder"] = thumbs.string();
    job["scan_or_in"] = "in";
    std::vector<ImageFeatureRecord> records;
    CustomDataLoader loader(CustomDataset(paths, main_body), 8, 2);
    for (const BatchData& batch : loader) {
      auto got = d->get_feature_data(batch, job);
      records.insert(records.end(), got.begin(), got.end());
      // Checked after the records are collected, so those of the final batch are kept.
      if (batch.done) break;
    }
    // Four paths give four records: the unreadable file yields one too, with its error in
    // image_info and no features, and saving it still returns flag 1.
    ASSERT_EQ(records.size(), 4u);
    for (const auto& r : records) {
      const auto saved = saver.save_sql_data(r);
      EXPECT_EQ(saved.flag, 1) << r.path << " " << saved.error_msg;
      if (r.path.ends_with("broken.jpg")) {
        EXPECT_TRUE(r.image_info.has_value());
        EXPECT_EQ(r.img_feature, "");
        continue;
      }
      EXPECT_FALSE(r.image_info.has_value()) << r.path << ": " << r.image_info.value_or("");
      const auto features = json_loads(r.img_feature);
      ASSERT_TRUE(features) << r.img_feature.substr(0, 80);
      EXPECT_EQ((*features)["0"].size(), 512u);
      // The thumbnail's name depends only on the picture's path, so the second pass writes to the
      // same file. Its summary therefore has to be read within the pass that wrote it.
      const ordered_json info = get_exif_data(thumbs / (generate_md5(r.path) + ".jpg"));
      ASSERT_FALSE(info.empty()) << r.path;
      if (!main_body) {
        EXPECT_TRUE(info["coord"].is_null());
      } else if (r.path.ends_with("grey.png")) {
        EXPECT_EQ(info["coord"], "0,320,0,240,0,0");
        EXPECT_EQ(info["resolution"], "320x240");
      } else if (r.path.ends_with("red2.png")) {
        // The square at 32,64 spans 32 to 64 across and 64 to 96 down.
        EXPECT_TRUE(info["coord"].get<std::string>().starts_with("32,64,64,96,")) << info["coord"];
      }
    }
  }
  // Each picture has one row: the second pass's records replaced the first pass's.
  EXPECT_EQ(sql->count_category_data(gallery.string()), 4);
  // Only broken.jpg counts as a failure, and once, although both passes saved it.
  EXPECT_EQ(sql->count_category_failure(gallery.string()), 1);
}
