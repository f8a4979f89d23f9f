// The trained face detector the build converts from its npm package (its full-range
// model; the short-range one is converted alike for the bench): the converted operators against a plain
// float interpreter of each file, the wrapper's decoding, and faces found (or not)
// on real photographs of Debian's packages. Skipped, with the reason, when the
// package or the pictures are not there.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>

#include "model_install.h"
#include "model_test_support.h"
#include "models/detection.h"
#include "models/face_detector.h"
#include "models/onnx_model.h"
#include "tflite_import.h"
#include "tflite_reference.h"
#include "trained_face_model.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
namespace tfl = modelgen::tflite;
using testing::RefTensor;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The package's two models, the full-range one first; empty when the package is missing.
const std::vector<tfl::Model>& package_models() {
  static const auto models = [] {
    std::vector<tfl::Model> m;
    for (const char* path : {PIXORANT_FACE_TFLITE, PIXORANT_FACE_SHORT_TFLITE}) {
      if (!fs::exists(path)) return std::vector<tfl::Model>{};
      m.push_back(tfl::read_model(read_bytes(path)));
    }
    return m;
  }();
  return models;
}

// The models the build puts into the graph: the full-range model, then the
// short-range one as its second opinion.
const std::vector<tfl::Model>& trained_models() { return package_models(); }

#define NEED_TRAINED_MODEL()                                                                     \
  const auto& models = trained_models();                                                         \
  if (models.empty())                                                                            \
  GTEST_SKIP() << "the trained face detector's npm package is not in this build (scripts/setup " \
                  "fetches it), so "                                                             \
               << PIXORANT_FACE_TFLITE << " is missing"

int input_side(const tfl::Model& m) { return m.tensors[static_cast<size_t>(m.inputs[0])].shape[1]; }

// An RGB photograph of a package's pictures; empty when the package is missing.
cv::Mat picture_in(const std::string& dir, const std::string& name) {
  cv::Mat bgr = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
  if (bgr.empty()) return bgr;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}
cv::Mat opencv_photo(const std::string& name) { return picture_in(PIXORANT_OPENCV_DOC_PICTURES, name); }
cv::Mat matplotlib_photo(const std::string& name) { return picture_in(PIXORANT_MATPLOTLIB_PICTURES, name); }

// An RGB photograph of the sample pictures; empty when the package is missing.
cv::Mat sample(const std::string& name) {
  return testsupport::rgb_picture(std::string(PIXORANT_SAMPLE_PICTURES) + "/" + name);
}

#define NEED_SAMPLES()                                                                                \
  if (sample("astronaut.png").empty())                                                                \
  GTEST_SKIP() << "the sample photographs of python3-skimage (scripts/setup installs it) are not in " \
               << PIXORANT_SAMPLE_PICTURES

// The model's own input for a 4:3 picture: brought to 640 x 480 as the detector
// feeds it, averaged down by the largest whole factor that keeps the square's width
// and area-averaged the rest of the way, in the model's range -1..1, centred in the
// square with zeros above and below. NHWC.
RefTensor square_input(const cv::Mat& rgb, int s) {
  cv::Mat stretched, averaged, small;
  cv::resize(rgb, stretched, {640, 480});
  stretched.convertTo(stretched, CV_32FC3);
  int f = 1;
  for (int k = 2; k <= 640 / s; ++k)
    if (640 % k == 0 && 480 % k == 0) f = k;
  cv::resize(stretched, averaged, {640 / f, 480 / f}, 0, 0, cv::INTER_AREA);
  if (averaged.cols == s) small = averaged;
  else cv::resize(averaged, small, {s, 480 * s / 640}, 0, 0, cv::INTER_AREA);
  RefTensor t{{1, s, s, 3}, std::vector<float>(static_cast<size_t>(s * s * 3), 0.f)};
  const int top = (s - small.rows) / 2;
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < s; ++x)
      for (int c = 0; c < 3; ++c)
        t.data[(static_cast<size_t>(y + top) * s + x) * 3 + c] = small.at<cv::Vec3f>(y, x)[c] * 2.f / 255.f - 1.f;
  return t;
}

const std::string& converted() { return testsupport::shipped_face_detector(); }

std::unique_ptr<FaceDetector> detector() {
  LoadStatus st;
  auto m = OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(converted().data()), converted().size(),
                                 model_expectation(ModelKind::FaceDetector), {}, &st);
  EXPECT_TRUE(m) << st.message;
  return m ? FaceDetector::from_model(std::move(m), 0.3, 0.3) : nullptr;
}

TEST(TrainedFaceDetector, ConvertedOperatorsEqualThePlainInterpreter) {
  NEED_TRAINED_MODEL();
  for (const tfl::Model& m : package_models()) {
    const int s = input_side(m);
    SCOPED_TRACE("the model of input side " + std::to_string(s));
    const std::string graph = modelgen::import_tflite_graph(m);
    std::vector<RefTensor> inputs;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    inputs.push_back({{1, s, s, 3}, std::vector<float>(static_cast<size_t>(s * s * 3))});
    for (float& v : inputs.back().data) v = u(rng);
    inputs.push_back({{1, s, s, 3}, std::vector<float>(static_cast<size_t>(s * s * 3), 0.f)});
    if (const cv::Mat a = sample("astronaut.png"); !a.empty()) inputs.push_back(square_input(a, s));
    for (size_t n = 0; n < inputs.size(); ++n) {
      SCOPED_TRACE("input " + std::to_string(n));
      const auto expected = testing::run_reference(m, inputs[n]);
      const auto got = testing::run_onnx(graph, testing::to_nchw_blob(inputs[n]),
                                         {m.tensors[static_cast<size_t>(m.outputs[0])].name,
                                          m.tensors[static_cast<size_t>(m.outputs[1])].name});
      ASSERT_EQ(got.size(), 2u);
      for (size_t o = 0; o < 2; ++o) {
        ASSERT_EQ(got[o].total(), expected[o].data.size());
        double worst = 0;
        for (size_t i = 0; i < got[o].total(); ++i) {
          const double want = expected[o].data[i];
          worst = std::max(worst, std::abs(got[o].ptr<float>()[i] - want) / std::max(1.0, std::abs(want)));
        }
        EXPECT_LT(worst, 1e-4) << "output " << o;
      }
    }
  }
}

// The astronaut's portrait framed 4:3 as a camera takes it (the square original,
// stretched to 640 x 480, widens the face by a third).
cv::Mat portrait() {
  const cv::Mat a = sample("astronaut.png");
  return a(cv::Rect(0, 0, a.cols, a.cols * 3 / 4)).clone();
}

TEST(TrainedFaceDetector, WrapperDecodesTheRegressorsOnTheAnchors) {
  NEED_TRAINED_MODEL();
  NEED_SAMPLES();
  const cv::Mat pic = portrait();
  // The program's own input tensor for the 4:3 picture, which fills the canvas.
  cv::Mat stretched;
  cv::resize(pic, stretched, {640, 480});
  cv::Mat blob = cv::dnn::blobFromImage(stretched, 1.0 / 128, {}, cv::Scalar(127, 127, 127), false, false, CV_32F);
  const auto out = testing::run_onnx(converted(), blob, {"scores", "boxes", "keypoints"});
  ASSERT_EQ(out.size(), 3u);
  const cv::Mat &scores = out[0], &boxes = out[1], &keypoints = out[2];
  ASSERT_EQ(keypoints.dims, 3);
  ASSERT_EQ(keypoints.size[1], scores.size[1]);
  ASSERT_EQ(keypoints.size[2], 12);
  // Each model's candidates in turn, the full-range model's first, each model's
  // score in a column of its own (1, 2) and 0 in the other.
  const int columns = scores.size[2];
  ASSERT_EQ(columns, 1 + static_cast<int>(models.size()));
  size_t first = 0;
  int column = 1;
  for (const tfl::Model& m : models) {
    const int s = input_side(m);
    SCOPED_TRACE("the model of input side " + std::to_string(s));
    const auto raw = testing::run_reference(m, square_input(pic, s));
    const auto anchors = modelgen::ssd_anchors(modelgen::face_anchor_rule(s));
    ASSERT_GE(static_cast<size_t>(scores.size[1]), first + anchors.size());
    ASSERT_EQ(boxes.size[1], scores.size[1]);
    const float pad = 0.125f, band = 0.75f;  // the 4:3 picture's place in the square
    double worst_score = 0, worst_box = 0, worst_point = 0;
    for (size_t i = 0; i < anchors.size(); ++i) {
      const size_t c = first + i;
      const float logit = raw[1].data[i];
      const float face = 1.f / (1.f + std::exp(-logit));
      const float* row = scores.ptr<float>() + static_cast<size_t>(columns) * c;
      worst_score = std::max(worst_score, std::abs(static_cast<double>(row[column] - face)));
      worst_score = std::max(worst_score, std::abs(static_cast<double>(row[0] - (1 - face))));
      for (int other = 1; other < columns; ++other)
        if (other != column) worst_score = std::max(worst_score, std::abs(static_cast<double>(row[other])));
      const float* r = &raw[0].data[i * 16];
      const float cx = anchors[i].x + r[0] / s, cy = anchors[i].y + r[1] / s, w = r[2] / s, h = r[3] / s;
      const float want[4] = {cx - w / 2, (cy - h / 2 - pad) / band, cx + w / 2, (cy + h / 2 - pad) / band};
      for (int k = 0; k < 4; ++k)
        worst_box = std::max(worst_box, std::abs(static_cast<double>(boxes.ptr<float>()[4 * c + k] - want[k])));
      // Keypoints: offsets from the anchor in input pixels, as canvas pixels.
      for (int j = 0; j < 6; ++j) {
        const float x = (anchors[i].x + r[4 + 2 * j] / s) * 640;
        const float y = (anchors[i].y + r[5 + 2 * j] / s - pad) / band * 480;
        worst_point = std::max(worst_point, std::abs(static_cast<double>(keypoints.ptr<float>()[12 * c + 2 * j] - x)));
        worst_point =
            std::max(worst_point, std::abs(static_cast<double>(keypoints.ptr<float>()[12 * c + 2 * j + 1] - y)));
      }
    }
    EXPECT_LT(worst_score, 1e-3);
    EXPECT_LT(worst_box, 1e-3);
    EXPECT_LT(worst_point, 0.05) << "canvas pixels";
    first += anchors.size();
    ++column;
  }
  EXPECT_EQ(static_cast<size_t>(scores.size[1]), first) << "no candidates beyond the shipped models'";
}

// MediaPipe's own way with a picture (8-bit or float RGB): scaled straight into the
// model's square keeping its proportions (centred, zeros beside it), the full-range
// model run (the faces the program reports are its candidates; the short-range model
// only gives its opinion), its best candidate decoded on its anchor; its six
// keypoints in pixels of the picture.
std::array<float, 12> mediapipe_keypoints(const cv::Mat& rgb) {
  std::array<float, 12> best_points{};
  float best = -1e30f;
  for (const tfl::Model& m : {trained_models().front()}) {
    const int s = input_side(m);
    const double scale = std::min(double(s) / rgb.cols, double(s) / rgb.rows);
    const int w = static_cast<int>(std::lround(rgb.cols * scale)), h = static_cast<int>(std::lround(rgb.rows * scale));
    const int left = (s - w) / 2, top = (s - h) / 2;
    cv::Mat f, small;
    rgb.convertTo(f, CV_32FC3);
    cv::resize(f, small, {w, h}, 0, 0, cv::INTER_AREA);
    RefTensor t{{1, s, s, 3}, std::vector<float>(static_cast<size_t>(s * s * 3), 0.f)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          t.data[(static_cast<size_t>(y + top) * s + x + left) * 3 + c] = small.at<cv::Vec3f>(y, x)[c] / 127.5f - 1.f;
    const auto raw = testing::run_reference(m, t);
    const auto anchors = modelgen::ssd_anchors(modelgen::face_anchor_rule(s));
    for (size_t i = 0; i < anchors.size(); ++i) {
      if (raw[1].data[i] <= best) continue;
      best = raw[1].data[i];
      const float* r = &raw[0].data[i * 16];
      for (int j = 0; j < 6; ++j) {
        best_points[2 * j] = static_cast<float>(((anchors[i].x * s + r[4 + 2 * j]) - left) / scale);
        best_points[2 * j + 1] = static_cast<float>(((anchors[i].y * s + r[5 + 2 * j]) - top) / scale);
      }
    }
  }
  return best_points;
}

// The program's canvas of a picture, made here: scaled to fit 640 x 480 keeping its
// proportions, centred on the models' neutral grey; with the picture's scale and
// place on it.
struct Canvas {
  cv::Mat rgb;
  double scale;
  cv::Point2d at;
};
Canvas canvas_of(const cv::Mat& rgb) {
  const double scale = std::min(640.0 / rgb.cols, 480.0 / rgb.rows);
  const int w = static_cast<int>(std::lround(rgb.cols * scale)), h = static_cast<int>(std::lround(rgb.rows * scale));
  cv::Mat small;
  cv::resize(rgb, small, {w, h}, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  // 127.5 lies between two 8-bit values: the canvas is kept in floats.
  cv::Mat canvas(480, 640, CV_32FC3, cv::Scalar::all(127.5));
  small.convertTo(canvas(cv::Rect((640 - w) / 2, (480 - h) / 2, w, h)), CV_32FC3);
  return {canvas, double(w) / rgb.cols, {double((640 - w) / 2), double((480 - h) / 2)}};
}

// MediaPipe's keypoints of the program's canvas, in pixels of the picture on it.
std::array<float, 12> mediapipe_keypoints_of(const Canvas& c) {
  std::array<float, 12> p = mediapipe_keypoints(c.rgb);
  for (int j = 0; j < 12; j += 2) {
    p[j] = static_cast<float>((p[j] - c.at.x) / c.scale);
    p[j + 1] = static_cast<float>((p[j + 1] - c.at.y) / c.scale);
  }
  return p;
}

TEST(TrainedFaceDetector, KeypointsThroughTheProgramsDecodingMatchMediaPipesOwn) {
  NEED_TRAINED_MODEL();
  NEED_SAMPLES();
  const auto d = detector();
  ASSERT_TRUE(d);
  const cv::Mat a = sample("astronaut.png");
  const cv::Mat hopper = matplotlib_photo("grace_hopper.jpg");
  std::vector<std::pair<std::string, cv::Mat>> cases{{"the astronaut, 4:3", portrait()},
                                                     {"the astronaut, square", a},
                                                     {"the astronaut, tall", a(cv::Rect(100, 0, 300, 400)).clone()}};
  if (!hopper.empty()) cases.emplace_back("Grace Hopper, tall", hopper);
  for (const auto& [name, pic] : cases) {
    SCOPED_TRACE(name);
    const auto r = d->detect_objects(pic);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), 1u);
    ASSERT_EQ(r.value.keypoints.rows, 1);
    ASSERT_EQ(r.value.keypoints.cols, 12);
    const float* got = r.value.keypoints.ptr<float>(0);
    // A 4:3 picture fills the canvas, so MediaPipe's own letterbox of the picture
    // is the program's input; any other is first placed on the canvas as the
    // program places it.
    const bool fills = pic.cols * 3 == pic.rows * 4;
    const auto want = fills ? mediapipe_keypoints(pic) : mediapipe_keypoints_of(canvas_of(pic));
    double worst = 0;
    for (int k = 0; k < 12; ++k) worst = std::max(worst, std::abs(static_cast<double>(got[k] - want[k])));
    EXPECT_LT(worst, 2.0) << "pixels of the picture";
    // An upright face: the person's right eye on the picture's left, both eyes above
    // the nose tip, the nose above the mouth, all inside the box.
    EXPECT_LT(got[0], got[2]);
    EXPECT_LT(std::max(got[1], got[3]), got[5]);
    EXPECT_LT(got[5], got[7]);
    const float* box = r.value.boxes.ptr<float>(0);
    for (int j = 0; j < 4; ++j) {
      EXPECT_GT(got[2 * j], box[0]);
      EXPECT_LT(got[2 * j], box[2]);
      EXPECT_GT(got[2 * j + 1], box[1]);
      EXPECT_LT(got[2 * j + 1], box[3]);
    }
  }
}

// A photograph and, when it shows a face, where: the centre and the side of the
// face's box (forehead to chin) in the photograph's pixels.
struct PictureCase {
  const char* name;
  cv::Mat rgb;
  bool face;
  float cx = 0, cy = 0, side = 0;
};

std::vector<PictureCase> picture_cases() {
  const cv::Mat a = sample("astronaut.png");
  const cv::Mat bearded = opencv_photo("230501201_1.jpg");
  return {
      {"the astronaut's portrait, 4:3", portrait(), true, 226, 118, 100},
      {"the astronaut's portrait, square", a, true, 226, 118, 100},
      {"the astronaut's portrait, tall (3:4)", a(cv::Rect(100, 0, 300, 400)).clone(), true, 126, 118, 100},
      {"Grace Hopper's portrait, tall", matplotlib_photo("grace_hopper.jpg"), true, 262, 222, 205},
      {"a bearded man, tall close-up", bearded, true, 302, 412, 340},
      {"a bearded man, square close-up", bearded(cv::Rect(0, 120, 584, 584)).clone(), true, 302, 292, 340},
      {"a smiling man, square", opencv_photo("227943776_1.jpg"), true, 206, 196, 180},
      // Stretched to 4:3, these two faces score below the threshold.
      {"a woman with drawn landmarks, square", opencv_photo("ab.jpg"), true, 215, 201, 190},
      {"a man with glasses, tall", opencv_photo("example.jpg")(cv::Rect(0, 0, 387, 580)).clone(), true, 185, 356, 340},
      {"a woman before her webcam, 4:3 with drawn circles", opencv_photo("Cascade_Classifier_Tutorial_Result_Haar.jpg"),
       true, 257, 283, 255},
      {"a cup of coffee (still life)", sample("coffee.png"), false},
      {"a rocket on its launch pad (landscape)", sample("rocket.jpg"), false},
      {"a cat", sample("chelsea.png"), false},
      {"a motorcycle", sample("motorcycle_left.png"), false},
      {"a baboon's face", picture_in("/usr/share/doc/opencv-doc/examples/data", "baboon.jpg"), false},
      {"fruit", picture_in("/usr/share/doc/opencv-doc/examples/data", "fruits.jpg"), false},
      {"a painting of a starry night", picture_in("/usr/share/doc/opencv-doc/examples/data", "starry_night.jpg"), false},
  };
}

#define NEED_PHOTOGRAPHS()                                                                                  \
  if (opencv_photo("230501201_1.jpg").empty() || matplotlib_photo("grace_hopper.jpg").empty())           \
  GTEST_SKIP() << "the photographs of opencv-doc and python-matplotlib-data (scripts/setup installs them) " \
                  "are not in " PIXORANT_OPENCV_DOC_PICTURES " and " PIXORANT_MATPLOTLIB_PICTURES

TEST(TrainedFaceDetector, FindsThePortraitsFaceAndNoneElsewhere) {
  NEED_TRAINED_MODEL();
  NEED_SAMPLES();
  NEED_PHOTOGRAPHS();
  const auto d = detector();
  ASSERT_TRUE(d);
  for (const auto& c : picture_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.rgb.empty());
    const auto r = d->detect_objects(c.rgb);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), c.face ? 1u : 0u);
    if (!c.face) continue;
    EXPECT_EQ(r.value.labels[0], 1);
    EXPECT_GT(r.value.probabilities[0], FaceDetector::kProbThreshold);
    // The box on the face: its centre within a fifth of the face's side, its
    // sides within a third of it.
    const float x1 = r.value.boxes.at<float>(0, 0), y1 = r.value.boxes.at<float>(0, 1);
    const float x2 = r.value.boxes.at<float>(0, 2), y2 = r.value.boxes.at<float>(0, 3);
    EXPECT_NEAR((x1 + x2) / 2, c.cx, c.side / 5);
    EXPECT_NEAR((y1 + y2) / 2, c.cy, c.side / 5);
    EXPECT_NEAR(x2 - x1, c.side, c.side / 3);
    EXPECT_NEAR(y2 - y1, c.side, c.side / 3);
  }
}

// A group of people side by side: the astronaut's head `count` times in a row (every
// other one mirrored) on a grey 4:3 canvas, each in a tile of its own.
cv::Mat group(int count, int tile) {
  const cv::Mat a = sample("astronaut.png");
  cv::Mat head;
  cv::resize(a(cv::Rect(125, 15, 200, 200)), head, {tile, tile}, 0, 0, cv::INTER_AREA);
  cv::Mat canvas(count * tile * 3 / 4, count * tile, CV_8UC3, cv::Scalar(128, 128, 128));
  for (int i = 0; i < count; ++i) {
    cv::Mat h = head;
    if (i % 2) cv::flip(head, h, 1);
    h.copyTo(canvas(cv::Rect(i * tile, (canvas.rows - tile) / 2, tile, tile)));
  }
  return canvas;
}

TEST(TrainedFaceDetector, FindsEveryFaceOfAGroup) {
  NEED_TRAINED_MODEL();
  NEED_SAMPLES();
  const auto d = detector();
  ASSERT_TRUE(d);
  constexpr int kPeople = 4, kTile = 200;  // faces of about a tenth of the picture's width
  const cv::Mat picture = group(kPeople, kTile);
  const auto r = d->detect_objects(picture);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), static_cast<size_t>(kPeople));
  std::set<int> tiles;
  for (size_t i = 0; i < r.value.size(); ++i) {
    const float cx =
        (r.value.boxes.at<float>(static_cast<int>(i), 0) + r.value.boxes.at<float>(static_cast<int>(i), 2)) / 2;
    const float cy =
        (r.value.boxes.at<float>(static_cast<int>(i), 1) + r.value.boxes.at<float>(static_cast<int>(i), 3)) / 2;
    const float w = r.value.boxes.at<float>(static_cast<int>(i), 2) - r.value.boxes.at<float>(static_cast<int>(i), 0);
    tiles.insert(static_cast<int>(cx) / kTile);
    EXPECT_NEAR(cy, picture.rows / 2.0, kTile / 4.0) << "face " << i;
    EXPECT_GT(w, kTile * 0.3f) << "face " << i;
    EXPECT_LT(w, kTile * 0.8f) << "face " << i;
  }
  EXPECT_EQ(tiles, (std::set<int>{0, 1, 2, 3})) << "one face in every person's place";
}

// A face that fills a phone portrait: the full-range model alone doubts it (its
// looks 0.66 and 0.51), the short-range model beside it finds it in both looks, so
// the detector as shipped keeps it; the full-range graph alone (the rule before)
// does not.
TEST(TrainedFaceDetector, AFaceNearTheCameraIsFoundWithTheShortRangeModelsOpinion) {
  NEED_TRAINED_MODEL();
  const cv::Mat ab = opencv_photo("ab.jpg");
  if (ab.empty()) GTEST_SKIP() << "opencv-doc's photographs are not in " << PIXORANT_OPENCV_DOC_PICTURES;
  const cv::Mat closeup = ab(cv::Rect(110, 96, 211, 211)).clone();  // the face about 90 % of the width
  const auto d = detector();
  ASSERT_TRUE(d);
  const auto r = d->detect_objects(closeup);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 1u);
  const float w = r.value.boxes.at<float>(0, 2) - r.value.boxes.at<float>(0, 0);
  EXPECT_GE(w, FaceDetector::kLargeWidth * static_cast<float>(closeup.cols));
  EXPECT_LE(r.value.probabilities[0], FaceDetector::kProbThreshold) << "kept by the second opinion";
  EXPECT_EQ(r.value.labels, std::vector<int>{1}) << "the short-range model's candidates are never faces";

  const tfl::Model& full = trained_models().front();
  const std::string alone = modelgen::import_face_detectors({&full});
  LoadStatus st;
  auto m = OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(alone.data()), alone.size(),
                                 model_expectation(ModelKind::FaceDetector), {}, &st);
  ASSERT_TRUE(m) << st.message;
  const auto before = FaceDetector::from_model(std::move(m), 0.3, 0.3)->detect_objects(closeup);
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.value.size(), 0u) << "the full-range model alone misses it";
}

TEST(TrainedFaceDetector, TheFaceFrontOfAnInstalledModelSeparatesThePicturesWithFaces) {
  NEED_TRAINED_MODEL();
  NEED_SAMPLES();
  NEED_PHOTOGRAPHS();
  testsupport::ModelFolder folder("trained_face");
  const std::string path = folder.install(ModelKind::FaceDetector, converted());
  std::string error;
  const auto front = FaceDetection::create(path, &error, 1);
  ASSERT_TRUE(front) << error;
  // A folder of pictures as the face tool gets it, read back from disk.
  const fs::path pictures = folder.path() / "pictures";
  fs::create_directories(pictures);
  std::set<std::string> expected, separated;
  int n = 0;
  auto cases = picture_cases();
  cases.push_back({"a group of four", group(4, 200), true});
  for (const auto& c : cases) {
    const std::string file = "picture" + std::to_string(++n) + (n % 2 ? ".png" : ".jpg");
    cv::Mat bgr;
    cv::cvtColor(c.rgb, bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite((pictures / file).string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 92}));
    if (c.face) expected.insert(file);
  }
  for (const auto& e : fs::directory_iterator(pictures)) {
    cv::Mat rgb;
    cv::cvtColor(cv::imread(e.path().string(), cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    const FrontBoxes found = front->predict(rgb);
    if (!found.boxes.empty()) separated.insert(e.path().filename().string());
  }
  EXPECT_EQ(separated, expected);
  ASSERT_EQ(expected.size(), 11u);
}

}  // namespace
}  // namespace pixorant
