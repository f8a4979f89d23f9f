#include "models/feature_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "model_graphs.h"
#include "model_test_support.h"
#include "models/fernet.h"
#include "picture_changes.h"
#include "picture_fixtures.h"

namespace pixorant {
namespace {

using testsupport::LogTail;
using testsupport::cosine;
using testsupport::ModelFolder;

float at(const cv::Mat& chw, int c, int y, int x) { return chw.ptr<float>(c)[y * chw.size[2] + x]; }

TEST(FeatureTransform, BrightestGreyBecomesOne) {
  // Brightest grey 128: that pixel reads 1.0 before the per-channel normalisation.
  cv::Mat img(40, 40, CV_8UC3, cv::Scalar(64, 64, 64));
  img(cv::Rect(0, 0, 40, 20)).setTo(cv::Scalar(128, 128, 128));
  cv::Mat t;
  ASSERT_TRUE(FeatureExtract::transform_picture(img, 224, t));
  ASSERT_EQ(t.dims, 3);
  EXPECT_EQ(t.size[0], 3);
  EXPECT_EQ(t.size[1], 224);
  EXPECT_EQ(t.size[2], 224);
  EXPECT_NEAR(at(t, 0, 10, 10), (1.0 - 0.406) / 0.225, 1e-5);
  EXPECT_NEAR(at(t, 1, 10, 10), (1.0 - 0.456) / 0.224, 1e-5);
  EXPECT_NEAR(at(t, 2, 10, 10), (1.0 - 0.485) / 0.229, 1e-5);
  EXPECT_NEAR(at(t, 0, 200, 10), (0.5 - 0.406) / 0.225, 1e-5);
}

TEST(FeatureTransform, ColourAndItsGreyGiveTheSameInput) {
  const cv::Mat colour = testpics::scene(3);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
  cv::Mat a, b, c, rgba;
  ASSERT_TRUE(FeatureExtract::transform_picture(colour, 224, a));
  ASSERT_TRUE(FeatureExtract::transform_picture(grey, 224, b));
  cv::cvtColor(colour, rgba, cv::COLOR_RGB2RGBA);
  ASSERT_TRUE(FeatureExtract::transform_picture(rgba, 224, c));
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(a, c, cv::NORM_INF), 0.0);
}

TEST(FeatureTransform, OddShapesAndBlackPictures) {
  cv::Mat t;
  // 300 x 100 is stretched, not padded: the bottom rows carry the picture too.
  cv::Mat wide(100, 300, CV_8UC3, cv::Scalar(200, 200, 200));
  ASSERT_TRUE(FeatureExtract::transform_picture(wide, 112, t));
  EXPECT_EQ(t.size[1], 112);
  EXPECT_NEAR(at(t, 0, 111, 111), (1.0 - 0.406) / 0.225, 1e-5);
  // All black: finite values (divisor 1), grey 0 everywhere.
  ASSERT_TRUE(FeatureExtract::transform_picture(cv::Mat(50, 50, CV_8UC3, cv::Scalar::all(0)), 224, t));
  EXPECT_TRUE(cv::checkRange(t));
  EXPECT_NEAR(at(t, 2, 5, 5), (0.0 - 0.485) / 0.229, 1e-5);
  std::string err;
  EXPECT_FALSE(FeatureExtract::transform_picture(cv::Mat(), 224, t, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(FeatureExtract::transform_picture(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0)), 224, t, &err));
}

// 24 scenes of a few sizes, their vectors and, for each, its best cosine with any
// other of them.
struct SceneSet {
  bool ok = false;
  std::vector<cv::Mat> pics;
  std::vector<std::vector<float>> rows;
  std::vector<double> best_unrelated;
};
SceneSet describe_scenes(const FeatureExtract& fe, std::uint32_t first_seed) {
  SceneSet set;
  for (int i = 0; i < 24; ++i) set.pics.push_back(testpics::scene(first_seed + i, 480 + (i % 3) * 80, 360));
  FeatureRows all = fe.predict(set.pics, true);
  if (!all.ok()) return set;
  set.rows = std::move(all.rows);
  for (size_t i = 0; i < set.rows.size(); ++i) {
    double best = -1;
    for (size_t j = 0; j < set.rows.size(); ++j)
      if (j != i) best = std::max(best, cosine(set.rows[i], set.rows[j]));
    set.best_unrelated.push_back(best);
  }
  set.ok = set.rows.size() == set.pics.size();
  return set;
}

// The cosine of the set's picture `i` with `copy` (NaN when the copy cannot be
// described, which fails any comparison).
double score_of(const FeatureExtract& fe, const SceneSet& set, size_t i, const cv::Mat& copy) {
  const FeatureRows r = fe.predict(copy);
  return r.ok() && r.rows.size() == 1 ? cosine(set.rows[i], r.rows[0]) : std::nan("");
}

class FeatureModelTest : public ::testing::Test {
 protected:
  ModelFolder folder{"feature"};
};

TEST_F(FeatureModelTest, MissingFileIsLoggedAndRefused) {
  LogTail log;
  std::string err;
  EXPECT_FALSE(FeatureExtract::create((folder.path() / "none.dll").string(), false, 224, 1, &err));
  EXPECT_EQ(err, "Model file not found");
  EXPECT_TRUE(log.contains("| ERROR | Model file not found"));
  EXPECT_FALSE(log.contains("| INFO | Using"));
}

TEST_F(FeatureModelTest, KeysFollowFaceRec) {
  const std::string bytes = modelgen::feature_model(112);
  // The face-recognition file opens with its own key only.
  const std::string face = folder.install(ModelKind::FaceFeature, bytes);
  LogTail log;
  std::string err;
  EXPECT_TRUE(FeatureExtract::create(face, true, 112, 1, &err)) << err;
  EXPECT_TRUE(log.contains("| INFO | GPU not available or incompatible, falling back to CPU. Error: "));
  EXPECT_TRUE(log.contains("| INFO | Using CPU"));
  LogTail log2;
  EXPECT_FALSE(FeatureExtract::create(face, false, 112, 1, &err));
  EXPECT_TRUE(log2.contains("| ERROR | Failed to load model: Invalid token")) << err;
  // A model of the wrong input size is refused with a clear reason.
  EXPECT_FALSE(FeatureExtract::create(face, true, 224, 1, &err));
  EXPECT_NE(err.find("must have the shape [*,3,224,224]"), std::string::npos) << err;
}

TEST_F(FeatureModelTest, PredictForms) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->input_names(), std::vector<std::string>{"images"});
  EXPECT_EQ(fe->output_names(), std::vector<std::string>{"features"});
  EXPECT_EQ(fe->input_height(), 224);
  EXPECT_EQ(fe->input_shape()[0], kFreeDim);

  std::vector<cv::Mat> pics;
  for (int i = 0; i < 5; ++i) pics.push_back(testpics::scene(100 + i, 200 + 30 * i, 150 + 10 * i));
  // One picture: one row of 512.
  const FeatureRows one = fe->predict(pics[2]);
  ASSERT_TRUE(one.ok()) << *one.error;
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].size(), 512u);
  // A list read together gives the rows in list order, the same as one by one.
  const FeatureRows five = fe->predict(pics, true);
  ASSERT_TRUE(five.ok()) << *five.error;
  ASSERT_EQ(five.rows.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const FeatureRows single = fe->predict(pics[i]);
    ASSERT_TRUE(single.ok());
    EXPECT_GT(cosine(single.rows[0], five.rows[i]), 0.99999) << i;
  }
  // A ready batch.
  cv::Mat batch;
  ASSERT_TRUE(fe->read_images(pics, batch));
  EXPECT_EQ(batch.size[0], 5);
  const FeatureRows ready = fe->predict(batch);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready.rows.size(), 5u);
  EXPECT_EQ(ready.rows[4], five.rows[4]);
}

TEST_F(FeatureModelTest, PredictErrorsComeBackAsText) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  struct Case {
    const char* name;
    std::function<FeatureRows()> call;
  };
  const int wrong[] = {2, 3, 112, 112};
  const Case cases[] = {
      {"not a picture in the list",
       [&] { return fe->predict({testpics::scene(1), cv::Mat(5, 5, CV_32FC3, cv::Scalar::all(0))}, true); }},
      {"empty list", [&] { return fe->predict(std::vector<cv::Mat>{}, true); }},
      {"list not read", [&] { return fe->predict({testpics::scene(1)}, false); }},
      {"batch of another size", [&] { return fe->predict(cv::Mat(4, wrong, CV_32F, cv::Scalar(0))); }},
      {"empty picture", [&] { return fe->predict(cv::Mat()); }},
  };
  for (const auto& c : cases) {
    LogTail log;
    const FeatureRows r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.rows.empty());
    EXPECT_FALSE(r.error->empty());
    EXPECT_TRUE(log.contains("| ERROR | Error during prediction: " + *r.error)) << c.name << ": " << *r.error;
  }
  // Still usable.
  EXPECT_TRUE(fe->predict(testpics::scene(2)).ok());
}

TEST_F(FeatureModelTest, ThreadsSharingOneExtractorGetTheirOwnVectors) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)), false,
                                         224, 3);
  ASSERT_TRUE(fe);
  std::vector<cv::Mat> pics;
  std::vector<std::vector<float>> expected;
  for (int i = 0; i < 6; ++i) {
    pics.push_back(testpics::scene(300 + i, 160, 120));
    expected.push_back(fe->predict(pics.back()).rows.at(0));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        const auto r = fe->predict(pics[(t + k) % 6]);
        if (!r.ok() || r.rows.at(0) != expected[(t + k) % 6]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FeatureModelTest, ABatchSplitOverSeveralNetsGivesTheVectorsOfOneNet) {
  const std::string file = folder.install(ModelKind::Feature, modelgen::feature_model(224));
  const auto one = FeatureExtract::create(file, false, 224, 1);
  ASSERT_TRUE(one);
  // Every count of nets up to the processors (and a few more than a batch has rows),
  // each on batches whose rows are no multiple of it, more and fewer rows than nets.
  const int processors = std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
  const int most_rows = 2 * processors + 1;
  std::vector<cv::Mat> pics;
  for (int i = 0; i < most_rows; ++i) pics.push_back(testpics::scene(500 + i, 180, 140));
  cv::Mat all;
  ASSERT_TRUE(one->read_images(pics, all));
  const auto expected = one->predict(all);
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(expected.rows.size(), static_cast<size_t>(most_rows));
  for (int nets = 1; nets <= processors; ++nets) {
    SCOPED_TRACE(nets);
    const auto split = FeatureExtract::create(file, false, 224, nets);
    ASSERT_TRUE(split);
    for (int rows : {1, std::max(1, nets - 1), nets + 1, 2 * nets + 1, 7}) {
      SCOPED_TRACE(rows);
      const cv::Range first[4] = {cv::Range(0, rows), cv::Range::all(), cv::Range::all(), cv::Range::all()};
      const auto got = split->predict(all(first).clone());
      ASSERT_TRUE(got.ok()) << *got.error;
      ASSERT_EQ(got.rows.size(), static_cast<size_t>(rows));
      for (size_t i = 0; i < got.rows.size(); ++i) {
        ASSERT_EQ(got.rows[i].size(), expected.rows[i].size());
        for (size_t k = 0; k < got.rows[i].size(); ++k)
          ASSERT_NEAR(got.rows[i][k], expected.rows[i][k], 1e-5f) << "row " << i << " value " << k;
      }
    }
  }
}

// The default descriptor: a resized and recompressed copy (and other everyday
// copies) of a picture scores higher than any unrelated picture.
TEST_F(FeatureModelTest, NearDuplicatesScoreAboveUnrelatedPictures) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  const SceneSet set = describe_scenes(*fe, 1000);
  ASSERT_TRUE(set.ok);
  const auto& pics = set.pics;
  for (size_t i = 0; i < pics.size(); ++i) {
    const std::pair<const char*, cv::Mat> copies[] = {
        {"resized and recompressed", testpics::jpeg_recompressed(testpics::resized(pics[i], 0.6), 60)},
        {"small and heavily compressed", testpics::jpeg_recompressed(testpics::resized(pics[i], 0.3), 35)},
        {"slightly cropped", testpics::cropped(pics[i], 0.03)},
        {"brightened", testpics::brightened(pics[i], 30)},
    };
    for (const auto& [what, copy] : copies)
      EXPECT_GT(score_of(*fe, set, i, copy), set.best_unrelated[i] + 0.1) << "picture " << i << ", " << what;
  }
}

// The copies a picture taken from a web page goes through: a logo box over a tenth
// of it, a black frame, a mirror image, a small tilt. Each still scores above every
// unrelated picture; the mirror image gives the picture's own vector.
TEST_F(FeatureModelTest, MarkedFramedMirroredAndTiltedCopiesScoreAboveUnrelatedPictures) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  const SceneSet set = describe_scenes(*fe, 2000);
  ASSERT_TRUE(set.ok);
  const bench::Change changes[] = {bench::Change::Watermark, bench::Change::Frame5, bench::Change::Mirror,
                                   bench::Change::Tilt5, bench::Change::CentreCrop10};
  for (size_t i = 0; i < set.pics.size(); ++i) {
    for (bench::Change c : changes) {
      const double s = score_of(*fe, set, i, bench::changed(set.pics[i], c));
      EXPECT_GT(s, set.best_unrelated[i] + 0.05) << "picture " << i << ", " << bench::change_name(c);
      if (c == bench::Change::Mirror) {
        EXPECT_GT(s, 0.9999) << "picture " << i;
      }
    }
  }
}

// A subject off centre on a dark ground, as a nebula or a drawing on black.
cv::Mat subject_on_black(std::uint32_t seed) {
  cv::Mat pic(360, 480, CV_8UC3, cv::Scalar::all(4));
  testpics::scene(seed, 220, 160).copyTo(pic(cv::Rect(150, 70, 220, 160)));
  return pic;
}

// Every window layout, in the fixed frame and in the frame that follows the content,
// pairs every value with its mirror image's (the middle windows with themselves): a
// mirror image gives the same vector, an unrelated picture does not.
TEST_F(FeatureModelTest, EveryWindowLayoutGivesAMirrorImageTheSameVector) {
  struct Layout {
    const char* name;
    bool multi_size, dense, pyramid;
    double adapt;
    int adapt_min;
  };
  const Layout layouts[] = {
      {"windows of four sizes at half-window steps, the finest following the content", true, true, false, 0.5, 4},
      {"windows of four sizes at half-window steps, all following the content", true, true, false, 1.0, 1},
      {"windows of four sizes at half-window steps", true, true, false, 0.0, 4},
      {"windows of four sizes", true, false, false, 0.0, 4},
      {"4 x 4 windows", false, false, false, 0.0, 4},
      {"4 x 4 windows following the content", false, false, false, 1.0, 1},
      {"pyramid", false, false, true, 0.0, 4},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    modelgen::DescriptorShape shape;
    shape.multi_size = l.multi_size;
    shape.dense = l.dense;
    shape.pyramid = l.pyramid;
    shape.adapt = l.adapt;
    shape.adapt_min = l.adapt_min;
    const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224, shape)));
    ASSERT_TRUE(fe);
    for (const cv::Mat& pic : {testpics::scene(5000, 400, 300), subject_on_black(5002)}) {
      const FeatureRows r =
          fe->predict({pic, bench::changed(pic, bench::Change::Mirror), testpics::scene(5001, 400, 300)}, true);
      ASSERT_TRUE(r.ok()) << *r.error;
      EXPECT_GT(cosine(r.rows[0], r.rows[1]), 0.9999);
      EXPECT_LT(cosine(r.rows[0], r.rows[2]), 0.9);
    }
  }
}

// With a frame that follows the content, the finest windows follow a subject on a
// dark ground: a copy cut off centre (the subject moved and magnified) stays closer
// to its picture than in the fixed frame of the default descriptor (only a little: the
// coarser windows and the sums around each place already forgive most of the move),
// and closer than another subject on the same ground.
TEST_F(FeatureModelTest, TheWindowsFollowASubjectOnADarkGround) {
  modelgen::DescriptorShape following;
  following.adapt = 0.5;
  const auto adaptive =
      FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224, following)));
  // Both without the whitening at the end, which is learned for the fixed frame's vectors.
  modelgen::DescriptorShape fixed_frame;
  fixed_frame.whiten = false;
  const auto still =
      FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224, fixed_frame)));
  ASSERT_TRUE(adaptive && still);
  for (std::uint32_t seed : {6000u, 6010u, 6020u}) {
    SCOPED_TRACE(seed);
    const cv::Mat pic = subject_on_black(seed);
    const std::vector<cv::Mat> batch{pic, bench::changed(pic, bench::Change::OffCentreCrop25),
                                     subject_on_black(seed + 1)};
    const FeatureRows a = adaptive->predict(batch, true), f = still->predict(batch, true);
    ASSERT_TRUE(a.ok() && f.ok());
    // Measured: 0.78-0.92 against 0.77-0.89 in the fixed frame, 0.66-0.85 for the other.
    EXPECT_GT(cosine(a.rows[0], a.rows[1]), cosine(f.rows[0], f.rows[1]) + 0.01);
    EXPECT_GT(cosine(a.rows[0], a.rows[1]), cosine(a.rows[1], a.rows[2]) + 0.05);
  }
}

// One busy corner (text on a dark box) must not take the vector: the rest of the
// picture still decides what it is close to.
TEST_F(FeatureModelTest, ABusyCornerDoesNotTakeTheVector) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  // A calm picture (a scene softened and of low contrast) and a busy box of white
  // text on black over a ninth of it.
  auto calm_scene = [](std::uint32_t seed) {
    cv::Mat soft;
    cv::GaussianBlur(testpics::scene(seed, 480, 360), soft, cv::Size(), 3);
    soft.convertTo(soft, -1, 0.5, 64);
    return soft;
  };
  const cv::Mat calm = calm_scene(4000);
  cv::Mat marked = calm.clone();
  const cv::Rect box(320, 240, 160, 120);
  marked(box).setTo(cv::Scalar(0, 0, 0));
  for (int y = box.y + 20; y < box.y + box.height; y += 22)
    cv::putText(marked, "WWW.SITE.COM", cv::Point(box.x + 4, y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  // The same box pasted on an unrelated picture.
  cv::Mat other = calm_scene(4001);
  marked(box).copyTo(other(box));
  const FeatureRows r = fe->predict({calm, marked, other}, true);
  ASSERT_TRUE(r.ok()) << *r.error;
  EXPECT_GT(cosine(r.rows[0], r.rows[1]), cosine(r.rows[1], r.rows[2]) + 0.1);
}

TEST_F(FeatureModelTest, LoadingLogsTheModelsVersion) {
  LogTail log;
  ASSERT_TRUE(FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224))));
  EXPECT_TRUE(log.contains("| INFO | Feature model: pixorant_robust_descriptor version 4 (pixorant-modelgen 1)"));
  LogTail face_log;
  ASSERT_TRUE(FeatureExtract::create(folder.install(ModelKind::FaceFeature, modelgen::feature_model(112)), true, 112));
  EXPECT_TRUE(face_log.contains("| INFO | Face feature model: pixorant_robust_descriptor version 3"));
}

TEST_F(FeatureModelTest, BlackPictureGivesFiniteVector) {
  const auto fe = FeatureExtract::create(folder.install(ModelKind::Feature, modelgen::feature_model(224)));
  ASSERT_TRUE(fe);
  const FeatureRows r = fe->predict(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)));
  ASSERT_TRUE(r.ok());
  for (float v : r.rows[0]) ASSERT_TRUE(std::isfinite(v));
}

// What a clean build leaves in the installation folder.
TEST(InstalledModels, FiveEncryptedModelsAndTheKeyFile) {
  const char* env = std::getenv("PIXORANT_INSTALL_DIR");
  const char* dir = env && *env ? env : PIXORANT_BUILT_INSTALL_DIR;
  const std::filesystem::path bin(dir);
  ASSERT_TRUE(std::filesystem::exists(bin / "keys.ini"));
  const auto old = Settings::key_file();
  Settings::set_key_file(bin / "keys.ini");
  for (ModelKind kind : all_model_kinds()) {
    const auto path = bin / model_file_name(kind);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::string key, err;
    ASSERT_TRUE(model_key(kind, key, err)) << err;
    LoadStatus st;
    EXPECT_TRUE(OnnxModel::load_encrypted(path.string(), key, model_expectation(kind), {}, &st))
        << model_kind_id(kind) << ": " << st.message;
    // Encrypted: no ONNX text inside the file in the clear.
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw.find("pixorant"), std::string::npos);
    EXPECT_EQ(raw.rfind("gAAAAA", 0), 0u);  // a Fernet token
  }
  const auto fe = FeatureExtract::create((bin / model_file_name(ModelKind::Feature)).string());
  ASSERT_TRUE(fe);
  const FeatureRows r = fe->predict(testpics::scene(5));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].size(), static_cast<size_t>(Settings::instance().EMB_SIZE()));
  Settings::set_key_file(old);
}

}  // namespace
}  // namespace pixorant
