#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <random>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "model_graphs.h"
#include "model_test_support.h"
#include "models/face_box_nms.h"
#include "models/face_detector.h"
#include "models/face_transforms.h"
#include "models/fernet.h"
#include "models/yolov8.h"
#include "picture_fixtures.h"

namespace pixorant {
namespace {

using testsupport::ModelFolder;

cv::Mat rows(std::initializer_list<std::initializer_list<float>> r) {
  cv::Mat m(static_cast<int>(r.size()), r.size() ? static_cast<int>(r.begin()->size()) : 5, CV_32F);
  int i = 0;
  for (const auto& row : r) {
    int j = 0;
    for (float v : row) m.at<float>(i, j++) = v;
    ++i;
  }
  return m;
}

// ---- input chain ----

const PredictionTransform& face_chain() {
  static const PredictionTransform t(cv::Size(640, 480), {127.f, 127.f, 127.f}, 128.0);
  return t;
}

TEST(FaceTransforms, ValuesOfTheFaceChain) {
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(127, 255, 0));
  const cv::Mat out = face_chain()(img);
  ASSERT_EQ(out.type(), CV_32FC3);
  ASSERT_EQ(out.rows, 480);
  ASSERT_EQ(out.cols, 640);
  const cv::Vec3f px = out.at<cv::Vec3f>(100, 100);
  EXPECT_EQ(px[0], 0.0f);
  EXPECT_EQ(px[1], 1.0f);
  EXPECT_EQ(px[2], -0.9921875f);
}

TEST(FaceTransforms, EverySizeBecomes640By480) {
  for (cv::Size s : {cv::Size(1280, 960), cv::Size(480, 640), cv::Size(10, 10), cv::Size(641, 479)}) {
    const cv::Mat out = face_chain()(testpics::scene(7, s.width, s.height));
    EXPECT_EQ(out.rows, 480) << s;
    EXPECT_EQ(out.cols, 640) << s;
    EXPECT_EQ(out.channels(), 3);
  }
  // A picture already of that size keeps its values.
  const cv::Mat exact = testpics::scene(8, 640, 480);
  const cv::Mat resized = Resize(cv::Size(640, 480))(TransformTriple{exact, {}, {}}).img;
  EXPECT_EQ(cv::norm(resized, exact, cv::NORM_INF), 0.0);
  EXPECT_EQ(Resize()(TransformTriple{exact, {}, {}}).img.size(), cv::Size(300, 300));
}

// The detector's own chain: the picture scaled to fit with its proportions kept,
// centred, the rest at the value the trained model takes for its own padding.
TEST(FaceTransforms, TheDetectorsChainKeepsProportionsOnANeutralCanvas) {
  const PredictionTransform fitted = PredictionTransform::fitted({640, 480}, 127.f, 128.0, FaceDetector::kPadValue);
  EXPECT_TRUE(fitted.keeps_proportions());
  EXPECT_FALSE(face_chain().keeps_proportions());
  const float pad = static_cast<float>((FaceDetector::kPadValue - 127.0) / 128.0);
  const struct {
    cv::Size size;
    cv::Rect place;
  } cases[] = {
      {{1280, 960}, {0, 0, 640, 480}},   {{480, 640}, {140, 0, 360, 480}}, {{512, 512}, {80, 0, 480, 480}},
      {{2000, 500}, {0, 160, 640, 160}}, {{10, 10}, {80, 0, 480, 480}},    {{641, 479}, {0, 1, 640, 478}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.size));
    // A white picture: every canvas pixel is either the picture's 1.0 or the pad.
    const cv::Mat out = fitted(cv::Mat(c.size, CV_8UC3, cv::Scalar::all(255)));
    ASSERT_EQ(out.type(), CV_32FC3);
    ASSERT_EQ(out.size(), cv::Size(640, 480));
    for (int y = 0; y < 480; y += 7)
      for (int x = 0; x < 640; x += 7) {
        const float want = c.place.contains({x, y}) ? 1.f : pad;
        ASSERT_NEAR(out.at<cv::Vec3f>(y, x)[1], want, 1e-5) << x << "," << y;
      }
  }
  // The pad is the trained model's zero: (v - 127) / 128 -> v * 2 / 255 - 1.
  EXPECT_NEAR((pad * 128 + 127) * 2 / 255 - 1, 0.0, 1e-6);
  // A grey picture still fails at the mean, as in the stretching chain.
  cv::Mat none;
  std::string err;
  EXPECT_FALSE(fitted.apply(cv::Mat(50, 50, CV_8UC1, cv::Scalar(9)), none, &err));
  EXPECT_NE(err.find("broadcast"), std::string::npos) << err;
}

TEST(FaceTransforms, PicturesWithoutThreeChannelsFail) {
  cv::Mat grey(50, 50, CV_8UC1, cv::Scalar(9)), rgba(50, 50, CV_8UC4, cv::Scalar::all(9)), out;
  std::string err;
  EXPECT_FALSE(face_chain().apply(grey, out, &err));
  EXPECT_NE(err.find("broadcast"), std::string::npos) << err;
  EXPECT_FALSE(face_chain().apply(rgba, out, &err));
  EXPECT_THROW(face_chain()(grey), std::invalid_argument);
}

TEST(FaceTransforms, DefaultsOnlyResizeAndConvert) {
  const cv::Mat img = testpics::scene(9, 300, 300);
  const cv::Mat out = PredictionTransform(cv::Size(300, 300))(img);
  ASSERT_EQ(out.type(), CV_32FC3);
  cv::Mat back;
  img.convertTo(back, CV_32FC3);
  EXPECT_EQ(cv::norm(out, back, cv::NORM_INF), 0.0);
}

TEST(FaceTransforms, BoxesAndLabelsPassThrough) {
  const cv::Mat boxes = rows({{1, 2, 3, 4}}), labels = rows({{7}});
  const TransformTriple t = face_chain().transform(TransformTriple{testpics::scene(1, 64, 48), boxes, labels});
  ASSERT_TRUE(t.boxes && t.labels);
  EXPECT_EQ(t.boxes->data, boxes.data);
  EXPECT_EQ(t.labels->data, labels.data);
  // An empty chain gives the triple back as it came.
  const cv::Mat img = testpics::scene(2, 8, 8);
  EXPECT_EQ(Compose({})(TransformTriple{img, {}, {}}).img.data, img.data);
}

// ---- box suppression ----

TEST(FaceBoxNms, AreasAndOverlaps) {
  const cv::Mat a = area_of(rows({{0, 0}, {5, 5}, {3, 3}}), rows({{2, 3}, {5, 9}, {1, 4}}));
  EXPECT_EQ(a.at<float>(0), 6.f);
  EXPECT_EQ(a.at<float>(1), 0.f);  // zero width
  EXPECT_EQ(a.at<float>(2), 0.f);  // x2 < x1
  const cv::Mat iou = iou_of(rows({{0, 0, 1, 1}, {1, 0, 2, 1}, {0, 0, 2, 2}}), rows({{0, 0, 1, 1}}));
  EXPECT_NEAR(iou.at<float>(0), 1.f / (1.f + 1e-5f), 1e-7);
  EXPECT_EQ(iou.at<float>(1), 0.f);  // touching edges
  EXPECT_NEAR(iou.at<float>(2), 0.25f, 1e-5);
}

TEST(FaceBoxNms, EdgeCases) {
  struct Case {
    const char* name;
    cv::Mat in;
    double thr;
    int top_k, candidates;
    std::vector<float> kept_scores;
  };
  const Case cases[] = {
      {"zero rows", cv::Mat(0, 5, CV_32F), 0.3, 750, 750, {}},
      {"one row", rows({{1, 2, 3, 4, 0.5f}}), 0.3, 750, 750, {0.5f}},
      {"identical at 0.3", rows({{0, 0, 10, 10, 0.9f}, {0, 0, 10, 10, 0.8f}}), 0.3, 750, 750, {0.9f}},
      {"identical at 1.0", rows({{0, 0, 10, 10, 0.9f}, {0, 0, 10, 10, 0.8f}}), 1.0, 750, 750, {0.9f, 0.8f}},
      {"tiny 0.003", rows({{0, 0, 0.003f, 0.003f, 0.9f}, {0, 0, 0.003f, 0.003f, 0.8f}}), 0.3, 750, 750, {0.9f}},
      {"tiny 0.002", rows({{0, 0, 0.002f, 0.002f, 0.9f}, {0, 0, 0.002f, 0.002f, 0.8f}}), 0.3, 750, 750,
       {0.9f, 0.8f}},
      {"touching", rows({{0, 0, 1, 1, 0.9f}, {1, 0, 2, 1, 0.8f}}), 0.3, 750, 750, {0.9f, 0.8f}},
      {"zero area", rows({{0, 0, 0, 0, 0.9f}, {0, 0, 0, 0, 0.8f}, {0, 0, 5, 5, 0.7f}}), 0.3, 750, 750,
       {0.9f, 0.8f, 0.7f}},
      {"candidate size 0", rows({{0, 0, 1, 1, 0.9f}}), 0.3, 750, 0, {}},
      {"top_k 1", rows({{0, 0, 1, 1, 0.5f}, {5, 5, 6, 6, 0.9f}, {9, 9, 10, 10, 0.7f}}), 0.3, 1, 200, {0.9f}},
      {"best first", rows({{0, 0, 1, 1, 0.5f}, {5, 5, 6, 6, 0.9f}, {9, 9, 10, 10, 0.7f}}), 0.3, -1, 200,
       {0.9f, 0.7f, 0.5f}},
  };
  for (const auto& c : cases) {
    const cv::Mat out = hard_nms(c.in, c.thr, c.top_k, c.candidates);
    EXPECT_EQ(out.cols, 5) << c.name;
    ASSERT_EQ(out.rows, static_cast<int>(c.kept_scores.size())) << c.name;
    for (int i = 0; i < out.rows; ++i) EXPECT_EQ(out.at<float>(i, 4), c.kept_scores[i]) << c.name;
  }
}

TEST(FaceBoxNms, OverlapEqualToTheThresholdSurvives) {
  // [0,0,2,1] against [1,0,3,1]: overlap 1, union 3 (+1e-5).
  const cv::Mat in = rows({{0, 0, 2, 1, 0.9f}, {1, 0, 3, 1, 0.8f}});
  const float iou = iou_of(in.row(1).colRange(0, 4), in.row(0).colRange(0, 4)).at<float>(0);
  EXPECT_EQ(hard_nms(in, iou, -1, 200).rows, 2);
  EXPECT_EQ(hard_nms(in, std::nextafter(iou, 0.f), -1, 200).rows, 1);
}

TEST(FaceBoxNms, CandidateSizeAndTopKBoundTheWork) {
  std::mt19937 rng(3);
  cv::Mat in(1000, 5, CV_32F);
  std::vector<float> scores;
  for (int i = 0; i < 1000; ++i) {
    const float x = static_cast<float>(i % 40) * 10, y = static_cast<float>(i / 40) * 10;
    const float s = static_cast<float>(rng() % 1000000) / 1e6f + i * 1e-9f;
    rows({{x, y, x + 5, y + 5, s}}).copyTo(in.row(i));
    scores.push_back(in.at<float>(i, 4));
  }
  std::sort(scores.rbegin(), scores.rend());
  const cv::Mat a = hard_nms(in, 0.3, 750, 750);
  ASSERT_EQ(a.rows, 750);
  for (int i = 0; i < 750; ++i) ASSERT_EQ(a.at<float>(i, 4), scores[i]);
  const cv::Mat b = nms2(in, std::nullopt, std::nullopt, 0.3);
  ASSERT_EQ(b.rows, 200);
  EXPECT_EQ(b.at<float>(199, 4), scores[199]);
}

TEST(FaceBoxNms, Nms2IgnoresMethodScoreAndSigma) {
  const cv::Mat in = rows({{0, 0, 10, 10, 0.1f}, {0, 0, 10, 9, 0.05f}, {20, 20, 30, 30, 0.01f}});
  const cv::Mat a = nms2(in, std::nullopt, std::nullopt, 0.3, 0.5, -1, 200);
  const cv::Mat b = nms2(in, std::string("soft"), 0.99, 0.3, 9.0, -1, 200);
  ASSERT_EQ(a.rows, 2);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_THROW(nms2(in), std::invalid_argument);  // no threshold to compare with
}

// ---- decoding ----

cv::Mat blob3(int k, int c, const std::vector<float>& values) {
  const int dims[] = {1, k, c};
  cv::Mat m(3, dims, CV_32F, cv::Scalar(0));
  std::copy(values.begin(), values.end(), m.ptr<float>());
  return m;
}

TEST(FaceDecode, WorkedExample) {
  const auto r = FaceDetector::decode(blob3(1, 2, {0.02f, 0.97f}), blob3(1, 4, {0.25f, 0.5f, 0.5f, 0.75f}), 1280,
                                      960, 0.3);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value.boxes.at<float>(0, 0), 320.f);
  EXPECT_EQ(r.value.boxes.at<float>(0, 1), 480.f);
  EXPECT_EQ(r.value.boxes.at<float>(0, 2), 640.f);
  EXPECT_EQ(r.value.boxes.at<float>(0, 3), 720.f);
  EXPECT_EQ(r.value.labels, std::vector<int>{1});
  EXPECT_EQ(r.value.probabilities, std::vector<float>{0.97f});
}

TEST(FaceDecode, ThresholdColumnsAndClasses) {
  // Candidates: exactly the threshold (dropped), column 0 high (never a box), class 2
  // and class 1 boxes at the same place (classes never suppress each other), a box
  // outside the picture (kept, not clipped).
  const float t = FaceDetector::kProbThreshold, above = t + 0.01f;
  const auto r = FaceDetector::decode(blob3(5, 3,
                                            {t, t, t,            //
                                             0.99f, 0.0f, 0.0f,  //
                                             0.0f, 0.0f, 0.95f,  //
                                             0.0f, 0.9f, 0.0f,   //
                                             0.0f, above, 0.0f}),
                                      blob3(5, 4,
                                            {0.1f, 0.1f, 0.2f, 0.2f,  //
                                             0.1f, 0.1f, 0.2f, 0.2f,  //
                                             0.3f, 0.3f, 0.5f, 0.5f,  //
                                             0.3f, 0.3f, 0.5f, 0.5f,  //
                                             -0.1f, 0.9f, 1.2f, 1.1f}),
                                      100, 200, 0.3);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value.labels, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(r.value.probabilities, (std::vector<float>{0.9f, above, 0.95f}));
  // The 100 x 200 picture fills 240 x 480 of the canvas from x = 200.
  EXPECT_NEAR(r.value.boxes.at<float>(1, 0), (-0.1 * 640 - 200) / 2.4, 1e-3);
  EXPECT_NEAR(r.value.boxes.at<float>(1, 3), 220.0, 1e-3);
}

// A box given in fractions of the canvas comes back on the same place of the
// picture, whatever the picture's proportions.
TEST(FaceDecode, BoxesMapBackFromTheFittedPlace) {
  const struct {
    int w, h;
    cv::Rect place;  // where the picture lies on the 640 x 480 canvas
  } cases[] = {
      {1280, 960, {0, 0, 640, 480}},   // 4:3 fills it
      {512, 512, {80, 0, 480, 480}},   // square: bands left and right
      {600, 900, {160, 0, 320, 480}},  // tall portrait
      {1600, 600, {0, 120, 640, 240}}, // wide: bands above and below
      {10, 10, {80, 0, 480, 480}},     // tiny, enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    EXPECT_EQ(fitted_place({c.w, c.h}, {640, 480}), c.place);
    // The picture's central quarter, as the model would see it on the canvas.
    const float x1 = (c.place.x + c.place.width * 0.25f) / 640, x2 = (c.place.x + c.place.width * 0.75f) / 640;
    const float y1 = (c.place.y + c.place.height * 0.25f) / 480, y2 = (c.place.y + c.place.height * 0.75f) / 480;
    const auto r = FaceDetector::decode(blob3(1, 2, {0.f, 0.99f}), blob3(1, 4, {x1, y1, x2, y2}), c.w, c.h, 0.3);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), 1u);
    const double tol = 1e-3 * std::max(c.w, c.h);
    EXPECT_NEAR(r.value.boxes.at<float>(0, 0), c.w * 0.25, tol);
    EXPECT_NEAR(r.value.boxes.at<float>(0, 1), c.h * 0.25, tol);
    EXPECT_NEAR(r.value.boxes.at<float>(0, 2), c.w * 0.75, tol);
    EXPECT_NEAR(r.value.boxes.at<float>(0, 3), c.h * 0.75, tol);
  }
}

TEST(FaceDecode, KeypointsStayWithTheirBoxesAndMapBackLikeThem) {
  // Three candidates: the best, one it suppresses, and one elsewhere. Each one's
  // keypoints (canvas pixels) are told apart by their values.
  std::vector<float> kp;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 6; ++j) {
      kp.push_back(100.f * (i + 1) + 10.f * j);  // x
      kp.push_back(50.f * (i + 1) + 5.f * j);    // y
    }
  const cv::Mat scores = blob3(3, 2, {0.f, 0.9f, 0.f, 0.95f, 0.f, 0.8f});
  const cv::Mat boxes = blob3(3, 4, {0.1f, 0.1f, 0.3f, 0.3f, 0.11f, 0.1f, 0.31f, 0.3f, 0.6f, 0.6f, 0.8f, 0.8f});
  // A square picture of 960: it lies on the canvas from x = 80, at half its size.
  const auto r = FaceDetector::decode(scores, boxes, 960, 960, 0.3, FaceDetector::kProbThreshold, blob3(3, 12, kp));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 2u);
  ASSERT_EQ(r.value.keypoints.rows, 2);
  ASSERT_EQ(r.value.keypoints.cols, 12);
  const int from[] = {1, 2};  // the kept candidates, best first
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 6; ++j) {
      EXPECT_NEAR(r.value.keypoints.at<float>(k, 2 * j), (100.f * (from[k] + 1) + 10.f * j - 80) * 2, 1e-3);
      EXPECT_NEAR(r.value.keypoints.at<float>(k, 2 * j + 1), (50.f * (from[k] + 1) + 5.f * j) * 2, 1e-3);
    }
  // Without keypoints: none, as before.
  const auto plain = FaceDetector::decode(scores, boxes, 960, 960, 0.3);
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.value.keypoints.empty());
  // Keypoints of another shape are an error.
  const auto bad = FaceDetector::decode(scores, boxes, 960, 960, 0.3, FaceDetector::kProbThreshold, blob3(3, 10, {}));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("keypoints"), std::string::npos) << bad.error;
}

TEST(FaceDecode, AtMost750PerClass) {
  std::vector<float> scores, boxes;
  for (int i = 0; i < 900; ++i) {
    scores.insert(scores.end(), {0.f, 0.86f + i * 1e-4f});
    const float x = (i % 30) / 30.f, y = (i / 30) / 30.f;
    boxes.insert(boxes.end(), {x, y, x + 0.01f, y + 0.01f});
  }
  const auto r = FaceDetector::decode(blob3(900, 2, scores), blob3(900, 4, boxes), 640, 480, 0.3);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 750u);
  EXPECT_FLOAT_EQ(r.value.probabilities.front(), 0.86f + 899 * 1e-4f);
}

TEST(FaceDecode, NothingAndWrongShapes) {
  const auto none = FaceDetector::decode(blob3(2, 2, {0.9f, 0.1f, 1.f, 0.5f}), blob3(2, 4, {}), 10, 10, 0.3);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.size(), 0u);
  EXPECT_EQ(none.value.boxes.rows, 0);
  const int two[] = {3, 2};
  const struct {
    cv::Mat s, b;
  } bad[] = {
      {blob3(2, 2, {}), blob3(3, 4, {})},          // K differs
      {blob3(2, 2, {}), blob3(2, 3, {})},          // boxes of 3
      {cv::Mat(2, two, CV_32F), blob3(3, 4, {})},  // no batch axis
  };
  for (const auto& c : bad) {
    const auto r = FaceDetector::decode(c.s, c.b, 10, 10, 0.3);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("expected (1, K, C) and (1, K, 4)"), std::string::npos) << r.error;
  }
}

// ---- the detector on generated models ----

class FaceModelTest : public ::testing::Test {
 protected:
  ModelFolder folder{"face"};
  std::unique_ptr<FaceDetector> make(const std::string& bytes, double conf = 0.3) {
    std::string err;
    auto d = FaceDetector::create(folder.install(ModelKind::FaceDetector, bytes), conf, 0.3, 3, &err);
    EXPECT_TRUE(d) << err;
    return d;
  }
};

TEST_F(FaceModelTest, FindsTheRedSquare) {
  const auto d = make(modelgen::face_detector_model(modelgen::RedResponse{}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->transform().keeps_proportions());
  EXPECT_EQ(d->input_height(), 480);
  EXPECT_EQ(d->input_width(), 640);
  EXPECT_EQ(d->output_names(), (std::vector<std::string>{"scores", "boxes"}));
  // A 1280 x 960 picture: a red square of 256 pixels at (512, 256).
  const cv::Rect square(512, 256, 256, 256);
  const cv::Mat img = testpics::square_on(1280, 960, cv::Scalar(120, 120, 120), square, cv::Scalar(255, 0, 0));
  const auto r = d->detect_objects(img);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_GE(r.value.size(), 1u);
  for (size_t i = 0; i < r.value.size(); ++i) {
    EXPECT_EQ(r.value.labels[i], 1);
    EXPECT_GT(r.value.probabilities[i], 0.85f);
    // Each box's centre lies on the square, in pixels of the picture.
    const float cx = (r.value.boxes.at<float>(static_cast<int>(i), 0) + r.value.boxes.at<float>(static_cast<int>(i), 2)) / 2;
    const float cy = (r.value.boxes.at<float>(static_cast<int>(i), 1) + r.value.boxes.at<float>(static_cast<int>(i), 3)) / 2;
    EXPECT_TRUE(square.contains(cv::Point(static_cast<int>(cx), static_cast<int>(cy)))) << cx << "," << cy;
    if (i > 0) {
      EXPECT_LE(r.value.probabilities[i], r.value.probabilities[i - 1]);
    }
  }
  // Suppression leaves boxes that overlap by at most the threshold.
  for (int i = 0; i < r.value.boxes.rows; ++i)
    for (int j = i + 1; j < r.value.boxes.rows; ++j)
      EXPECT_LE(iou_of(r.value.boxes.row(i), r.value.boxes.row(j)).at<float>(0), 0.3f + 1e-6f);
  // No square, no face.
  const auto plain = d->detect_objects(cv::Mat(300, 200, CV_8UC3, cv::Scalar(120, 120, 120)));
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.value.size(), 0u);
}

TEST_F(FaceModelTest, ConfThresholdPlaysNoPart) {
  const std::string bytes = modelgen::face_detector_model(modelgen::RedResponse{});
  const auto lo = make(bytes, 0.1), hi = make(bytes, 0.99);
  ASSERT_TRUE(lo && hi);
  const cv::Mat img = testpics::square_on(640, 480, cv::Scalar(0, 0, 90), cv::Rect(64, 64, 128, 96), cv::Scalar(250, 10, 10));
  const auto a = lo->detect_objects(img), b = hi->detect_objects(img);
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_GT(a.value.size(), 0u);
  EXPECT_EQ(a.value.labels, b.value.labels);
  EXPECT_EQ(a.value.probabilities, b.value.probabilities);
  EXPECT_EQ(cv::norm(a.value.boxes, b.value.boxes, cv::NORM_INF), 0.0);
}

// Every candidate above the floor is looked at again in the mirrored picture. The
// "face" is one cell of the model's grid in red, which it scores alike in both
// looks: the face is kept with that score exactly when it passes the threshold.
TEST_F(FaceModelTest, AFaceIsKeptWithItsBetterLookWhenBothLooksAgree) {
  const auto d = make(modelgen::face_detector_model(modelgen::RedResponse{}));
  ASSERT_TRUE(d);
  const float t = FaceDetector::kProbThreshold;
  struct Case {
    int green_blue;  // the picture is (255, g, g): redness 255 - g, score sigmoid((255 - g - 100) / 4)
    bool found;
  } cases[] = {{140, true}, {151, true}, {152, false}, {156, false}, {170, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.green_blue);
    const float score = 1.f / (1.f + std::exp(-0.25f * (255.f - c.green_blue - 100.f)));
    const cv::Mat img = testpics::square_on(640, 480, cv::Scalar(120, 120, 120), cv::Rect(320, 240, 16, 16),
                                            cv::Scalar(255, c.green_blue, c.green_blue));
    const auto r = d->detect_objects(img);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(c.found, score > t) << "the case's score";
    ASSERT_EQ(r.value.size(), c.found ? 1u : 0u) << "score " << score;
    if (c.found) {
      EXPECT_NEAR(r.value.probabilities[0], score, 1e-3);
      const auto one_look = d->detect_objects(img, t);
      ASSERT_EQ(one_look.value.size(), 1u);
      EXPECT_EQ(cv::norm(r.value.boxes, one_look.value.boxes, cv::NORM_INF), 0.0) << "the first look's box";
    }
  }
}

// How the two looks decide, on the looks of real pictures: a close-up that scores
// well in one look only, a face-like marking that one look scores high and the other
// hardly at all, a face the first look scores low.
TEST(FaceSecondLook, TheBetterLookDecidesWhenTheOtherAgrees) {
  const float t = FaceDetector::kProbThreshold, floor = FaceDetector::kSecondLookFloor;
  struct Case {
    const char* what;
    float first, mirrored, kept;
  } cases[] = {
      {"a close-up, one look clear", 0.51f, 0.72f, 0.72f},
      {"the same mirrored", 0.72f, 0.51f, 0.72f},
      {"an insect's stripes: one look high, the other not", 0.72f, 0.19f, 0.f},
      {"a face the first look scores low", 0.32f, 0.72f, 0.72f},
      {"both looks near the threshold, neither above it", 0.65f, 0.66f, 0.f},
      {"the other look just at the floor", 0.9f, floor, 0.f},
      {"the better look just at the threshold", t, 0.6f, 0.f},
      {"the better look just above it", std::nextafter(t, 1.f), 0.6f, std::nextafter(t, 1.f)},
      {"the mirrored look missed it", 0.95f, 0.f, 0.f},
  };
  for (const Case& c : cases) EXPECT_EQ(FaceDetector::second_look(c.first, c.mirrored), c.kept) << c.what;
}

// A large candidate that the full-range model scores below the threshold is a face
// when the short-range model agrees in both looks; a small one never is, and the
// second model alone never makes a face.
TEST(FaceSecondOpinion, ALargeCandidateIsAFaceWhenTheShortRangeModelAgrees) {
  const float wide = FaceDetector::kLargeWidth, low = FaceDetector::kLargeThreshold;
  const float agree = FaceDetector::kOpinionThreshold, floor = FaceDetector::kSecondLookFloor;
  struct Case {
    const char* what;
    FaceDetector::Looks looks;  // first, mirrored, opinion first, opinion mirrored, width
    float kept;
  } cases[] = {
      {"a close-up the full-range model doubts, the short-range one sure", {0.59f, 0.55f, 0.92f, 0.89f, 0.75f}, 0.59f},
      {"the same mirrored", {0.55f, 0.59f, 0.89f, 0.92f, 0.75f}, 0.59f},
      {"a clear face needs no opinion", {0.80f, 0.60f, 0.f, 0.f, 0.10f}, 0.80f},
      {"a small candidate: the opinion does not count", {0.65f, 0.60f, 0.90f, 0.90f, 0.23f}, 0.f},
      {"just below the width", {0.65f, 0.60f, 0.90f, 0.90f, std::nextafter(wide, 0.f)}, 0.f},
      {"just at the width", {0.65f, 0.60f, 0.90f, 0.90f, wide}, 0.65f},
      {"the better look at the lower threshold", {low, 0.50f, 0.90f, 0.90f, 0.70f}, 0.f},
      {"the other look at the floor", {0.65f, floor, 0.90f, 0.90f, 0.70f}, 0.f},
      {"the opinion at its threshold", {0.65f, 0.60f, agree, 0.90f, 0.70f}, 0.65f},
      {"the opinion's better look at its threshold", {0.65f, 0.60f, agree, 0.50f, 0.70f}, 0.f},
      {"the opinion in one look only", {0.65f, 0.60f, 0.95f, 0.f, 0.70f}, 0.f},
      {"no opinion (a model without the short-range column)", {0.65f, 0.60f, 0.f, 0.f, 0.70f}, 0.f},
      {"the short-range model alone", {0.f, 0.f, 0.95f, 0.95f, 0.70f}, 0.f},
  };
  for (const Case& c : cases) EXPECT_EQ(FaceDetector::decide(c.looks), c.kept) << c.what;
}

TEST_F(FaceModelTest, DefaultModelFindsNothing) {
  const auto d = make(modelgen::face_detector_model());
  ASSERT_TRUE(d);
  const auto r = d->detect_objects(testpics::square_on(640, 480, cv::Scalar(10, 10, 10), cv::Rect(0, 0, 640, 480),
                                                       cv::Scalar(255, 0, 0)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 0u);
}

TEST_F(FaceModelTest, BadPicturesAreErrors) {
  const auto d = make(modelgen::face_detector_model(modelgen::RedResponse{}));
  ASSERT_TRUE(d);
  for (const cv::Mat& img : {cv::Mat(), cv::Mat(20, 20, CV_8UC1, cv::Scalar(3)), cv::Mat(20, 20, CV_8UC4, cv::Scalar::all(3))}) {
    const auto r = d->detect_objects(img);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_TRUE(d->detect_objects(testpics::scene(4)).ok);
}

TEST_F(FaceModelTest, LoadFailures) {
  std::string err;
  EXPECT_FALSE(FaceDetector::create((folder.path() / "missing").string(), 0.3, 0.3, 1, &err));
  EXPECT_EQ(err, "Model file not found");
  // Encrypted with another key.
  const std::string other = folder.write_token("other.dll", modelgen::face_detector_model(), Fernet::generate_key());
  EXPECT_FALSE(FaceDetector::create(other, 0.3, 0.3, 1, &err));
  EXPECT_NE(err.find("Invalid token"), std::string::npos) << err;
  // A model of another layout (one output).
  const std::string wrong = folder.install(ModelKind::FaceDetector, modelgen::product_detector_model());
  EXPECT_FALSE(FaceDetector::create(wrong, 0.3, 0.3, 1, &err));
  EXPECT_NE(err.find("face detector"), std::string::npos) << err;
}

TEST_F(FaceModelTest, ThreadsShareOneDetector) {
  const auto d = make(modelgen::face_detector_model(modelgen::RedResponse{}));
  ASSERT_TRUE(d);
  std::vector<cv::Mat> pics;
  std::vector<size_t> counts;
  for (int i = 0; i < 4; ++i) {
    pics.push_back(testpics::square_on(640, 480, cv::Scalar(100, 100, 100), cv::Rect(40 + 100 * i, 60, 64 * (i + 1), 64),
                                       cv::Scalar(255, 0, 0)));
    counts.push_back(d->detect_objects(pics.back()).value.size());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 6; ++k) {
        const int i = (t + k) % 4;
        const auto r = d->detect_objects(pics[i]);
        if (!r.ok || r.value.size() != counts[i]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FaceModelTest, JewelryStyleStepsUseTheFaceInputSize) {
  const auto d = make(modelgen::face_detector_model());
  ASSERT_TRUE(d);
  const auto in = d->prepare_input(testpics::scene(3, 320, 200));
  ASSERT_EQ(in.tensor.dims, 4);
  EXPECT_EQ(in.tensor.size[2], 480);
  EXPECT_EQ(in.tensor.size[3], 640);
  EXPECT_EQ(in.img_height, 200);
  EXPECT_EQ(in.img_width, 320);
  // Centre (320, 240) of the model input is the centre of the picture.
  const auto b = d->rescale_boxes({Box{320, 240, 64, 48}}, 960, 1280);
  EXPECT_FLOAT_EQ(b[0][0], 640.f);
  EXPECT_FLOAT_EQ(b[0][1], 480.f);
}

}  // namespace
}  // namespace pixorant
