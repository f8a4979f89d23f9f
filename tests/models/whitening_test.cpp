// The descriptor's learned whitening: the learning program, the data file the
// generator reads, and what the whitened model's scores mean on real photographs
// that the whitening was not learned from.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "descriptor_whitening.h"
#include "model_graphs.h"
#include "model_test_support.h"
#include "models/feature_extract.h"
#include "picture_changes.h"
#include "picture_fixtures.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelFolder;
using testsupport::cosine;

// The best single threshold of the feature model's measurements (docs/benchmarks.md):
// copies of a picture score above it, unrelated pictures below it (in the cosine's units).
constexpr double kCopiesAbove = 0.38;
constexpr double kUnrelatedBelow = 0.38;

// A few scenes written as PNG files into `dir`; their paths in name order.
std::vector<fs::path> scene_files(const fs::path& dir, std::uint32_t first_seed, int count) {
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    cv::Mat bgr;
    cv::cvtColor(testpics::scene(first_seed + i, 400 + 40 * (i % 3), 300), bgr, cv::COLOR_RGB2BGR);
    paths.push_back(dir / ("scene-" + std::to_string(first_seed + i) + ".png"));
    EXPECT_TRUE(cv::imwrite(paths.back().string(), bgr));
  }
  return paths;
}

TEST(WhiteningLearning, TheSamePicturesGiveTheSameFile) {
  ModelFolder folder("whitening-learn");
  std::vector<fs::path> pictures = scene_files(folder.path(), 7000, 5);
  // A file that is not a picture is passed over.
  std::ofstream(folder.path() / "notes.txt") << "not a picture";
  pictures.push_back(folder.path() / "notes.txt");
  modelgen::LearningOptions options;
  std::string error;
  int skipped = -1;
  const std::string first = modelgen::learn_whitening_file(pictures, options, &error, &skipped);
  ASSERT_FALSE(first.empty()) << error;
  EXPECT_EQ(skipped, 1);
  const std::string second = modelgen::learn_whitening_file(pictures, options, &error);
  EXPECT_TRUE(first == second) << "two runs on the same pictures wrote different files";

  const auto w = modelgen::read_whitening(first, &error);
  ASSERT_TRUE(w) << error;
  EXPECT_EQ(w->vectors, 5u * 8u);  // each picture and its seven views
  EXPECT_EQ(w->input_size, 224);
  EXPECT_EQ(modelgen::whitening_bytes(*w), first);
  for (int k = 1; k < modelgen::kWhiteningDims; ++k) ASSERT_LE(w->variance[k], w->variance[k - 1]) << k;
  // The axes are orthonormal (a few pairs).
  for (int a : {0, 1, 7, 300})
    for (int b : {0, 1, 7, 300}) {
      double s = 0;
      for (int i = 0; i < modelgen::kWhiteningDims; ++i)
        s += double(w->axes[a * modelgen::kWhiteningDims + i]) * w->axes[b * modelgen::kWhiteningDims + i];
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-4) << a << " " << b;
    }

  // Other pictures, or the plain pictures without their views, give another file.
  EXPECT_NE(modelgen::learn_whitening_file(scene_files(folder.path(), 7100, 5), options, &error), first);
  options.views = 0;
  const std::string plain = modelgen::learn_whitening_file(pictures, options, &error);
  EXPECT_NE(plain, first);
  EXPECT_EQ(modelgen::read_whitening(plain, &error)->vectors, 5u);
}

TEST(WhiteningLearning, NoReadablePictureIsAnError) {
  ModelFolder folder("whitening-none");
  std::string error;
  EXPECT_TRUE(modelgen::learn_whitening_file({folder.path() / "missing.png"}, {}, &error).empty());
  EXPECT_NE(error.find("no picture"), std::string::npos) << error;
}

// Where the numbers lie in a data file: after the 24-byte header, the mean, the
// variances, then the axes.
constexpr size_t kMeanAt = 24, kVarianceAt = kMeanAt + 4 * 512, kAxesAt = kVarianceAt + 4 * 512;

void put_float(std::string& bytes, size_t at, float v) { std::memcpy(&bytes[at], &v, 4); }

TEST(WhiteningData, TheGeneratorRefusesUnusableData) {
  const std::string good(modelgen::default_whitening_bytes());
  ASSERT_TRUE(modelgen::read_whitening(good, nullptr));
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"four bytes short", [](std::string& b) { b.resize(b.size() - 4); }, "bytes where a whitening"},
      {"a byte too many", [](std::string& b) { b.push_back('\0'); }, "bytes where a whitening"},
      {"only the header", [](std::string& b) { b.resize(24); }, "24 bytes where"},
      {"another kind of file", [](std::string& b) { b[0] = 'Q'; }, "not a whitening data file"},
      {"a later format", [](std::string& b) { b[8] = 2; }, "format 2"},
      {"a mean that is not a number",
       [](std::string& b) { put_float(b, kMeanAt + 4 * 3, std::numeric_limits<float>::quiet_NaN()); },
       "not a finite number in the mean"},
      {"an infinite variance",
       [](std::string& b) { put_float(b, kVarianceAt + 4 * 10, std::numeric_limits<float>::infinity()); },
       "not a finite number in the variance"},
      {"an infinite axis value",
       [](std::string& b) { put_float(b, b.size() - 4, -std::numeric_limits<float>::infinity()); },
       "not a finite number in the axes"},
      {"a negative variance", [](std::string& b) { put_float(b, kVarianceAt + 4 * 500, -1e-3f); }, "negative variance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.spoil(bytes);
    std::string why;
    EXPECT_FALSE(modelgen::read_whitening(bytes, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    try {
      modelgen::feature_model(224, {}, bytes);
      ADD_FAILURE() << "the generator took the data";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("whitening data is unusable: " + why), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(modelgen::read_whitening({}, nullptr));
  // Data learned at another size than the model's.
  std::string other = good;
  other[16] = 112;
  other[17] = 0;
  try {
    modelgen::feature_model(224, {}, other);
    ADD_FAILURE() << "the generator took data learned at 112";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("learned at 112 px, not 224"), std::string::npos) << e.what();
  }
  // Data for the default shape's vectors on another shape's.
  modelgen::DescriptorShape following;
  following.adapt = 0.5;
  try {
    modelgen::feature_model(224, following, good);
    ADD_FAILURE() << "the generator whitened another shape's vectors";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("default descriptor shape only"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(modelgen::feature_model(224, {}, good));
}

// An RGB photograph of python3-skimage's samples; empty when the package is missing.
cv::Mat sample(const std::string& name) {
  return testsupport::rgb_picture(std::string(PIXORANT_SAMPLE_PICTURES) + "/" + name);
}

class WhitenedDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sample("astronaut.png").empty())
      GTEST_SKIP() << "the sample photographs of python3-skimage (scripts/setup installs it) are not in "
                   << PIXORANT_SAMPLE_PICTURES;
    fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
    ASSERT_TRUE(fe);
  }
  std::vector<float> vector_of(const cv::Mat& rgb) const {
    const FeatureRows r = fe->predict(rgb);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.rows[0] : std::vector<float>(512, 0.f);
  }
  ModelFolder folder{"whitened"};
  std::unique_ptr<FeatureExtract> fe;
};

// Photographs the whitening was not learned from (it was learned from pictures of
// other packages): a copy scores above that threshold, an unrelated
// photograph below it.
TEST_F(WhitenedDescriptor, CopiesScoreAboveTheMinimumAndUnrelatedPicturesBelow) {
  struct Copy {
    const char* picture;
    bench::Change change;
  };
  const Copy copies[] = {
      {"astronaut.png", bench::Change::HalfCropJpeg},   {"astronaut.png", bench::Change::Watermark},
      {"coffee.png", bench::Change::Tilt5},             {"coffee.png", bench::Change::Thumbnail160},
      {"chelsea.png", bench::Change::Frame5},           {"chelsea.png", bench::Change::CentreCrop10},
      {"rocket.jpg", bench::Change::Contrast60},        {"rocket.jpg", bench::Change::Jpeg30},
      {"motorcycle_left.png", bench::Change::Brighter30}, {"hubble_deep_field.jpg", bench::Change::Watermark},
      {"ihc.png", bench::Change::Tilt5},                {"coins.png", bench::Change::HalfSize},
  };
  for (const Copy& c : copies) {
    const cv::Mat pic = sample(c.picture);
    ASSERT_FALSE(pic.empty()) << c.picture;
    EXPECT_GT(cosine(vector_of(pic), vector_of(bench::changed(pic, c.change))), kCopiesAbove)
        << c.picture << ", " << bench::change_name(c.change);
  }
  struct Pair {
    const char* a;
    const char* b;
  };
  const Pair unrelated[] = {
      {"astronaut.png", "coffee.png"},       {"astronaut.png", "rocket.jpg"},
      {"chelsea.png", "motorcycle_left.png"}, {"coffee.png", "hubble_deep_field.jpg"},
      {"rocket.jpg", "ihc.png"},             {"coins.png", "chelsea.png"},
      {"camera.png", "astronaut.png"},        {"page.png", "coins.png"},
      {"moon.png", "hubble_deep_field.jpg"},  {"motorcycle_left.png", "coffee.png"},
  };
  for (const Pair& p : unrelated) {
    const cv::Mat a = sample(p.a), b = sample(p.b);
    ASSERT_FALSE(a.empty() || b.empty()) << p.a << " " << p.b;
    EXPECT_LT(cosine(vector_of(a), vector_of(b)), kUnrelatedBelow) << p.a << " and " << p.b;
  }
}

TEST_F(WhitenedDescriptor, AMirrorImageGivesTheSameVector) {
  for (const char* name : {"astronaut.png", "coffee.png", "motorcycle_left.png"}) {
    const cv::Mat pic = sample(name);
    EXPECT_GT(cosine(vector_of(pic), vector_of(bench::changed(pic, bench::Change::Mirror))), 0.9999) << name;
  }
}

// Pictures without any structure still give unit vectors of finite numbers (the
// whitening takes the mean out of a vector that may be all zeros).
TEST_F(WhitenedDescriptor, FlatPicturesGiveFiniteUnitVectors) {
  const cv::Scalar colours[] = {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {30, 160, 220}};
  const FeatureRows r = fe->predict({cv::Mat(64, 64, CV_8UC3, colours[0]), cv::Mat(300, 200, CV_8UC3, colours[1]),
                                     cv::Mat(240, 320, CV_8UC3, colours[2]), cv::Mat(120, 90, CV_8UC3, colours[3])},
                                    true);
  ASSERT_TRUE(r.ok()) << *r.error;
  ASSERT_EQ(r.rows.size(), 4u);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    double n = 0;
    for (float v : r.rows[i]) {
      ASSERT_TRUE(std::isfinite(v)) << "picture " << i;
      n += double(v) * v;
    }
    EXPECT_NEAR(n, 1.0, 1e-4) << "picture " << i;
  }
}

// The whitening is one more step at the end of the descriptor it was learned for: at
// the face-feature size, and on a descriptor of another shape, the descriptor stays
// the plain one.
TEST(WhitenedModel, OnlyTheShapeAndSizeItWasLearnedForAreWhitened) {
  const std::string whitened = modelgen::feature_model(224), face = modelgen::feature_model(112);
  modelgen::DescriptorShape plain;
  plain.whiten = false;
  EXPECT_NE(whitened, modelgen::feature_model(224, plain));
  EXPECT_EQ(face, modelgen::feature_model(112, plain));
  modelgen::DescriptorShape other;
  other.border = 0.1;
  modelgen::DescriptorShape other_plain = other;
  other_plain.whiten = false;
  EXPECT_EQ(modelgen::feature_model(224, other), modelgen::feature_model(224, other_plain));
  // The whitening's own fields change only the whitening.
  modelgen::DescriptorShape softer;
  softer.whiten_power = 0.3;
  EXPECT_NE(modelgen::feature_model(224, softer), whitened);
  EXPECT_NE(modelgen::feature_model(224, softer), modelgen::feature_model(224, plain));
}

TEST(BestSeparation, FindsTheMinimumScoreThatSeparatesBest) {
  struct Case {
    const char* name;
    std::vector<double> copies, wrong;
    double threshold, above, below;
  };
  const Case cases[] = {
      {"apart", {80, 90, 95}, {10, 20, 30}, 55, 1.0, 1.0},
      {"one copy among the wrong hits", {15, 80, 90, 95}, {10, 20, 30, 40}, 60, 0.75, 1.0},
      {"a wrong hit above every copy", {50, 60}, {10, 70}, 30, 1.0, 0.5},
      {"ties", {50, 50}, {50, 50}, 49, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bench::Separation s = bench::best_separation(c.copies, c.wrong);
    EXPECT_DOUBLE_EQ(s.threshold, c.threshold);
    EXPECT_DOUBLE_EQ(s.copies_above, c.above);
    EXPECT_DOUBLE_EQ(s.wrong_below, c.below);
    EXPECT_DOUBLE_EQ(s.balanced, (c.above + c.below) / 2);
  }
  EXPECT_EQ(bench::best_separation({}, {1.0}).balanced, 0.0);
}

}  // namespace
}  // namespace pixorant
