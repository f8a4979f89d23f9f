#include <algorithm>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/text_forms.h"
#include "fake_models.h"
#include "imaging/custom_dataset.h"
#include "pipeline/image_feature_detector.h"
#include "support/written_over.h"
#include "test_support.h"

using namespace pixorant;
using namespace pixorant::testing;

namespace {

namespace fs = std::filesystem;
using Outcome = PipelineOutcome<ProductForward>;

struct Made {
  std::shared_ptr<FakeFactory> factory;
  std::unique_ptr<ImageFeatureDetector> detector;
};

Made make(std::optional<std::string> cid, std::function<void(FakeFactory&)> setup = {}) {
  Made m;
  m.factory = std::make_shared<FakeFactory>();
  if (setup) setup(*m.factory);
  ImageFeatureDetector::Options options;
  options.models = m.factory;
  auto made = ImageFeatureDetector::create(std::move(cid), options);
  EXPECT_TRUE(made.ok) << made.error;
  m.detector = std::move(made.value);
  return m;
}

// `n` loaded pictures tagged 0..n-1 with stacked inputs, plus failed ones.
FeatureBatch batch_of(int n, std::vector<std::pair<std::string, std::string>> failed = {}) {
  FeatureBatch b;
  for (int i = 0; i < n; ++i) {
    b.img_paths.push_back("/g/sub/p" + std::to_string(i) + ".jpg");
    b.origin_img_datas.push_back(tagged_picture(i, 100, 80));
  }
  if (n > 0) {
    const int sizes[] = {n, 3, 8, 8};
    b.batch = cv::Mat(4, sizes, CV_32F, cv::Scalar(0));
  }
  for (auto& [p, e] : failed) b.errors[p] = e;
  return b;
}

RecognitionParam param(std::optional<bool> main_body, std::optional<std::string> cid = std::string("-2")) {
  RecognitionParam p;
  p.folder = "/g";
  p.main_body = main_body;
  p.cid = std::move(cid);
  p.sub_class = false;
  p.thumbnail_folder = "/thumbs";
  p.scan_or_in = "scan";
  return p;
}

// "w,w+10,0,10,0.9,0.0;" for each width: crops of width w and height 10.
std::string items_of_widths(const std::vector<int>& widths) {
  std::string s;
  for (int w : widths) s += "0," + std::to_string(w) + ",0,10,0.9,0.0;";
  return s;
}

ordered_json feature_json(const ImageFeatureRecord& r) {
  auto j = json_loads(r.img_feature);
  EXPECT_TRUE(j) << r.img_feature;
  return j.value_or(ordered_json());
}

std::vector<std::string> keys_of(const ordered_json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(GetFeatureData, OnlyFailedPicturesGiveTheirRecordsWithoutAnyModelCall) {
  auto m = make(std::string("-2"));
  ::testing::internal::CaptureStdout();
  auto records = m.detector->get_feature_data(
      batch_of(0, {{"/g/a.psd", "无法识别图片文件"}, {"/g/b.jpg", "broken"}}), param(true));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(m.factory->dt->calls().empty());
  EXPECT_TRUE(m.factory->fe->call_sizes.empty());
  EXPECT_TRUE(m.factory->fe->batch_calls.empty());
  const auto& r = records[0];
  EXPECT_TRUE(r.filled);
  EXPECT_EQ(r.path, "/g/a.psd");
  EXPECT_EQ(r.file_name, "a.psd");
  EXPECT_EQ(r.folder, "/g");
  EXPECT_EQ(r.image_info, "无法识别图片文件");
  EXPECT_EQ(r.img_feature, "");
  EXPECT_TRUE(r.img_copy.empty());
  EXPECT_FALSE(r.coord.has_value());
  EXPECT_EQ(r.thumbnail_folder, "/thumbs");
  EXPECT_EQ(r.scan_or_in, "scan");
  EXPECT_EQ(r.main_body, true);
  EXPECT_NE(records[0].id, records[1].id);
  EXPECT_NE(out.find("/g/a.psd"), std::string::npos);
  EXPECT_NE(out.find("image_features 2\n"), std::string::npos);
  EXPECT_NE(out.find("The function 'get_feature_data' took "), std::string::npos);
}

TEST(GetFeatureData, WholePicturesInOneModelCall) {
  for (std::optional<bool> main_body : {std::optional<bool>(false), std::optional<bool>()}) {
    auto m = make(std::string("298"));  // the general model serves whole pictures whatever the gallery
    auto batch = batch_of(3, {{"/g/bad.png", "broken"}});
    auto records = m.detector->get_feature_data(batch, param(main_body, std::string("298")));
    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(m.factory->fe->batch_calls.size(), 1u);
    EXPECT_EQ(m.factory->fe->batch_calls[0].data, batch.batch.data);  // the stacked batch itself
    EXPECT_TRUE(m.factory->face_rec->batch_calls.empty());
    EXPECT_TRUE(m.factory->dt->calls().empty());
    std::set<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
      const auto& r = records[static_cast<size_t>(i)];
      ids.insert(r.id);
      EXPECT_EQ(r.path, batch.img_paths[static_cast<size_t>(i)]);
      EXPECT_EQ(r.file_name, "p" + std::to_string(i) + ".jpg");
      EXPECT_FALSE(r.image_info.has_value());
      EXPECT_FALSE(r.coord.has_value());
      EXPECT_FALSE(r.main_body);  // none counts as off
      EXPECT_EQ(r.img_copy.data, batch.origin_img_datas[static_cast<size_t>(i)].data);
      const auto j = feature_json(r);
      EXPECT_EQ(keys_of(j), std::vector<std::string>{"0"});
      ASSERT_EQ(j["0"].size(), 512u);
      EXPECT_EQ(j["0"][0].get<double>(), i);
      EXPECT_EQ(j["0"][1].get<double>(), 0.25);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(records[0].img_feature.starts_with("{\"0\": [0.0, 0.25, 0.0, "));
    EXPECT_EQ(records[3].img_feature, "");
  }
}

TEST(GetFeatureData, WholePictureModelFailuresMarkEveryPicture) {
  struct Case {
    std::function<FeatureResult(const cv::Mat&)> result;
    std::string image_info;
    std::string img_feature;
  };
  const Case cases[] = {
      {[](const cv::Mat&) { return FeatureResult(std::string("out of memory")); },
       "feature predict error message: out of memory", "\"\""},
      {[](const cv::Mat& b) { return FeatureResult(FeatureVectors(static_cast<size_t>(b.size[0]), std::vector<float>(256))); },
       "feature size is error", "{}"},
  };
  for (const auto& c : cases) {
    auto m = make(std::string("-2"));
    m.factory->fe->batch_result = c.result;
    auto records = m.detector->get_feature_data(batch_of(3), param(false));
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
      EXPECT_EQ(r.image_info, c.image_info);
      EXPECT_EQ(r.img_feature, c.img_feature);
      EXPECT_FALSE(r.coord.has_value());
    }
  }
}

TEST(GetFeatureData, EachPictureIsEmbeddedInOneCallOfItsOwn) {
  // Two pictures of 50 crops each and their whole pictures: a call of 51 inputs each,
  // made by the picture's own detection thread.
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
      std::vector<int> widths;
      for (int k = 1; k <= 50; ++k) widths.push_back(k);
      return Outcome::success({items_of_widths(widths), std::nullopt});
    };
  });
  auto records = m.detector->get_feature_data(batch_of(2), param(true));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(m.factory->fe->call_sizes, (std::vector<int>{51, 51}));
  for (const auto& r : records) {
    EXPECT_FALSE(r.image_info.has_value());
    const auto j = feature_json(r);
    ASSERT_EQ(j.size(), 51u);
    // A picture's vectors come in its crop order, numbered from 0, and its whole
    // picture last.
    for (int k = 0; k < 50; ++k) EXPECT_EQ(j[std::to_string(k)][0].get<double>(), k + 1) << k;
    EXPECT_EQ(j["50"][0].get<double>(), 100);
    EXPECT_EQ(r.coord, items_of_widths([] {
                std::vector<int> w;
                for (int k = 1; k <= 50; ++k) w.push_back(k);
                return w;
              }()));
  }
  EXPECT_EQ(m.detector->available_detection_slots(), 3);
}

TEST(GetFeatureData, VectorsOfTheWrongWidthDropThePictureSoFar) {
  // Picture 0: two crops kept. Picture 1: first crop 256 wide, second right.
  // Picture 2: right, then wrong.
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      const int tag = tag_of(origin);
      if (tag == 0) return Outcome::success({items_of_widths({10, 20}), std::nullopt});
      if (tag == 1) return Outcome::success({items_of_widths({11, 30}), std::nullopt});
      return Outcome::success({items_of_widths({40, 11}), std::nullopt});
    };
  });
  m.factory->fe->width_for = [](const cv::Mat& crop) { return crop.cols == 11 ? 256 : 0; };
  auto records = m.detector->get_feature_data(batch_of(3), param(true));
  ASSERT_EQ(records.size(), 3u);
  auto j0 = feature_json(records[0]);
  EXPECT_EQ(keys_of(j0), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(j0["0"][0].get<double>(), 10);
  EXPECT_EQ(j0["1"][0].get<double>(), 20);
  EXPECT_EQ(j0["2"][0].get<double>(), 100);  // the whole picture
  EXPECT_FALSE(records[0].image_info.has_value());
  auto j1 = feature_json(records[1]);
  EXPECT_EQ(keys_of(j1), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(j1["0"][0].get<double>(), 30);
  EXPECT_EQ(j1["1"][0].get<double>(), 100);
  EXPECT_EQ(records[1].image_info, "feature size is error");
  auto j2 = feature_json(records[2]);
  EXPECT_EQ(keys_of(j2), std::vector<std::string>{"0"});
  EXPECT_EQ(j2["0"][0].get<double>(), 100);
  EXPECT_EQ(records[2].image_info, "feature size is error");
}

TEST(GetFeatureData, AFailedModelCallMarksOnlyItsOwnPicture) {
  // One picture of 50 crops beside a picture of one crop that comes later.
  for (int failing : {0, 1}) {
    auto m = make(std::string("-2"), [](FakeFactory& f) {
      f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
        if (tag_of(origin) == 1) {
          // Held back so that its call comes after the big picture's.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return Outcome::success({items_of_widths({7}), std::nullopt});
        }
        std::vector<int> widths;
        for (int k = 1; k <= 50; ++k) widths.push_back(k);
        return Outcome::success({items_of_widths(widths), std::nullopt});
      };
    });
    m.factory->fe->fail_call = [failing](int call) { return call == failing; };
    auto records = m.detector->get_feature_data(batch_of(2), param(true));
    ASSERT_EQ(records.size(), 2u);
    // 50 crops and the whole picture, then the late picture's crop and whole picture.
    EXPECT_EQ(m.factory->fe->call_sizes, (std::vector<int>{51, 2}));
    const int ok = 1 - failing;
    const std::string error = "feature predict error message: model run failed in call " + std::to_string(failing);
    EXPECT_EQ(records[static_cast<size_t>(failing)].image_info, error) << failing;
    EXPECT_EQ(records[static_cast<size_t>(failing)].img_feature, "\"\"") << failing;
    EXPECT_FALSE(records[static_cast<size_t>(ok)].image_info.has_value()) << failing;
    const auto j = feature_json(records[static_cast<size_t>(ok)]);
    ASSERT_EQ(j.size(), ok == 0 ? 51u : 2u) << failing;
    EXPECT_EQ(j["0"][0].get<double>(), ok == 0 ? 1 : 7) << failing;
    EXPECT_EQ(j[std::to_string(j.size() - 1)][0].get<double>(), 100) << failing;  // the whole picture last
  }
}

TEST(GetFeatureData, EverySubjectPictureKeepsItsWholePictureLast) {
  // A picture with subjects has their vectors and then its whole picture's, so that a
  // whole-picture search (or a query cut differently) still meets the picture as a
  // whole; a picture without a subject has the whole picture alone, as before.
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      if (tag_of(origin) == 1) return Outcome::success({std::string("0,100,0,80,0,0"), std::nullopt});
      return Outcome::success({items_of_widths({10, 30}), std::nullopt});
    };
  });
  auto records = m.detector->get_feature_data(batch_of(2), param(true));
  ASSERT_EQ(records.size(), 2u);
  // A model call for each picture: the whole picture rides with its crops.
  auto sizes = m.factory->fe->call_sizes;
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{1, 3}));
  const auto j0 = feature_json(records[0]);
  ASSERT_EQ(keys_of(j0), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(j0["0"][0].get<double>(), 10);
  EXPECT_EQ(j0["1"][0].get<double>(), 30);
  EXPECT_EQ(j0["2"][0].get<double>(), 100);
  EXPECT_EQ(j0["2"][1].get<double>(), 80);
  EXPECT_EQ(j0["2"][2].get<double>(), 0);  // picture 0's own pixels
  EXPECT_EQ(records[0].coord, items_of_widths({10, 30}));
  const auto j1 = feature_json(records[1]);
  ASSERT_EQ(keys_of(j1), std::vector<std::string>{"0"});
  EXPECT_EQ(j1["0"][0].get<double>(), 100);
  EXPECT_EQ(j1["0"][2].get<double>(), 1);
}

// A batch of the one picture `item`, read from `file` by a subject data set, as the
// loader hands it over.
FeatureBatch batch_of_read(const fs::path& file, const DatasetItem& item) {
  FeatureBatch b;
  b.img_paths = {file.string()};
  b.origin_img_datas = {item.origin_img};
  b.thumbnails = {item.thumbnail};
  b.picture_sizes = {item.picture_size};
  b.file_stamps = {item.file_stamp};
  const int sizes[] = {1, 3, 8, 8};
  b.batch = cv::Mat(4, sizes, CV_32F, cv::Scalar(0));
  return b;
}

// A subject scan reads a photograph only as large as the detector and its subjects
// need: a subject too small to give the feature model its input in the picture as
// read is cut from the file read again larger (never beyond the cap), a large one
// from the picture as read; the writer gets the thumbnail and the size the boxes
// are in.
TEST(GetFeatureData, SubjectsThatNeedMorePixelsAreCutFromTheFileReadAgain) {
  testsupport::TempDir dir("sharper");
  const fs::path file = dir.path() / "photo.jpg";
  // 1600 x 1200 (within the cap): read at a quarter, 400 x 300.
  cv::Mat bgr(1200, 1600, CV_8UC3, cv::Scalar(40, 90, 160));
  ASSERT_TRUE(cv::imwrite(file.string(), bgr));
  const auto item = CustomDataset({file.string()}, true).get_item(0);
  ASSERT_TRUE(item && !item->failed()) << (item ? item->error : "no item");
  ASSERT_EQ(item->origin_img.size(), cv::Size(400, 300));
  ASSERT_EQ(item->picture_size, cv::Size(1600, 1200));
  ASSERT_FALSE(item->thumbnail.empty());

  struct Case {
    const char* what;
    std::string coord;  // on the picture as read
    std::vector<std::pair<int, int>> entries;  // width, height of each embedded entry
  };
  const Case cases[] = {
      // 40 x 30 read pixels are 160 x 120 of the file: all the file has, read whole.
      {"small subject", "100,140,100,130,0.9,0.0;", {{160, 120}, {400, 300}}},
      // 300 x 240: enough as read; nothing is read again.
      {"large subject", "50,350,30,270,0.9,0.0;", {{300, 240}, {400, 300}}},
      // 112 x 110 needs 2.04 times the pixels: the file read at half is enough.
      {"middle subject", "0,112,0,110,0.9,0.0;", {{224, 220}, {400, 300}}},
      {"both", "50,350,30,270,0.9,0.0;100,140,100,130,0.8,0.0;", {{1200, 960}, {160, 120}, {400, 300}}},
      {"nothing found", "0,400,0,300,0,0", {{400, 300}}},
      // 0.2 read pixels wide: a pixel as read, none at four times that; its crop as
      // read stands, and the next subject's vector stays the next one.
      {"a subject thinner than a pixel of the larger read", "10.4,10.6,100,130,0.9,0.0;100,140,100,130,0.8,0.0;",
       {{1, 30}, {160, 120}, {400, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make(std::string("-2"), [&](FakeFactory& f) {
      f.product_fn = [&](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
        return Outcome::success({c.coord, std::nullopt});
      };
    });
    const FeatureBatch b = batch_of_read(file, *item);
    const auto records = m.detector->get_feature_data(b, param(true));
    ASSERT_EQ(records.size(), 1u);
    const ImageFeatureRecord& r = records[0];
    const auto j = feature_json(r);
    ASSERT_EQ(j.size(), c.entries.size()) << r.img_feature;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      EXPECT_EQ(j[std::to_string(k)][0].get<double>(), c.entries[k].first) << k;
      EXPECT_EQ(j[std::to_string(k)][1].get<double>(), c.entries[k].second) << k;
    }
    EXPECT_EQ(r.img_copy.data, item->thumbnail.data);
    EXPECT_EQ(r.coord_size, cv::Size(400, 300));
    EXPECT_EQ(r.picture_size, cv::Size(1600, 1200));
    EXPECT_EQ(r.coord, c.coord);
  }
}

// The second read of a subject picture must be of the file its subjects were found
// on: another picture of the same size put in its place (written over, or moved in,
// or written over in place with its byte size and modification time kept, as rsync
// --inplace -t does) fails the picture, which the next rescan then reads whole,
// instead of storing the other picture's subjects under this one's boxes.
TEST(GetFeatureData, AFileChangedBeforeItsSubjectsAreCutFailsThePicture) {
  enum class How { WrittenOver, Replaced, KeepingSizeAndTime };
  struct Case {
    const char* what;
    How how;
  };
  for (const Case c : {Case{"written over", How::WrittenOver}, Case{"replaced", How::Replaced},
                       Case{"written over keeping its size and time", How::KeepingSizeAndTime}}) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("changed");
    const fs::path file = dir.path() / "photo.jpg";
    ASSERT_TRUE(cv::imwrite(file.string(), cv::Mat(1200, 1600, CV_8UC3, cv::Scalar(40, 90, 160))));
    const fs::path other = dir.path() / "other.jpg";
    ASSERT_TRUE(cv::imwrite(other.string(), cv::Mat(1200, 1600, CV_8UC3, cv::Scalar(160, 20, 20))));
    testsupport::make_same_size(file, other);
    const auto item = CustomDataset({file.string()}, true).get_item(0);
    ASSERT_TRUE(item && !item->failed()) << (item ? item->error : "no item");
    switch (c.how) {
      case How::Replaced: fs::rename(other, file); break;
      case How::WrittenOver: fs::copy_file(other, file, fs::copy_options::overwrite_existing); break;
      case How::KeepingSizeAndTime:
        ASSERT_TRUE(testsupport::write_over_keeping_size_and_time(file, testsupport::file_bytes(other)));
        break;
    }
    auto m = make(std::string("-2"), [&](FakeFactory& f) {
      f.product_fn = [&](const cv::Mat&, const cv::Mat&, const std::optional<std::string>&, bool) {
        return Outcome::success({std::string("100,140,100,130,0.9,0.0;"), std::nullopt});
      };
    });
    const FeatureBatch b = batch_of_read(file, *item);
    const auto records = m.detector->get_feature_data(b, param(true));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].image_info, std::string("main_body_detect error message: ") + kFileChangedText);
    EXPECT_EQ(records[0].img_feature, "\"\"");
    EXPECT_TRUE(m.factory->fe->call_sizes.empty()) << "no vector of the other picture";
  }
}

TEST(GetFeatureData, AFailedDetectionMarksOnlyItsPicture) {
  auto m = make(std::string("-2"), [](FakeFactory& f) {
    f.product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
      if (tag_of(origin) == 1) return Outcome::failure("detector exploded");
      // A box wholly outside the picture is skipped; the picture then stands for itself.
      if (tag_of(origin) == 2) return Outcome::success({std::string("500,600,500,600,0.9,0.0;"), std::nullopt});
      return Outcome::success({items_of_widths({10}), std::nullopt});
    };
  });
  auto records = m.detector->get_feature_data(batch_of(3), param(true));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].image_info.has_value());
  EXPECT_EQ(records[1].image_info, "main_body_detect error message: detector exploded");
  EXPECT_EQ(records[1].img_feature, "\"\"");
  EXPECT_FALSE(records[1].coord.has_value());
  EXPECT_FALSE(records[2].image_info.has_value());
  EXPECT_EQ(feature_json(records[2])["0"][0].get<double>(), 100);  // the whole picture
  EXPECT_EQ(records[2].coord, "500,600,500,600,0.9,0.0;");
  // No empty picture ever reached the model.
  for (const auto& call : m.factory->fe->inputs) {
    for (const auto& img : call) EXPECT_FALSE(img.empty());
  }
}

TEST(GetFeatureData, FacesUseTheFaceModelAndPicturesWithoutFacesHaveNoVector) {
  auto m = make(std::string("298"), [](FakeFactory& f) {
    f.face_fn = [](const cv::Mat& img) {
      if (tag_of(img) == 0) return BoxesAndCoord{{{10, 10, 40, 50}}, std::string("10,40,10,50,0.9,1.0;")};
      return BoxesAndCoord{{}, std::string()};
    };
  });
  auto records = m.detector->get_feature_data(batch_of(2), param(true, std::string("298")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(m.factory->fe->call_sizes.empty());
  // The picture without a face never reaches the face-feature model.
  ASSERT_EQ(m.factory->face_rec->call_sizes, (std::vector<int>{1}));
  const auto j0 = feature_json(records[0]);
  EXPECT_EQ(j0["0"][0].get<double>(), 40);  // the face's square crop: the box's longer edge
  EXPECT_EQ(j0["0"][3].get<double>(), 1);
  EXPECT_EQ(records[0].coord, "10,40,10,50,0.9,1.0;");
  // A face picture keeps its faces alone: a face vector of a whole picture is no face.
  EXPECT_EQ(j0.size(), 1u);
  // No face: read without an error, no vector at all; its box string is empty text.
  EXPECT_EQ(records[1].coord, "");
  EXPECT_FALSE(records[1].image_info.has_value());
  EXPECT_EQ(records[1].img_feature, "{}");
}

TEST(GetFeatureData, BatchesThatCannotBeHandledGiveEmptyRecords) {
  LogCapture log;
  auto m = make(std::string("-2"));
  auto no_kind = param(true);
  no_kind.scan_or_in.reset();
  auto records = m.detector->get_feature_data(batch_of(3, {{"/g/x.jpg", "broken"}}), no_kind);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_FALSE(r.filled);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_EQ(log.errors().back(), "get_feature_data: 'scan_or_in'");

  // The scan job's map, with a key of the wrong type.
  auto from_map = m.detector->get_feature_data(
      batch_of(2), ordered_json::parse(R"({"folder": "/g", "main_body": "yes", "scan_or_in": "in"})"));
  EXPECT_EQ(from_map.size(), 2u);
  EXPECT_FALSE(from_map[0].filled);

  // Fewer pictures than paths.
  auto mismatched = batch_of(3);
  mismatched.origin_img_datas.pop_back();
  EXPECT_EQ(m.detector->get_feature_data(mismatched, param(false)).size(), 3u);

  // The job map as the scan job holds it.
  auto ok = m.detector->get_feature_data(
      batch_of(1), ordered_json::parse(R"({"folder": "/g", "main_body": false, "cid": null, "sub_class": false,
                                          "color": false, "thumbnail_folder": "/t", "scan_or_in": "in"})"));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].filled);
  EXPECT_EQ(ok[0].scan_or_in, "in");
}
