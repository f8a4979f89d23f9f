// The product detector's forward pass on generated models: loading, the box string
// of known squares, query and scan modes, categories, failures and threads.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "detector_test_models.h"
#include "models/box_string.h"
#include "models/yolox_onnx.h"

using namespace pixorant;
using namespace pixorant::testmodels;

namespace {

// Turns a box string back into numbers, six per box: x1, x2, y1, y2, the score and a last field. A
// piece that does not parse fails the test through EXPECT but is still appended, so the item count
// stays that of the pieces.
std::vector<std::array<double, 6>> items_of(const std::string& coord) {
  std::vector<std::array<double, 6>> out;
  for (auto piece : split_coord(coord)) {
    // A closing ';' may leave an empty piece behind it, which is no box.
    if (piece.empty()) continue;
    std::array<double, 6> f{};
    std::string err;
    EXPECT_TRUE(parse_coord_item(piece, f, &err)) << err;
    out.push_back(f);
  }
  return out;
}

// An 832 x 624 grey picture (r = 0.5) with a red 64-pixel square at (192, 128)
// (one stride-32 cell of the input) and a green 128-pixel square at (512, 320)
// (four cells).
cv::Mat two_squares() {
  cv::Mat img(624, 832, CV_8UC3, cv::Scalar(128, 128, 128));
  img(cv::Rect(192, 128, 64, 64)).setTo(cv::Scalar(255, 0, 0));
  img(cv::Rect(512, 320, 128, 128)).setTo(cv::Scalar(0, 200, 0));
  return img;
}

// Builds a fresh detector per test from the generated model, encrypted under the key that create
// reads from Settings. The false passed to create keeps the category filter on; the last part of
// FailuresComeBackAsErrors turns it off.
class ProductForward : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = install_.path("det.model");
    write_encrypted(path_, product_model(), Settings::instance().MODEL_DET());
    std::string err;
    det_ = YOLOXONNX::create(path_, false, &err);
    ASSERT_TRUE(det_) << err;
  }
  TempInstall install_;
  std::string path_;
  std::unique_ptr<YOLOXONNX> det_;
};

}  // namespace

TEST_F(ProductForward, RedSquareIsCategoryThree) {
  const cv::Mat img = two_squares();
  const auto r = det_->forward(img, cv::Mat(), "3", false);
  ASSERT_TRUE(r.ok) << r.error;
  const auto items = items_of(r.value.coord);
  ASSERT_EQ(items.size(), 1u) << r.value.coord;
  // At r = 0.5 the square covers x 96..128, y 64..96 of the input, which is cell (3, 2). Dividing
  // the cell's edges by r gives 192..256 and 128..192 again.
  EXPECT_EQ(items[0][0], 192);
  EXPECT_EQ(items[0][1], 256);
  EXPECT_EQ(items[0][2], 128);
  EXPECT_EQ(items[0][3], 192);
  // Red gives the maps 255 and -127.5, so objectness is sigmoid(0.1 * 127.5 - 6) = sigmoid(6.75),
  // about 0.9988, and class 3 is sigmoid(15.5), nearly 1. Their product stays above 0.99.
  EXPECT_GT(items[0][4], 0.99);
  EXPECT_EQ(items[0][5], 0.0);
  EXPECT_EQ(r.value.coord.back(), ';');
  ASSERT_TRUE(r.value.labels.has_value());
  EXPECT_EQ(*r.value.labels, std::vector<double>{3});
}

TEST_F(ProductForward, CategoriesChooseTheirSquares) {
  const cv::Mat img = two_squares();
  {
    const auto r = det_->forward(img, cv::Mat(), "5", true);
    ASSERT_TRUE(r.ok) << r.error;
    const auto items = items_of(r.value.coord);
    // The green square is 64 input pixels wide and high, so it fills 2 x 2 cells. Neighbouring
    // cells touch without overlapping, hence four boxes survive, all inside the square.
    ASSERT_EQ(items.size(), 4u) << r.value.coord;
    for (const auto& it : items) {
      EXPECT_GE(it[0], 512);
      EXPECT_LE(it[1], 640);
      EXPECT_GE(it[2], 320);
      EXPECT_LE(it[3], 448);
    }
    EXPECT_EQ(*r.value.labels, (std::vector<double>{5, 5, 5, 5}));
  }
  {
    // All subjects: five boxes, the red one (higher score) first.
    const auto r = det_->forward(img, cv::Mat(), "-2", true);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(items_of(r.value.coord).size(), 5u);
    // Green 200 gives the maps -100 and 200, so its objectness is sigmoid(0.1 * 100 - 6) =
    // sigmoid(4), about 0.982. That is below the 0.9988 of red, which fixes the order checked
    // here.
    EXPECT_EQ(r.value.coord.substr(0, 16), "192,256,128,192,");
    EXPECT_EQ(r.value.labels->front(), 3.0);
  }
  {
    // Clothing (the defaults) finds none of its classes and falls back to all boxes.
    const auto r = det_->forward(img);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(items_of(r.value.coord).size(), 5u);
  }
}

TEST_F(ProductForward, NothingFoundGivesTheWholePicture) {
  const cv::Mat grey(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  const auto r = det_->forward(grey);
  ASSERT_TRUE(r.ok) << r.error;
  // The fallback is the full width and height with a zero score. It has no closing ';' and no
  // labels, which tells it apart from a real find.
  EXPECT_EQ(r.value.coord, "0,640,0,480,0,0");
  EXPECT_FALSE(r.value.labels.has_value());
  const auto w = det_->warm_up();
  ASSERT_TRUE(w.ok) << w.error;
  // The warm-up answer shows a 416 x 416 picture in which nothing is found.
  EXPECT_EQ(w.value.coord, "0,416,0,416,0,0");
}

TEST_F(ProductForward, ScanModeMatchesQueryMode) {
  const cv::Mat img = two_squares();
  auto [input, r] = YOLOXONNX::preprocess(img);
  // A plain cv::Mat copy would share the pixels, so only a clone can show whether forward wrote
  // into the caller's tensor.
  const cv::Mat before = input.clone();
  const auto query = det_->forward(img, cv::Mat(), "-2", true);
  const auto scan = det_->forward(img, input, "-2", true);
  ASSERT_TRUE(query.ok && scan.ok) << query.error << scan.error;
  EXPECT_EQ(scan.value.coord, query.value.coord);
  EXPECT_EQ(scan.value.labels, query.value.labels);
  EXPECT_EQ(cv::norm(input, before, cv::NORM_INF), 0.0);

  // A batch row with its leading axis is taken as well.
  const int dims[4] = {1, 3, 416, 416};
  // Wraps the data of input without copying, so input has to outlive row4.
  const cv::Mat row4(4, dims, CV_32F, input.ptr<float>());
  const auto scan4 = det_->forward(img, row4, "-2", true);
  ASSERT_TRUE(scan4.ok) << scan4.error;
  EXPECT_EQ(scan4.value.coord, query.value.coord);
}

TEST_F(ProductForward, GreyAndRgbaPicturesAreConverted) {
  cv::Mat rgba;
  cv::cvtColor(two_squares(), rgba, cv::COLOR_RGB2RGBA);
  const auto r = det_->forward(rgba, cv::Mat(), "3", false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.coord.substr(0, 16), "192,256,128,192,");
  const auto g = det_->forward(cv::Mat(100, 50, CV_8UC1, cv::Scalar(30)));
  ASSERT_TRUE(g.ok) << g.error;
  // cv::Mat takes rows first: this picture is 50 wide and 100 high.
  EXPECT_EQ(g.value.coord, "0,50,0,100,0,0");
}

TEST_F(ProductForward, FailuresComeBackAsErrors) {
  const cv::Mat img = two_squares();
  const auto bad_cid = det_->forward(img, cv::Mat(), "abc");
  EXPECT_FALSE(bad_cid.ok);
  EXPECT_EQ(bad_cid.error, "invalid literal for int() with base 10: 'abc'");
  EXPECT_TRUE(bad_cid.value.coord.empty());

  // Fitting 600 rows into 416 scales by 0.693, which leaves less than one pixel of the single
  // column.
  const auto thin = det_->forward(cv::Mat(600, 1, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_FALSE(thin.ok);
  EXPECT_FALSE(thin.error.empty());

  // Neither a tensor of the wrong shape nor an empty picture may reach the caller as a result.
  const cv::Mat wrong(10, 10, CV_32F, cv::Scalar(0));
  EXPECT_FALSE(det_->forward(img, wrong).ok);
  EXPECT_FALSE(det_->forward(cv::Mat()).ok);

  // With every class kept, the code is never read.
  std::string err;
  auto multi = YOLOXONNX::create(path_, true, &err);
  ASSERT_TRUE(multi) << err;
  const auto any = multi->forward(img, cv::Mat(), "abc");
  ASSERT_TRUE(any.ok) << any.error;
  EXPECT_EQ(items_of(any.value.coord).size(), 5u);
}

// One detector is shared by three threads. The serial answers are taken first, and pictures of
// different heights (416 to 576) give different scales, so state leaking from one call to another
// would change a box string.
TEST_F(ProductForward, ThreeThreadsAtOnceGiveTheSerialResults) {
  std::vector<cv::Mat> pics;
  std::vector<std::string> expected;
  for (int k = 0; k < 6; ++k) {
    // Declared inside the loop so that each picture has its own pixels; the vector's copy shares
    // them with img.
    cv::Mat img(416 + 32 * k, 416, CV_8UC3, cv::Scalar(128, 128, 128));
    img(cv::Rect(32 * k, 64, 32, 32)).setTo(cv::Scalar(255, 0, 0));
    pics.push_back(img);
    const auto r = det_->forward(img, cv::Mat(), "-2", true);
    ASSERT_TRUE(r.ok) << r.error;
    expected.push_back(r.value.coord);
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        for (size_t k = 0; k < pics.size(); ++k) {
          const auto r = det_->forward(pics[k], cv::Mat(), "-2", true);
          // Each thread counts in its own element, so no lock is needed; pics and expected are
          // only read.
          if (!r.ok || r.value.coord != expected[k]) ++mismatches[size_t(t)];
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0}));
}

TEST(ProductDetectorLoad, MissingWrongKeyAndWrongLayoutAreErrors) {
  TempInstall install;
  std::string err;
  // The capture has to end before the next case, and the same message is expected both on stdout
  // and in err.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(YOLOXONNX::create(install.path("absent.model"), false, &err));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Model not found\n");
  EXPECT_NE(err.find("Model not found"), std::string::npos);

  const std::string other_key = keys::new_fernet_key();
  // A sound model under a key that Settings does not hold.
  write_encrypted(install.path("other.model"), product_model(), other_key);
  err.clear();
  EXPECT_FALSE(YOLOXONNX::create(install.path("other.model"), false, &err));
  EXPECT_FALSE(err.empty());

  {
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before create opens it. Its bytes are a bare model, not a Fernet token.
    std::ofstream(install.path("plain.model"), std::ios::binary) << product_model();
  }
  err.clear();
  EXPECT_FALSE(YOLOXONNX::create(install.path("plain.model"), false, &err));
  EXPECT_FALSE(err.empty());

  // A 416 input has 52 * 52 + 26 * 26 + 13 * 13 = 3549 rows at strides 8, 16 and 32. One row fewer
  // still decrypts, so the layout check has to refuse it.
  write_encrypted(install.path("short.model"), product_model(3548), Settings::instance().MODEL_DET());
  err.clear();
  EXPECT_FALSE(YOLOXONNX::create(install.path("short.model"), false, &err));
  EXPECT_NE(err.find("product detector"), std::string::npos) << err;

  // A detector without a model letterboxes and then reports the missing model.
  const YOLOXONNX bare;
  const auto r = bare.forward(cv::Mat(50, 50, CV_8UC3, cv::Scalar(0, 0, 0)));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the product detector has no model loaded");
}
