// The face detector's front on a generated model: faces with their probability and
// label, no face, failures, and building from foreign files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/logger.h"
#include "core/settings.h"
#include "detector_test_models.h"
#include "models/detection.h"
#include "models/face_detector.h"

using namespace pixorant;
using namespace pixorant::testmodels;

namespace {

// Each test gets its own folder and a freshly built front. install_ is declared first, so its
// constructor has set the key file before SetUp asks Settings for a key, and it is destroyed last,
// after the front.
class FaceFront : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = install_.path("face.model");
    write_encrypted(path_, face_model(), Settings::instance().FACE_DET_KEY());
    std::string err;
    front_ = FaceDetection::create(path_, &err);
    ASSERT_TRUE(front_) << err;
  }
  TempInstall install_;
  std::string path_;
  std::unique_ptr<FaceDetection> front_;
};

}  // namespace

TEST_F(FaceFront, FacesWithProbabilityAndLabel) {
  // 1280 x 960: twice the model input; a red block over input cell (2, 1).
  cv::Mat img(960, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  img(cv::Rect(128, 64, 64, 64)).setTo(cv::Scalar(255, 0, 0));
  const FrontBoxes r = front_->predict(img);
  ASSERT_TRUE(r.coord.has_value());
  ASSERT_EQ(r.boxes.size(), 1u) << *r.coord;
  // The block shrinks to x 64..96, y 32..64 in the 640 x 480 input, exactly one 32-pixel cell. The
  // model gives it as fractions, 0.1 and 0.0667 for the top left corner, which grow back to 0.1 *
  // 1280 = 128 and 0.0667 * 960 = 64.
  EXPECT_EQ(r.boxes[0], (Box{128, 64, 192, 128}));
  // The text orders the edges x1, x2, y1, y2, unlike Box.
  ASSERT_TRUE(r.coord->starts_with("128.0,192.0,64.0,128.0,0.99")) << *r.coord;
  EXPECT_TRUE(r.coord->ends_with(",1;")) << *r.coord;
  EXPECT_EQ(front_->yolov8_detector().conf_threshold, 0.3);
  EXPECT_EQ(front_->yolov8_detector().iou_threshold, 0.3);
}

TEST_F(FaceFront, NoFaceAndFailure) {
  const FrontBoxes none = front_->predict(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
  EXPECT_TRUE(none.boxes.empty());
  ASSERT_TRUE(none.coord.has_value());
  // An empty text means a run without faces; a failed run has no text at all.
  EXPECT_EQ(*none.coord, "");

  const auto log_file = install_.dir() / "logs" / "mylog.log";
  Logger logger(log_file.string(), false, true);
  const FrontBoxes bad = front_->predict(cv::Mat(20, 20, CV_8UC1, cv::Scalar(3)));  // not three channels
  EXPECT_TRUE(bad.boxes.empty());
  EXPECT_FALSE(bad.coord.has_value());
  app_log().flush();
  std::ifstream in(log_file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("| ERROR | FaceDetection "), std::string::npos) << all;
  // Drops the file sink before the folder is removed.
  Logger(log_file.string(), false, false);
}

TEST(FaceFrontLoad, MissingOrForeignModelFailsToBuild) {
  TempInstall install;
  std::string err;
  EXPECT_FALSE(FaceDetection::create(install.path("absent.model"), &err));
  EXPECT_FALSE(err.empty());
  // Encrypted under the face key, so decryption succeeds and the refusal has to come from the
  // model itself.
  write_encrypted(install.path("jewelry.model"), jewelry_model(96, 128), Settings::instance().FACE_DET_KEY());
  err.clear();
  EXPECT_FALSE(FaceDetection::create(install.path("jewelry.model"), &err));
  EXPECT_FALSE(err.empty());
}
