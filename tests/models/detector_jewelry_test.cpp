// The jewelry detector (decoding on hand-made outputs, the forward pass on a
// generated model) and the detector front's box pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/logger.h"
#include "core/settings.h"
#include "detector_test_models.h"
#include "models/detection.h"
#include "models/yolov8.h"

using namespace pixorant;
using namespace pixorant::testmodels;

namespace {

// A (4 + 2) x M output with the given candidate columns (cx, cy, w, h, big, small).
cv::Mat output_of(const std::vector<std::array<float, 6>>& cands, bool batch_axis = true) {
  // The layout is by field, not by candidate: row r holds field r of all candidates. With two
  // candidates, the width (r = 2) of candidate 1 lands at 2 * 2 + 1 = 5. An empty list gives an
  // output with zero columns.
  const int m = int(cands.size());
  const int dims3[3] = {1, 6, m};
  cv::Mat out = batch_axis ? cv::Mat(3, dims3, CV_32F) : cv::Mat(6, m, CV_32F);
  float* p = out.ptr<float>();
  for (int k = 0; k < m; ++k)
    for (int r = 0; r < 6; ++r) p[size_t(r) * size_t(m) + size_t(k)] = cands[size_t(k)][size_t(r)];
  return out;
}

}  // namespace

// ---------- decoding ----------

TEST(JewelryDecode, WorkedExampleScalesPerAxis) {
  const YOLOv8 det(640, 640, 0.3, 0.3);
  const auto found = det.process_output({output_of({{320, 320, 64, 32, 0.9f, 0.1f}})}, 960, 1280);
  ASSERT_EQ(found.boxes.size(), 1u);
  // The picture is 960 high and 1280 wide, so x grows by 2 and y by 1.5. The box spans x 288..352
  // and y 304..336 in the input, giving 576..704 and 456..504.
  EXPECT_EQ(found.boxes[0], (Box{576, 456, 704, 504}));
  EXPECT_EQ(found.scores, std::vector<float>{0.9f});
  EXPECT_EQ(found.class_ids, std::vector<std::int64_t>{0});
}

TEST(JewelryDecode, ThresholdOrderClassesAndSuppression) {
  const YOLOv8 det(640, 640, 0.3, 0.3);
  // Nothing above the threshold (0.3 itself fails).
  EXPECT_TRUE(det.process_output({output_of({{10, 10, 5, 5, 0.3f, 0.2f}})}, 640, 640).boxes.empty());
  // A model output without a single candidate is a valid, empty result and not an error.
  EXPECT_TRUE(det.process_output({output_of({})}, 640, 640).scores.empty());

  const auto found = det.process_output({output_of({
                                             {100, 100, 20, 20, 0.4f, 0.1f},   // big, 0.4
                                             {300, 300, 20, 20, 0.2f, 0.8f},   // small, 0.8
                                             {102, 100, 20, 20, 0.1f, 0.6f},   // small over the 0.4 big one
                                             {500, 500, 20, 20, 0.5f, 0.5f},   // tie: the first class wins
                                         })},
                                         640, 640);
  // Boxes come back by falling score. The first and third candidates are 20 x 20 and lie 2 pixels
  // apart: they share 18 * 20 = 360 of a union of 440, an overlap of 0.82 against the limit of
  // 0.3. The 0.4 one goes although its class differs, so suppression works across classes.
  EXPECT_EQ(found.scores, (std::vector<float>{0.8f, 0.6f, 0.5f}));
  EXPECT_EQ(found.class_ids, (std::vector<std::int64_t>{1, 1, 0}));
  EXPECT_EQ(found.boxes[1], (Box{92, 90, 112, 110}));
}

TEST(JewelryDecode, EdgeBoxesAreNotClippedAndShapesAreChecked) {
  const YOLOv8 det(64, 64, 0.3, 0.3);
  const auto found = det.process_output({output_of({{2, 60, 10, 10, 0.9f, 0.0f}}, false)}, 64, 64);
  ASSERT_EQ(found.boxes.size(), 1u);
  // The centre (2, 60) with half size 5 reaches -3 on the left and 65 at the bottom of a 64-pixel
  // picture, and both values are kept. The output is passed without its batch axis, which is
  // accepted too.
  EXPECT_EQ(found.boxes[0], (Box{-3, 55, 7, 65}));
  // Four rows hold only the box, with no class score; an empty list has no output to decode.
  EXPECT_THROW(det.process_output({cv::Mat(4, 10, CV_32F, cv::Scalar(0))}, 64, 64), std::invalid_argument);
  EXPECT_THROW(det.process_output({}, 64, 64), std::invalid_argument);
}

TEST(JewelryDecode, PrepareInputStretchesAndScales) {
  // The width comes first in this constructor, while the tensor is ordered batch, channel, height,
  // width; unequal sides make a swap visible.
  const YOLOv8 det(8, 4, 0.3, 0.3);
  cv::Mat img(40, 10, CV_8UC1, cv::Scalar(51));
  const auto in = det.prepare_input(img);
  EXPECT_EQ(in.img_height, 40);
  EXPECT_EQ(in.img_width, 10);
  ASSERT_EQ(in.tensor.dims, 4);
  EXPECT_EQ(in.tensor.size[1], 3);
  EXPECT_EQ(in.tensor.size[2], 4);
  EXPECT_EQ(in.tensor.size[3], 8);
  // 51 / 255 = 0.2, and a single grey channel is spread over three planes.
  EXPECT_FLOAT_EQ(in.tensor.ptr<float>()[0], 0.2f);
  cv::Mat rgba(5, 5, CV_8UC4, cv::Scalar(255, 0, 51, 7));
  const auto in2 = det.prepare_input(rgba);
  // The tensor is planar: each plane has 4 * 8 = 32 floats, so offsets 0, 32 and 64 are the first
  // red, green and blue values. The alpha of 7 is dropped.
  EXPECT_FLOAT_EQ(in2.tensor.ptr<float>()[0], 1.0f);
  EXPECT_FLOAT_EQ(in2.tensor.ptr<float>()[32], 0.0f);
  EXPECT_FLOAT_EQ(in2.tensor.ptr<float>()[64], 0.2f);
  // Two channels have no conversion to RGB; the front's failure test relies on the same refusal.
  EXPECT_THROW(det.prepare_input(cv::Mat(5, 5, CV_8UC2)), std::invalid_argument);
}

// ---------- the box pair ----------

TEST(FrontBoxPair, TextForms) {
  {
    const auto [boxes, coord] = find_big_small_box(std::vector<Box>{{10.5f, 20.0f, 110.25f, 220.0f}},
                                                   std::vector<float>{0.87f}, std::vector<std::int64_t>{1});
    EXPECT_EQ(boxes, (std::vector<Box>{{10.5f, 20.0f, 110.25f, 220.0f}}));
    // Box holds x1, y1, x2, y2, but the text writes x1, x2, y1, y2, then the score and the class,
    // closed by ';'.
    EXPECT_EQ(coord, "10.5,110.25,20.0,220.0,0.87,1;");
  }
  {
    const auto [boxes, coord] =
        find_big_small_box(std::vector<Box>{{0, 0, 640, 480}, {-3.5f, 5e-05f, 7, 8}}, std::vector<float>{0.5f, 1.0f},
                           std::vector<std::int64_t>{0, 1});
    // Whole numbers keep their ".0", small ones take the exponent form 5e-05, negative edges pass
    // unchanged, and the class is written as an integer.
    EXPECT_EQ(coord, "0.0,640.0,0.0,480.0,0.5,0;-3.5,7.0,5e-05,8.0,1.0,1;");
  }
  {
    // A face: probability in the score field, the label last.
    const auto [boxes, coord] = find_big_small_box(std::vector<Box>{{5, 6, 50, 60}}, std::vector<float>{0.99f},
                                                   std::vector<int>{1});
    EXPECT_EQ(coord, "5.0,50.0,6.0,60.0,0.99,1;");
  }
  {
    const auto [boxes, coord] =
        find_big_small_box(std::vector<Box>{}, std::vector<float>{}, std::vector<std::int64_t>{});
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(coord, "");
  }
  // The lists have to match in length: a score without its box throws instead of being skipped.
  EXPECT_THROW(find_big_small_box(std::vector<Box>{}, std::vector<float>{0.5f}, std::vector<std::int64_t>{0}),
               std::out_of_range);
}

// ---------- the front on a generated model ----------

namespace {

// Builds the front on a model with a 96 x 128 input and keeps what create printed, so that a test
// can check it.
class JewelryFront : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = install_.path("zy.model");
    write_encrypted(path_, jewelry_model(96, 128), Settings::instance().ZHUBAO_KEY());
    std::string err;
    testing::internal::CaptureStdout();
    front_ = Detection::create(path_, &err);
    // Ends the capture before the assertion, which may leave SetUp early and would otherwise keep
    // stdout captured.
    printed_ = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(front_) << err;
  }
  TempInstall install_;
  std::string path_, printed_;
  std::unique_ptr<Detection> front_;
};

// 256 x 192 grey: twice the model input on both axes.
cv::Mat grey_picture(int w = 256, int h = 192) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128)); }

}  // namespace

TEST_F(JewelryFront, ModelAttributesAndThresholds) {
  EXPECT_EQ(printed_, "Using CPU \n");
  const YOLOv8& d = front_->yolov8_detector();
  // These sizes are read from the model file; height and width differ, so mixing them up would
  // fail here.
  EXPECT_EQ(d.input_height(), 96);
  EXPECT_EQ(d.input_width(), 128);
  EXPECT_EQ(d.conf_threshold, 0.3);
  EXPECT_EQ(d.iou_threshold, 0.3);
  EXPECT_EQ(d.input_names(), std::vector<std::string>{"images"});
  EXPECT_EQ(d.output_names(), std::vector<std::string>{"output0"});
}

TEST_F(JewelryFront, FindsBigAndSmallPieces) {
  cv::Mat img = grey_picture();
  // Each 64-pixel square becomes 32 pixels in the input and fills one cell. Full red or full green
  // scores sigmoid(20 * 1 - 10) in its own class, and the other class stays far below the
  // threshold.
  img(cv::Rect(64, 64, 64, 64)).setTo(cv::Scalar(255, 0, 0));   // input cell (1, 1): big
  img(cv::Rect(192, 0, 64, 64)).setTo(cv::Scalar(0, 255, 0));   // input cell (3, 0): small
  const FrontBoxes r = front_->predict(img);
  ASSERT_TRUE(r.coord.has_value());
  ASSERT_EQ(r.boxes.size(), 2u);
  // Both pieces have practically the same score, so their order is not fixed. The corners are
  // compared as a set and the text is searched by parts.
  const std::set<std::pair<float, float>> corners{{r.boxes[0][0], r.boxes[0][1]}, {r.boxes[1][0], r.boxes[1][1]}};
  EXPECT_EQ(corners, (std::set<std::pair<float, float>>{{64.f, 64.f}, {192.f, 0.f}}));
  for (const auto& b : r.boxes) {
    EXPECT_EQ(b[2] - b[0], 64.f);
    EXPECT_EQ(b[3] - b[1], 64.f);
  }
  EXPECT_EQ(std::count(r.coord->begin(), r.coord->end(), ';'), 2);
  EXPECT_NE(r.coord->find("64.0,128.0,64.0,128.0,"), std::string::npos) << *r.coord;
  EXPECT_NE(r.coord->find("192.0,256.0,0.0,64.0,"), std::string::npos) << *r.coord;
  EXPECT_NE(r.coord->find(",0;"), std::string::npos);
  EXPECT_NE(r.coord->find(",1;"), std::string::npos);
}

TEST_F(JewelryFront, StretchedPictureAndGreyInput) {
  // 256 wide, 384 high: x scaled by 2, y by 4.
  cv::Mat img = grey_picture(256, 384);
  img(cv::Rect(0, 128, 64, 128)).setTo(cv::Scalar(255, 0, 0));  // input cell (0, 1)
  const FrontBoxes r = front_->predict(img);
  ASSERT_EQ(r.boxes.size(), 1u);
  // Cell (0, 1) spans x 0..32, y 32..64 in the input. Times 2 and 4 this gives 0..64 and 128..256,
  // so the box is twice as high as it is wide.
  EXPECT_EQ(r.boxes[0], (Box{0, 128, 64, 256}));
  EXPECT_EQ(r.coord->substr(0, 22), "0.0,64.0,128.0,256.0,0");

  cv::Mat g(192, 256, CV_8UC1, cv::Scalar(128));
  // Equal channels make both colour maps zero, and sigmoid(-10) is far below 0.3. The empty text
  // marks a run that worked but found nothing.
  const FrontBoxes none = front_->predict(g);
  EXPECT_TRUE(none.boxes.empty());
  ASSERT_TRUE(none.coord.has_value());
  EXPECT_EQ(*none.coord, "");
}

TEST_F(JewelryFront, FailureIsLoggedAndGivesNoText) {
  const auto log_file = install_.dir() / "logs" / "mylog.log";
  Logger logger(log_file.string(), false, true);
  const FrontBoxes r = front_->predict(cv::Mat(20, 20, CV_8UC2, cv::Scalar(1, 2)));
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_FALSE(r.coord.has_value());
  // The line has to be on disk before the file is read back.
  app_log().flush();
  std::ifstream in(log_file);
  std::string line, all;
  while (std::getline(in, line)) all += line + "\n";
  EXPECT_NE(all.find("| ERROR | Detection the picture cannot be converted to RGB"), std::string::npos) << all;
  Logger(log_file.string(), false, false);  // drop the file sink before the folder goes
  // The front stays usable.
  EXPECT_TRUE(front_->predict(grey_picture()).coord.has_value());
}

TEST_F(JewelryFront, SeveralThreadsAtOnce) {
  std::vector<cv::Mat> pics;
  std::vector<std::string> expected;
  for (int k = 0; k < 4; ++k) {
    cv::Mat img = grey_picture();
    // k moves the square through the four columns and, by k % 3, the rows 0, 64, 128 and 0, so
    // every picture has its own answer.
    img(cv::Rect(64 * k, 64 * (k % 3), 64, 64)).setTo(cv::Scalar(255, 0, 0));
    pics.push_back(img);
    expected.push_back(front_->predict(img).coord.value_or("failed"));
  }
  // One counter per thread avoids a lock. A call that fails inside a thread yields "failed", which
  // differs from a good serial text and is counted as well.
  std::vector<int> bad(3, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t k = 0; k < pics.size(); ++k)
          if (front_->predict(pics[k]).coord.value_or("failed") != expected[k]) ++bad[size_t(t)];
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad, (std::vector<int>{0, 0, 0}));
}

TEST(JewelryFrontLoad, MissingOrForeignModelFailsToBuild) {
  TempInstall install;
  std::string err;
  EXPECT_FALSE(Detection::create(install.path("absent.model"), &err));
  EXPECT_FALSE(err.empty());
  // The layout is right and only the key is wrong, so the refusal comes from decryption.
  write_encrypted(install.path("other.model"), jewelry_model(96, 128), keys::new_fernet_key());
  err.clear();
  EXPECT_FALSE(Detection::create(install.path("other.model"), &err));
  EXPECT_FALSE(err.empty());
}
