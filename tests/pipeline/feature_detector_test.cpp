/*
 * Exercises ImageFeatureDetector against fake models, so that model choice, cropping, merging and
 * threading can be checked from known numbers. A test usually scripts a FakeFactory, builds a
 * detector on it through make, runs a detection or feature call, and then reads both the result
 * and what the fakes recorded. Pictures carry a tag, and stacked inputs carry their row number,
 * which lets a test tell whose crop or input it is looking at. The scripting has to be in place
 * before the detector asks the factory for the model concerned: before create for the models built
 * there, but possibly later for face models that are made on first use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/settings.h"
#include "core/text_forms.h"
#include "fake_models.h"
#include "pipeline/image_feature_detector.h"
#include "test_support.h"

using namespace pixorant;
using namespace pixorant::testing;

namespace {

using Outcome = PipelineOutcome<ProductForward>;

// Wraps a coordinate string as a successful product-detector result and leaves the second field
// unset. Both nullopt and an empty string pass through as they are, since the tests treat them as
// different inputs.
Outcome coord_of(std::optional<std::string> coord) { return Outcome::success({std::move(coord), std::nullopt}); }

// Keeps the factory next to the detector built from it, so that a test can still read the build
// log, change failure settings or inspect the fake models after construction.
struct Made {
  std::shared_ptr<FakeFactory> factory;
  std::unique_ptr<ImageFeatureDetector> detector;
};

// Builds a detector on a fresh factory, so recorded calls don't carry over between cases. Leaving
// zhubao as nullopt hands the choice to the detector's own default, while true or false is passed
// on as an explicit option.
Made make(std::optional<std::string> cid = std::string("-2"), std::function<void(FakeFactory&)> setup = {},
          std::optional<bool> zhubao = std::nullopt) {
  Made m;
  m.factory = std::make_shared<FakeFactory>();
  // Runs before create because create already asks the factory for models; a failure or a scripted
  // function set here is in place by then.
  if (setup) setup(*m.factory);
  ImageFeatureDetector::Options options;
  options.models = m.factory;
  options.zhubao_detect = zhubao;
  auto made = ImageFeatureDetector::create(std::move(cid), options);
  EXPECT_TRUE(made.ok) << made.error;
  m.detector = std::move(made.value);
  return m;
}

// Reduces build log entries such as "fe:<model>:224" to the part before the first colon, here
// "fe". An entry without a colon is kept whole, because find then gives npos and substr takes the
// full string.
std::vector<std::string> kinds(const std::vector<std::string>& built) {
  std::vector<std::string> out;
  for (const auto& b : built) out.push_back(b.substr(0, b.find(':')));
  return out;
}

// A stacked batch of prepared inputs (N x 3 x 8 x 8) whose first value tells the row.
cv::Mat stacked_inputs(int n) {
  const int sizes[] = {n, 3, 8, 8};
  cv::Mat batch(4, sizes, CV_32F, cv::Scalar(0));
  // For a 4-dimensional Mat, ptr<float>(i) points at the start of block i of the first dimension.
  // With n = 3 the blocks begin with 0, 1 and 2, and the rest of each stays zero.
  for (int i = 0; i < n; ++i) batch.ptr<float>(i)[0] = static_cast<float>(i);
  return batch;
}

}  // namespace

// ---------------------------------------------------------------- construction

TEST(ImageFeatureDetectorCreate, LoadsTheModelsItsCategoryNeeds) {
  const auto& s = Settings::instance();
  auto plain = make();
  // The log is compared in order, so this fixes the build sequence as well as the set of models:
  // "298" adds the face pair at the end, and the jewelry switch puts "dt_d" between "dt" and the
  // face models.
  EXPECT_EQ(kinds(plain.factory->built), (std::vector<std::string>{"fe", "dt"}));
  EXPECT_EQ(plain.factory->built[0], "fe:" + s.Feature_Model() + ":224");
  EXPECT_EQ(plain.factory->built[1], "dt:" + s.DT_MODEL());
  EXPECT_EQ(plain.detector->cid(), "-2");
  EXPECT_FALSE(plain.detector->has_face_models());
  EXPECT_FALSE(plain.detector->zhubao_detect());  // the constant is off
  EXPECT_EQ(plain.detector->emb_size(), 512);
  EXPECT_EQ(plain.detector->available_detection_slots(), 3);

  auto face = make(std::string("298"));
  EXPECT_EQ(kinds(face.factory->built), (std::vector<std::string>{"fe", "dt", "face_det", "face_rec"}));
  EXPECT_EQ(face.factory->built[3], "face_rec:" + s.FACE_REC_MODEL() + ":112");
  EXPECT_TRUE(face.detector->has_face_models());

  auto jewelry = make(std::string("298"), {}, true);
  EXPECT_EQ(kinds(jewelry.factory->built), (std::vector<std::string>{"fe", "dt", "dt_d", "face_det", "face_rec"}));

  // A missing category has to stay missing and must not turn into the "-2" that make uses by
  // default.
  auto whole = make(std::nullopt);
  EXPECT_FALSE(whole.detector->cid().has_value());
}

TEST(ImageFeatureDetectorCreate, AModelThatCannotBeBuiltFailsTheConstruction) {
  struct Case {
    std::optional<std::string> cid;
    std::function<void(FakeFactory&)> setup;
    std::string error;
  };
  // Each case breaks one model. The two face cases need "298", because a detector created for "-2"
  // doesn't build face models and its construction would succeed.
  const Case cases[] = {
      {"-2", [](FakeFactory& f) { f.fail_feature = "Model file not found"; }, "Model file not found"},
      {"-2", [](FakeFactory& f) { f.fail_product = "bad token"; }, "bad token"},
      {"298", [](FakeFactory& f) { f.fail_face_det = "no face model"; }, "no face model"},
      {"298", [](FakeFactory& f) { f.fail_face_rec = "no face rec"; }, "no face rec"},
  };
  for (const auto& c : cases) {
    // Calls create directly, since make expects success and would record a test failure here.
    auto f = std::make_shared<FakeFactory>();
    c.setup(*f);
    ImageFeatureDetector::Options options;
    options.models = f;
    auto made = ImageFeatureDetector::create(c.cid, options);
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.error, c.error);
    EXPECT_EQ(made.value, nullptr);
  }
}

// ---------------------------------------------------------------- choosing the path

TEST(MainBodyDetect, ChoosesThePathByCategoryAndSwitch) {
  const cv::Mat pic = tagged_picture(7);
  const cv::Mat input = stacked_inputs(1);
  {
    auto m = make();
    auto r = m.detector->main_body_detect(pic, input, std::string("3"), true);
    ASSERT_TRUE(r.ok);
    const auto calls = m.factory->dt->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cid, "3");
    EXPECT_TRUE(calls[0].sub_class);
    // Comparing data pointers checks that the very same buffer arrives; an equal copy would fail.
    EXPECT_EQ(calls[0].input.data, input.data);  // the prepared input goes on as it is
    EXPECT_EQ(calls[0].origin.data, pic.data);
    // No code at all (a whole-picture gallery) still goes to the product detector.
    ASSERT_TRUE(m.detector->main_body_detect(pic, cv::Mat(), std::nullopt, false).ok);
    // The local calls above is a copy taken before this second detection, so the log has to be
    // fetched again to see entry 1.
    EXPECT_FALSE(m.factory->dt->calls()[1].cid.has_value());
    EXPECT_TRUE(m.factory->dt->calls()[1].input.empty());
  }
  {
    auto m = make();  // made for all subjects, asked for faces
    auto r = m.detector->main_body_detect(pic, input, std::string("298"), true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(m.factory->dt->calls().empty());
    ASSERT_NE(m.factory->face_det, nullptr);
    EXPECT_EQ(m.factory->face_det->calls.load(), 1);
    EXPECT_TRUE(m.detector->has_face_models());
  }
  {
    auto m = make(std::string("-2"), {}, true);  // the jewelry switch wins over faces
    auto r = m.detector->main_body_detect(pic, input, std::string("298"), true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(m.factory->dt_d->calls.load(), 1);
    ASSERT_EQ(m.factory->dt->calls().size(), 1u);
    // On the jewelry path the caller's code and sub-class flag don't reach the product detector:
    // "298" with true arrives as "5" with false.
    EXPECT_EQ(m.factory->dt->calls()[0].cid, "5");
    EXPECT_FALSE(m.factory->dt->calls()[0].sub_class);
    EXPECT_FALSE(m.detector->has_face_models());
  }
}

// ---------------------------------------------------------------- all subjects

TEST(MainBodyDetectAll, CutsOneCropPerReadableItem) {
  LogCapture log;
  const cv::Mat pic = tagged_picture(9, 200, 100);
  // An item in coord reads left, right, top, bottom and then two more values, with items separated
  // by semicolons. "10,60,0,40,0.9,0.0" therefore gives a crop 50 wide and 40 high.
  struct Case {
    std::optional<std::string> coord;
    std::vector<std::pair<int, int>> crops;  // width, height
    bool coord_kept;
    size_t errors;
  };
  // In the mixed case the three errors come from the item with five values, the one with seven and
  // the one starting with "a"; the good item between them still gives its 50 x 40 crop. Bad items
  // don't alter the returned string, whereas an empty string comes back as no string at all.
  const Case cases[] = {
      // Nothing found: the whole-picture item.
      {"0,200,0,100,0,0", {{200, 100}}, true, 0},
      {"10,60,0,40,0.9,0.0;0,20,50,99,0.5,0.0;100,199,10,20,0.3,0.0;", {{50, 40}, {20, 49}, {99, 10}}, true, 0},
      // Bad items cost only their crop.
      {"1,2,3,4,5;10,60,0,40,0.9,0.0;1,2,3,4,5,6,7;a,2,3,4,5,6;", {{50, 40}}, true, 3},
      {"1,2,3,4,5;", {}, true, 1},
      // A box outside the picture gives no crop (and never an empty one).
      {"300,400,10,20,0.9,0.0;10,60,0,40,0.8,0.0;", {{50, 40}}, true, 1},
      {"", {}, false, 0},
      {std::nullopt, {}, false, 0},
  };
  for (const auto& c : cases) {
    auto m = make(std::string("-2"), [&](FakeFactory& f) {
      f.product_fn = [&](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
        return coord_of(c.coord);
      };
    });
    // The capture spans the whole table, so each case counts just the errors added since this
    // point.
    const size_t errors_before = log.errors().size();
    auto r = m.detector->main_body_detect_all(pic, cv::Mat(), std::string("-2"), false);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.cropped_images.size(), c.crops.size()) << c.coord.value_or("<none>");
    for (size_t i = 0; i < c.crops.size(); ++i) {
      EXPECT_EQ(r.value.cropped_images[i].cols, c.crops[i].first);
      EXPECT_EQ(r.value.cropped_images[i].rows, c.crops[i].second);
    }
    if (c.coord_kept) {
      EXPECT_EQ(r.value.coord, c.coord);
    } else {
      EXPECT_FALSE(r.value.coord.has_value());
    }
    const auto errors = log.errors();
    ASSERT_EQ(errors.size() - errors_before, c.errors) << c.coord.value_or("<none>");
    for (size_t i = errors_before; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind("main_body_detect_all Error: ", 0), 0u) << errors[i];
    }
  }
  // The first two cases log nothing, so entry 0 belongs to the third case, whose first item has
  // five values instead of six.
  EXPECT_EQ(log.errors()[0], "main_body_detect_all Error: not enough values to unpack (expected 6, got 5)");
}

// The detector's error text must reach the caller of main_body_detect unchanged, with the result
// marked as failed and not as an empty detection.
TEST(MainBodyDetectAll, ADetectorFailureFailsTheCall) {
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
      return Outcome::failure("invalid literal for int() with base 10: 'x'");
    };
  });
  auto r = m.detector->main_body_detect(tagged_picture(1), cv::Mat(), std::string("x"), false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid literal for int() with base 10: 'x'");
}

// ---------------------------------------------------------------- faces

TEST(MainBodyDetectFace, CreatesTheFaceModelsOnceAndCutsFaces) {
  LogCapture log;
  // The boxes are given as left, top, right, bottom, but the string as left, right, top, bottom:
  // {5, 5, 25, 35} matches "5,25,5,35". That box is 20 x 30, so its square crop has side 30. The
  // detector starts without face models and has to make them on the first face call.
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.face_fn = [](const cv::Mat&) {
      return BoxesAndCoord{{{5, 5, 25, 35}, {500, 500, 600, 600}, {30, 0, 40, 10}},
                           std::string("5,25,5,35,0.9,1;500,600,500,600,0.8,1;30,40,0,10,0.7,1;")};
    };
  });
  auto r = m.detector->main_body_detect_face(tagged_picture(3));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.cropped_images.size(), 2u);  // the box outside the picture is skipped
  // The faces are cut square on their boxes' centres, the longer edge the side.
  EXPECT_EQ(r.value.cropped_images[0].cols, 30);
  EXPECT_EQ(r.value.cropped_images[0].rows, 30);
  EXPECT_EQ(r.value.cropped_images[1].cols, 10);
  EXPECT_EQ(r.value.cropped_images[1].rows, 10);
  // The string comes back whole, including the item of the box that gave no crop, so positions in
  // it need not match positions in cropped_images.
  EXPECT_EQ(r.value.coord, "5,25,5,35,0.9,1;500,600,500,600,0.8,1;30,40,0,10,0.7,1;");
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0].rfind("Face Det Error: ", 0), 0u);
  // A second call must reuse the face models; building them again would add entries to the log
  // compared next.
  ASSERT_TRUE(m.detector->main_body_detect_face(tagged_picture(3)).ok);
  EXPECT_EQ(kinds(m.factory->built), (std::vector<std::string>{"fe", "dt", "face_det", "face_rec"}));
  // The face-feature model made here serves "298".
  auto v = m.detector->feature_predict({tagged_picture(4)}, true, std::nullopt, std::string("298"));
  ASSERT_FALSE(is_feature_error(v));
  // Element 3 of the fake's vector tells the models apart: 1 from the face-feature model, 0 from
  // the general one.
  EXPECT_EQ(std::get<FeatureVectors>(v)[0][3], 1.0f);
}

// Two outcomes without crops are kept apart: a run that finds no face gives an empty string, while
// a front that delivers no string gives nullopt. Both calls still succeed.
TEST(MainBodyDetectFace, NoFacesGivesEmptyTextAndAFailingFrontGivesNone) {
  auto m = make(std::string("298"));
  auto none_found = m.detector->main_body_detect_face(tagged_picture(3));
  ASSERT_TRUE(none_found.ok);
  EXPECT_TRUE(none_found.value.cropped_images.empty());
  EXPECT_EQ(none_found.value.coord, "");

  auto failing = make(std::string("298"), [](FakeFactory& f) {
    f.face_fn = [](const cv::Mat&) { return BoxesAndCoord{{}, std::nullopt}; };
  });
  auto r = failing.detector->main_body_detect_face(tagged_picture(3));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.cropped_images.empty());
  EXPECT_FALSE(r.value.coord.has_value());
}

// Runs once with each of the two face models failing, to show that a failed attempt leaves no
// half-made pair behind and doesn't block a later one.
TEST(MainBodyDetectFace, AMissingFaceModelFailsAndIsTriedAgain) {
  for (bool rec_fails : {false, true}) {
    auto m = make();
    // The failure can be set after make, because a detector for "-2" has not asked for face models
    // yet. It takes effect when the "298" request below creates them.
    if (rec_fails) {
      m.factory->fail_face_rec = "Model file not found";
    } else {
      m.factory->fail_face_det = "Model file not found";
    }
    auto r = m.detector->main_body_detect(tagged_picture(1), cv::Mat(), std::string("298"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Model file not found");
    // Neither model is kept: a detector without its feature model would be useless.
    EXPECT_FALSE(m.detector->has_face_models());
    EXPECT_TRUE(is_feature_error(m.detector->feature_predict({tagged_picture(1)}, true, std::nullopt, "298")));
    // With both failures cleared, the same request on the same detector must succeed, so the
    // earlier error may not be remembered.
    m.factory->fail_face_det.clear();
    m.factory->fail_face_rec.clear();
    auto again = m.detector->main_body_detect(tagged_picture(1), cv::Mat(), std::string("298"));
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(m.detector->has_face_models());
  }
}

// ---------------------------------------------------------------- jewelry

TEST(MainBodyDetectZhubao, MergesBothDetectorsByBottomEdge) {
  LogCapture log;
  const cv::Mat pic = tagged_picture(5, 800, 700);
  // The jewelry boxes are left, top, right, bottom, while coord uses the product detector's order
  // of left, right, top, bottom. The expected crops are listed from the lowest bottom edge
  // upwards.
  struct Case {
    std::vector<Box4> jewelry;
    std::optional<std::string> coord;
    std::vector<std::pair<int, int>> crops;  // width, height, in order
    std::optional<std::string> coord_out;
    size_t errors;
  };
  // In the first case the boxes share 95 x 95 = 9025 of 10000 pixels and count as one object;
  // bottom edge 200 beats 197, so the 100 x 100 box stays. In the second, 203 beats 200 and the
  // 100 x 103 jewelry box stays. In the third the shared 10000 pixels are about half of the 141 x
  // 141 = 19881, so both boxes remain.
  const Case cases[] = {
      // A 95 x 95 jewelry box inside a 100 x 100 product box: one crop, the lower one.
      {{{102, 102, 197, 197}}, "100,200,100,200,0.9,0.0;", {{100, 100}}, "100,200,100,200,0.9,0.0;", 0},
      {{{100, 100, 200, 203}}, "100,200,100,200,0.9,0.0;", {{100, 103}}, "100,200,100,200,0.9,0.0;", 0},
      // A small box inside a large one: both, the lower bottom edge first.
      {{{0, 0, 100, 100}}, "0,141,0,141,0.9,0.0;", {{141, 141}, {100, 100}}, "0,141,0,141,0.9,0.0;", 0},
      // Bottom edges 300, 500, 400 apart from each other: 500, 400, 300.
      {{{0, 250, 40, 300}, {100, 450, 150, 500}},
       "300,350,380,400,0.9,0.0;",
       {{50, 50}, {50, 20}, {40, 50}},
       "300,350,380,400,0.9,0.0;",
       0},
      // Nothing of the product detector: the jewelry boxes alone and no box string.
      {{{10, 10, 50, 60}}, "", {{40, 50}}, std::nullopt, 0},
      // The whole-picture item stays beside a small jewelry box.
      {{{10, 10, 50, 60}}, "0,800,0,700,0,0", {{800, 700}, {40, 50}}, "0,800,0,700,0,0", 0},
      // A bad item costs its box only.
      {{}, "1,2,3;10,60,0,40,0.9,0.0;", {{50, 40}}, "1,2,3;10,60,0,40,0.9,0.0;", 1},
  };
  for (const auto& c : cases) {
    auto m = make(
        std::string("-2"),
        [&](FakeFactory& f) {
          // The jewelry detector's own string is given a recognisable text so that it would show
          // up if it leaked into the result; the expected string comes from the product detector
          // alone.
          f.jewelry_fn = [&](const cv::Mat&) { return BoxesAndCoord{c.jewelry, std::string("unused;")}; };
          f.product_fn = [&](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
            return coord_of(c.coord);
          };
        },
        true);
    const size_t before = log.errors().size();
    auto r = m.detector->main_body_detect(pic, cv::Mat(), std::string("0"), true);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.cropped_images.size(), c.crops.size()) << c.coord.value_or("<none>");
    for (size_t i = 0; i < c.crops.size(); ++i) {
      EXPECT_EQ(r.value.cropped_images[i].cols, c.crops[i].first) << i << " " << c.coord.value_or("");
      EXPECT_EQ(r.value.cropped_images[i].rows, c.crops[i].second) << i << " " << c.coord.value_or("");
    }
    // The string isn't rebuilt from the merged boxes. Even where a jewelry box replaced the
    // product box, it still describes the product box.
    EXPECT_EQ(r.value.coord, c.coord_out);
    const auto errors = log.errors();
    ASSERT_EQ(errors.size() - before, c.errors);
    if (c.errors) {
      EXPECT_EQ(errors.back(), "boxes_info Error: not enough values to unpack (expected 6, got 3)");
    }
  }
}

// ---------------------------------------------------------------- features

TEST(FeaturePredict, ChoosesTheModelByTheCallsCode) {
  // The detector is made for "298" on purpose, so that both feature models exist and the code
  // passed with the call is what decides between them.
  auto m = make(std::string("298"));
  const std::vector<cv::Mat> pics = {tagged_picture(1, 30, 20), tagged_picture(2, 10, 40)};
  auto general = m.detector->feature_predict(pics, true, true);
  ASSERT_FALSE(is_feature_error(general));
  const auto& v = std::get<FeatureVectors>(general);
  ASSERT_EQ(v.size(), 2u);
  // The fake puts the picture's width in element 0 and its tag in element 2, which shows that the
  // vectors come back in the order of the pictures.
  EXPECT_EQ(v[0][0], 30.0f);
  EXPECT_EQ(v[1][2], 2.0f);
  EXPECT_EQ(v[0][3], 0.0f);  // general model, whatever the object was made for
  auto face = m.detector->feature_predict(pics, true, std::nullopt, std::string("298"));
  EXPECT_EQ(std::get<FeatureVectors>(face)[0][3], 1.0f);

  // Unlike face detection, feature_predict doesn't create a missing face model; it answers with an
  // error text in place of vectors.
  auto plain = make();
  auto missing = plain.detector->feature_predict(pics, true, std::nullopt, std::string("298"));
  ASSERT_TRUE(is_feature_error(missing));
  EXPECT_FALSE(std::get<std::string>(missing).empty());

  // The request above was for the missing face model and didn't run the general one, so this is
  // that model's first run and the message names call 0.
  plain.factory->fe->fail_call = [](int) { return true; };
  auto failed = plain.detector->feature_predict(pics, true, std::nullopt);
  ASSERT_TRUE(is_feature_error(failed));
  EXPECT_EQ(std::get<std::string>(failed), "model run failed in call 0");
}

// ---------------------------------------------------------------- threaded detection

namespace {

// A product detector that holds every picture for a while and records how many
// pictures were in detection at once, and in which order they started.
struct SlowDetection {
  // Guards the fields below, which the detection threads change at the same time.
  std::mutex mutex;
  int running = 0;
  int most = 0;
  std::vector<int> started;
  std::vector<int> finished;
  // Maps a picture's tag to the number of other pictures in detection when it started; the picture
  // itself isn't counted.
  std::map<int, int> running_at_start;
};

}  // namespace

TEST(MainBodyDetectThreaded, NeverMoreThanThreePicturesAtOnce) {
  auto state = std::make_shared<SlowDetection>();
  auto m = make(std::string("-2"), [state](FakeFactory& f) {
    f.product_fn = [state](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      const int tag = tag_of(origin);
      {
        std::lock_guard lock(state->mutex);
        // Stored before the increment, so with a limit of three the highest value allowed is 2.
        state->running_at_start[tag] = state->running;
        ++state->running;
        state->most = std::max(state->most, state->running);
        state->started.push_back(tag);
      }
      // Sleeps without holding the lock. Holding it would make the pictures run one after another,
      // and most would stay at 1 whatever the detector does.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      {
        std::lock_guard lock(state->mutex);
        --state->running;
        state->finished.push_back(tag);
      }
      return coord_of("0," + std::to_string(origin.cols) + ",0," + std::to_string(origin.rows) + ",0,0");
    };
  });
  std::vector<cv::Mat> pics;
  for (int i = 0; i < 7; ++i) pics.push_back(tagged_picture(i));
  auto r = m.detector->main_body_detect_threaded(stacked_inputs(7), pics, std::string("-2"), false);
  ASSERT_TRUE(r.ok) << r.error;
  // Checks both sides of the limit: more than 3 would break it, and fewer would mean the slots
  // aren't used in parallel. Reading state without the mutex relies on the call returning after
  // its detections have ended.
  EXPECT_EQ(state->most, 3);
  // The fourth picture started only after one of the first three had ended.
  EXPECT_LE(state->running_at_start[3], 2);
  EXPECT_EQ(state->started.size(), 7u);
  // The whole-picture item adds no separate crop here: seven pictures give seven entries, not
  // fourteen.
  EXPECT_EQ(r.value.images_to_process.size(), 7u);
  EXPECT_EQ(m.detector->available_detection_slots(), 3);
  // Each prepared input went with its own picture.
  for (const auto& call : m.factory->dt->calls()) EXPECT_EQ(call.input.ptr<float>()[0], tag_of(call.origin));
}

TEST(MainBodyDetectThreaded, ItemsFollowTheirPicturesInDeliveryOrder) {
  // Picture 0 ends last; picture 1 gives three crops, picture 2 none (empty string).
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      const int tag = tag_of(origin);
      if (tag == 0) {
        // The delay is there to let pictures 1 and 2 finish first, so that delivery order differs
        // from input order.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return coord_of("0,10,0,10,0.9,0.0;");
      }
      if (tag == 1) return coord_of("0,10,0,10,0.9,0.0;0,20,0,10,0.8,0.0;0,30,0,10,0.7,0.0;");
      return coord_of(std::string());
    };
  });
  const std::vector<cv::Mat> pics = {tagged_picture(0), tagged_picture(1), tagged_picture(2)};
  auto r = m.detector->main_body_detect_threaded(stacked_inputs(3), pics, std::string("-2"), false);
  ASSERT_TRUE(r.ok);
  const auto& v = r.value;
  // Each picture's crops, then the picture itself (the only item of a picture without crops).
  ASSERT_EQ(v.images_to_process.size(), 7u);
  ASSERT_EQ(v.index_map.size(), 7u);
  EXPECT_EQ(v.index_map.back(), 0);  // the slow picture comes last
  std::vector<int> widths_of_1;
  for (size_t k = 0; k < v.index_map.size(); ++k) {
    // index_map runs parallel to images_to_process and holds the input position of each entry's
    // picture, which equals its tag here.
    EXPECT_EQ(tag_of(v.images_to_process[k]), v.index_map[k]);
    if (v.index_map[k] == 1) widths_of_1.push_back(v.images_to_process[k].cols);
  }
  EXPECT_EQ(widths_of_1, (std::vector<int>{10, 20, 30, 64}));  // crop order kept, the whole picture last
  // The whole pictures stand for themselves, not copies.
  for (int p : {0, 1, 2}) {
    // The loop keeps the last match, and the whole picture follows its crops, so k ends on the
    // whole picture.
    int k = -1;
    for (size_t i = 0; i < v.index_map.size(); ++i)
      if (v.index_map[i] == p) k = static_cast<int>(i);
    ASSERT_GE(k, 0);
    EXPECT_EQ(v.images_to_process[static_cast<size_t>(k)].data, pics[static_cast<size_t>(p)].data) << p;
  }
  // A picture without detections still has an entry, with an empty optional; at would throw if the
  // key were absent. A failed picture has no entry at all.
  EXPECT_EQ(v.coords.at(2), std::nullopt);
  EXPECT_EQ(v.coords.at(1), "0,10,0,10,0.9,0.0;0,20,0,10,0.8,0.0;0,30,0,10,0.7,0.0;");
  EXPECT_TRUE(v.errors.empty());
}

TEST(MainBodyDetectThreaded, AFailedPictureIsListedAndTheOthersGoOn) {
  LogCapture log;
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      if (tag_of(origin) == 1) return Outcome::failure("model run failed");
      // An exception that escapes a std::thread body ends the process, so it has to be caught in
      // the worker and turned into this picture's error text.
      if (tag_of(origin) == 2) throw std::runtime_error("thrown inside");
      return coord_of("0,10,0,10,0.9,0.0;");
    };
  });
  const std::vector<cv::Mat> pics = {tagged_picture(0), tagged_picture(1), tagged_picture(2), tagged_picture(3)};
  auto r = m.detector->main_body_detect_threaded(stacked_inputs(4), pics, std::string("-2"), false);
  ASSERT_TRUE(r.ok);
  // Pictures 0 and 3 succeed with two entries each; the failed ones don't even contribute their
  // whole picture.
  EXPECT_EQ(r.value.index_map.size(), 4u);  // a crop and the whole picture of each of the two
  EXPECT_EQ(r.value.errors.size(), 2u);
  EXPECT_EQ(r.value.errors.at(1), "model run failed");
  EXPECT_EQ(r.value.errors.at(2), "thrown inside");
  EXPECT_FALSE(r.value.coords.contains(1));
  EXPECT_FALSE(r.value.coords.contains(2));
  EXPECT_EQ(m.detector->available_detection_slots(), 3);
  // Two calls in a row both start with three free slots.
  auto again = m.detector->main_body_detect_threaded(stacked_inputs(4), pics, std::string("-2"), false);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(m.detector->available_detection_slots(), 3);
}

TEST(MainBodyDetectThreaded, AThreadThatCannotStartGivesItsSlotBack) {
  auto factory = std::make_shared<FakeFactory>();
  ImageFeatureDetector::Options options;
  options.models = factory;
  std::atomic<int> starts{0};
  options.start_thread = [&](std::function<void()> body) {
    // The post-increment compares the old value, so the fifth start throws after four threads have
    // been started. The counter moves past 4, so later starts don't throw.
    if (starts++ == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  auto made = ImageFeatureDetector::create(std::string("-2"), options);
  ASSERT_TRUE(made.ok);
  auto& d = *made.value;
  std::vector<cv::Mat> pics;
  for (int i = 0; i < 6; ++i) pics.push_back(tagged_picture(i));
  auto r = d.main_body_detect_threaded(stacked_inputs(6), pics, std::string("-2"), false);
  // A thread that can't be started fails the whole call, in contrast to a failed detection, which
  // is listed for its picture alone.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Resource temporarily unavailable"), std::string::npos) << r.error;
  // The count is back at three only if the slot taken for the failed start is returned as well as
  // those of the threads that ran.
  EXPECT_EQ(d.available_detection_slots(), 3);
  // Too few pictures for the inputs: refused before any thread starts.
  auto short_batch = d.main_body_detect_threaded(stacked_inputs(3), {pics[0]}, std::string("-2"), false);
  EXPECT_FALSE(short_batch.ok);
  // An empty batch with no pictures is a valid request and gives an empty result, not an error.
  auto empty = d.main_body_detect_threaded(cv::Mat(), {}, std::string("-2"), false);
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.images_to_process.empty());
  EXPECT_TRUE(empty.value.coords.empty());
}
