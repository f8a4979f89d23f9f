#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QImage>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "core/utils.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "fake_models.h"
#include "imaging/custom_dataset.h"
#include "pipeline/image_feature_detector.h"
#include "pipeline/save_data2sql.h"
#include "settings/setting_manager.h"
#include "gallery_database.h"
#include "test_support.h"

using namespace pixorant;
using namespace pixorant::testing;
namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SaveTest : public GalleryDatabase {
 protected:
  SaveTest() : GalleryDatabase("save") {}

  // A picture file in the gallery (so its time and size can be read) and its record.
  ImageFeatureRecord record(const std::string& name, int w, int h, std::optional<std::string> coord = std::nullopt) {
    const fs::path file = gallery() / name;
    cv::Mat rgb(h, w, CV_8UC3, cv::Scalar(200, 30, 30));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(cv::imwrite(file.string(), bgr));
    ImageFeatureRecord r;
    r.filled = true;
    r.id = ids.get_id();
    r.file_name = name;
    r.path = file.string();
    r.folder = gallery().string();
    r.main_body = true;
    r.img_feature = "{\"0\": [0.5]}";
    r.img_copy = rgb;
    r.coord = std::move(coord);
    r.thumbnail_folder = thumbs().string();
    r.scan_or_in = "in";
    return r;
  }

  fs::path thumb_of(const ImageFeatureRecord& r) const { return thumbs() / (generate_md5(r.path) + ".jpg"); }

  std::optional<int64_t> rows() { return sql->count_category_data(gallery().string()); }

  // Files in the thumbnail folder, those being written in its temporary folder too.
  size_t files_in_thumbs() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(thumbs())) n += e.is_regular_file();
    return n;
  }

};

SaveData2Sql::Options switch_on(bool on) {
  SaveData2Sql::Options o;
  o.thumbnail_switch = [on] { return on; };
  return o;
}

}  // namespace

TEST_F(SaveTest, AStoredRowGetsItsThumbnailWithTheSummary) {
  SaveData2Sql saver(*sql, switch_on(true));
  auto r = record("big.png", 4000, 3000, std::string("10,60,0,40,0.9,0.0;"));
  const auto result = saver.save_sql_data(r);
  EXPECT_EQ(result.flag, 1) << result.error_msg;
  EXPECT_EQ(rows(), 1);
  const auto stored = sql->select_feature(r.id);
  ASSERT_TRUE(stored.flag);
  ASSERT_EQ(stored.res.size(), 1u);
  EXPECT_EQ(db_text(stored.res[0][1]), r.img_feature);

  const fs::path thumb = thumb_of(r);
  ASSERT_TRUE(fs::exists(thumb));
  const QImage img(QString::fromStdString(thumb.string()));
  EXPECT_EQ(img.width(), 200);
  EXPECT_EQ(img.height(), 150);
  EXPECT_GT(qRed(img.pixel(100, 75)), 150);  // still red: channels kept in order
  EXPECT_LT(qBlue(img.pixel(100, 75)), 80);
  const ordered_json info = get_exif_data(thumb);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"update_time", "image_info", "file_size", "resolution", "file_name",
                                            "coord"}));
  EXPECT_EQ(info["resolution"], "4000x3000");  // the picture before it was reduced
  EXPECT_TRUE(info["image_info"].is_null());
  EXPECT_EQ(info["coord"], "10,60,0,40,0.9,0.0;");
  EXPECT_EQ(info["file_name"], "big.png");
  EXPECT_FALSE(info["update_time"].get<std::string>().empty());
  EXPECT_FALSE(info["file_size"].get<std::string>().empty());
  EXPECT_EQ(files_in_thumbs(), 1u);  // no temporary file left behind
}

// A scan of whole pictures hands over the thumbnail its reading thread made and the
// picture's size at the cap: the thumbnail is written as it is, the summary tells
// that size.
TEST_F(SaveTest, AReadyThumbnailIsWrittenAsItIsWithThePicturesSize) {
  SaveData2Sql saver(*sql, switch_on(true));
  auto r = record("camera.jpg", 400, 300);
  r.img_copy = cv::Mat(150, 200, CV_8UC3, cv::Scalar(30, 200, 30));
  r.picture_size = cv::Size(2048, 1536);
  ASSERT_EQ(saver.save_sql_data(r).flag, 1);
  const QImage img(QString::fromStdString(thumb_of(r).string()));
  EXPECT_EQ(img.size(), QSize(200, 150));
  EXPECT_GT(qGreen(img.pixel(100, 75)), 150);
  EXPECT_EQ(get_exif_data(thumb_of(r))["resolution"], "2048x1536");
}

TEST_F(SaveTest, ThumbnailSizesAndPlaceholders) {
  struct Case {
    int w, h;
    bool has_picture;
    bool switch_on;
    int tw, th;
    std::string resolution;
  };
  const Case cases[] = {
      {3000, 4000, true, true, 150, 200, "3000x4000"},
      {120, 80, true, true, 120, 80, "120x80"},
      {120, 80, true, false, 200, 200, "200x200"},  // the switch off: the placeholder for all
      {120, 80, false, true, 200, 200, "200x200"},  // a picture that failed to load
  };
  int n = 0;
  for (const auto& c : cases) {
    SaveData2Sql saver(*sql, switch_on(c.switch_on));
    auto r = record("p" + std::to_string(n++) + ".png", c.w, c.h);
    if (!c.has_picture) {
      r.img_copy = cv::Mat();
      r.image_info = "无法识别图片文件";
      r.img_feature = "";
    }
    ASSERT_EQ(saver.save_sql_data(r).flag, 1);
    const QImage img(QString::fromStdString(thumb_of(r).string()));
    EXPECT_EQ(img.width(), c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(img.height(), c.th);
    const ordered_json info = get_exif_data(thumb_of(r));
    EXPECT_EQ(info["resolution"], c.resolution);
    if (c.tw == 200 && c.th == 200) {
      EXPECT_EQ(img.pixel(0, 0), qRgb(255, 255, 255));
      EXPECT_EQ(img.pixel(199, 199), qRgb(255, 255, 255));
    }
    if (!c.has_picture) {
      EXPECT_EQ(info["image_info"], "无法识别图片文件");
      EXPECT_TRUE(info["coord"].is_null());
      // Stored as \u escapes.
      EXPECT_NE(read_bytes(thumb_of(r)).find("\\u65e0\\u6cd5"), std::string::npos);
    }
  }
}

TEST_F(SaveTest, ADuplicateIdStoresNothingAndLeavesTheThumbnailAlone) {
  LogCapture log;
  SaveData2Sql saver(*sql, switch_on(true));
  auto r = record("a.png", 50, 40, std::string("first"));
  ASSERT_EQ(saver.save_sql_data(r).flag, 1);
  const std::string before = read_bytes(thumb_of(r));
  auto again = r;
  again.coord = "second";
  const auto result = saver.save_sql_data(again);
  EXPECT_EQ(result.flag, 0);
  EXPECT_TRUE(result.error_msg.starts_with("Operation failed due to data duplication: ")) << result.error_msg;
  EXPECT_EQ(read_bytes(thumb_of(r)), before);
  EXPECT_EQ(rows(), 1);
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], r.path + " " + result.error_msg);
}

TEST_F(SaveTest, AnEmptyRecordIsAFailedSave) {
  LogCapture log;
  SaveData2Sql saver(*sql, switch_on(true));
  const auto result = saver.save_sql_data(ImageFeatureRecord{});
  EXPECT_EQ(result.flag, -1);
  EXPECT_EQ(result.error_msg, "'path'");
  EXPECT_EQ(sql->count_category_data(), 0);
  EXPECT_EQ(files_in_thumbs(), 0u);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "save_sql_data: 'path'");
}

TEST_F(SaveTest, AThumbnailThatCannotBeWrittenTakesTheRowBackOut) {
  LogCapture log;
  SaveData2Sql saver(*sql, switch_on(true));
  auto r = record("a.png", 50, 40);
  r.thumbnail_folder = (dir.path() / "no-such-folder").string();
  const auto result = saver.save_sql_data(r);
  EXPECT_EQ(result.flag, -1);
  EXPECT_TRUE(result.error_msg.starts_with("Error creating thumbnail for " + r.path + ": ")) << result.error_msg;
  EXPECT_EQ(rows(), 0);  // not left behind as stored
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));  // no folder is made here
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.errors()[0].starts_with("Error creating thumbnail for " + r.path + ": "));
  // The next attempt, once the folder is there, stores the picture once.
  fs::create_directories(r.thumbnail_folder);
  EXPECT_EQ(saver.save_sql_data(r).flag, 1);
  EXPECT_EQ(rows(), 1);
}

TEST_F(SaveTest, NonAsciiPathsAndSavingAPathTwice) {
  SaveData2Sql saver(*sql, switch_on(true));
  auto first = record("猫.png", 60, 30, std::string("one"));
  ASSERT_EQ(saver.save_sql_data(first).flag, 1);
  const std::string bytes_path = first.path;
  EXPECT_TRUE(fs::exists(thumbs() / (md5_hex(bytes_path.data(), bytes_path.size()) + ".jpg")));
  EXPECT_NE(read_bytes(thumb_of(first)).find("\"file_name\": \"\\u732b.png\""), std::string::npos);
  EXPECT_EQ(get_exif_data(thumb_of(first))["file_name"], "猫.png");

  auto second = first;
  second.id = ids.get_id();
  second.coord = "two";
  ASSERT_EQ(saver.save_sql_data(second).flag, 1);
  // One row per picture: the newer record replaces the older row.
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(sql->select_path(first.id).res.size());
  EXPECT_TRUE(sql->select_path(second.id).res.size());
  EXPECT_EQ(files_in_thumbs(), 1u);
  EXPECT_EQ(get_exif_data(thumb_of(first))["coord"], "two");
}

TEST_F(SaveTest, DelImagePathDeletesOnlyWhenAsked) {
  SaveData2Sql saver(*sql, switch_on(true));
  auto r = record("a.png", 20, 20);
  ASSERT_EQ(saver.save_sql_data(r).flag, 1);
  saver.del_image_path(r, false);
  EXPECT_EQ(rows(), 1);
  saver.del_image_path(r, true);
  EXPECT_EQ(rows(), 0);
}

TEST_F(SaveTest, ABatchEndsStoredOrWithItsErrorText) {
  // Feature step on scripted models, then the writer, as a scan job runs them.
  auto factory = std::make_shared<FakeFactory>();
  factory->product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&, bool) {
    if (tag_of(origin) == 1) return PipelineOutcome<ProductForward>::failure("detector exploded");
    return PipelineOutcome<ProductForward>::success({std::string("0,20,0,10,0.9,0.0;"), std::nullopt});
  };
  ImageFeatureDetector::Options options;
  options.models = factory;
  auto made = ImageFeatureDetector::create(std::string("-2"), options);
  ASSERT_TRUE(made.ok);
  FeatureBatch batch;
  for (int i = 0; i < 3; ++i) {
    auto r = record("b" + std::to_string(i) + ".png", 40, 30);
    batch.img_paths.push_back(r.path);
    batch.origin_img_datas.push_back(tagged_picture(i, 40, 30));
  }
  const int sizes[] = {3, 3, 8, 8};
  batch.batch = cv::Mat(4, sizes, CV_32F, cv::Scalar(0));
  batch.errors[(gallery() / "bad.png").string()] = "无法识别图片文件";
  RecognitionParam param;
  param.folder = gallery().string();
  param.main_body = true;
  param.cid = "-2";
  param.thumbnail_folder = thumbs().string();
  param.scan_or_in = "in";
  const auto records = made.value->get_feature_data(batch, param);
  ASSERT_EQ(records.size(), 4u);

  SaveData2Sql saver(*sql, switch_on(true));
  for (const auto& r : records) EXPECT_EQ(saver.save_sql_data(r).flag, 1) << r.path;
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(sql->count_category_failure(gallery().string()), 2);  // the failed detection and the unreadable file
  EXPECT_EQ(get_exif_data(thumb_of(records[0]))["coord"], "0,20,0,10,0.9,0.0;");
  EXPECT_EQ(get_exif_data(thumb_of(records[1]))["image_info"], "main_body_detect error message: detector exploded");
  EXPECT_EQ(get_exif_data(thumb_of(records[3]))["resolution"], "200x200");
  const auto features = sql->select_feature(records[2].id);
  ASSERT_EQ(features.res.size(), 1u);
  const auto vec = json_loads(db_text(features.res[0][1]).value_or(""));
  ASSERT_TRUE(vec);
  EXPECT_EQ((*vec)["0"].size(), 512u);
}

// One record of a batch of four fails in its own way; the others are stored whole.
struct BatchFault {
  const char* name;
  int failing_flag;        // the failing record's result
  bool stored_on_their_own;  // the batch could not be kept whole
  const char* trigger;     // SQL run on the database first (nullptr: none)
};

void PrintTo(const BatchFault& c, std::ostream* os) { *os << c.name; }

class SaveBatchFault : public SaveTest, public ::testing::WithParamInterface<BatchFault> {};

TEST_P(SaveBatchFault, KeepsTheGoodRecordsAndReportsTheFailingOne) {
  const BatchFault& c = GetParam();
  LogCapture log;
  std::vector<ImageFeatureRecord> batch;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) batch.push_back(record(name, 30, 20));
  ImageFeatureRecord& failing = batch[1];
  const std::string name = c.name;
  if (name == "ThumbnailFolderMissing") failing.thumbnail_folder = (dir.path() / "no-such-folder").string();
  if (name == "IdOfAnEarlierRecord") failing.id = batch[0].id;
  if (name == "EmptyRecord") failing = ImageFeatureRecord{};
  if (c.trigger) {
    ASSERT_TRUE(sql->conn_pool().execute(c.trigger).ok());
  }

  SaveData2Sql saver(*sql, switch_on(true));
  const auto results = saver.save_batch(batch);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(results[i].flag, 1) << i << " " << results[i].error_msg;
    EXPECT_EQ(sql->select_path(batch[i].id).res.size(), 1u) << batch[i].path;
    EXPECT_TRUE(fs::exists(thumb_of(batch[i]))) << batch[i].path;
  }
  EXPECT_EQ(results[1].flag, c.failing_flag) << results[1].error_msg;
  EXPECT_FALSE(results[1].error_msg.empty());
  EXPECT_EQ(rows(), 3) << "the failing record left no row";
  const auto warnings = log.lines("WARNING");
  const bool one_by_one = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("save_batch: the records are stored one by one: ");
  });
  EXPECT_EQ(one_by_one, c.stored_on_their_own);
}

const BatchFault kBatchFaults[] = {
    {"ThumbnailFolderMissing", -1, false, nullptr},
    {"IdOfAnEarlierRecord", 0, false, nullptr},
    {"EmptyRecord", -1, false, nullptr},
    {"RowRefusedByTheDatabase", 0, false,
     "CREATE TRIGGER refuse BEFORE INSERT ON feature_table WHEN NEW.file_name = 'b.png' "
     "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
    // The engine ends the whole transaction: what came before must not be lost.
    {"TransactionEndedByTheDatabase", 0, true,
     "CREATE TRIGGER refuse BEFORE INSERT ON feature_table WHEN NEW.file_name = 'b.png' "
     "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"},
};

INSTANTIATE_TEST_SUITE_P(OneRecordFails, SaveBatchFault, ::testing::ValuesIn(kBatchFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveTest, ABatchIsCommittedOnceAndAStopLeavesTheRestOut) {
  std::vector<ImageFeatureRecord> batch;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) batch.push_back(record(name, 30, 20));
  // Another connection on the file, as the window has one.
  auto reader_pool = std::make_shared<ConnPool>((dir.path() / "img.db").string(), 1);
  auto reader = SQLiteSQLAL::create(reader_pool);
  ASSERT_TRUE(reader);
  std::vector<std::optional<int64_t>> seen;
  SaveData2Sql saver(*sql, switch_on(true));
  const auto results = saver.save_batch(batch, [&] {
    seen.push_back(reader->count_category_data(gallery().string()));
    return seen.size() == 4;  // stop before the last record
  });
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.flag, 1) << r.error_msg;
  const std::vector<std::optional<int64_t>> nothing_before_the_commit{0, 0, 0, 0};
  EXPECT_EQ(seen, nothing_before_the_commit);
  EXPECT_EQ(reader->count_category_data(gallery().string()), 3);
  EXPECT_TRUE(sql->select_path(batch[3].id).res.empty());
  EXPECT_FALSE(fs::exists(thumb_of(batch[3])));
}

TEST_F(SaveTest, TheThumbnailSwitchComesFromTheSettings) {
  const fs::path data = dir.path() / "data";
  const fs::path ini = dir.path() / "Setting.ini";
  for (const char* value : {"0", "1"}) {
    {
      std::ofstream out(ini);
      out << "[General]\nall_data_folder=" << data.string() << "\nthumbnail_folder=" << (data / "thumbnail_folder").string()
          << "\ndata_index_folder=" << (data / "data_index_folder").string()
          << "\ntemp_folder=" << (data / "temp_folder").string() << "\nthumbnail_Switch=" << value << "\n";
    }
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string old_xdg = old ? old : "";
    setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    SettingsManager::reset_for_testing();
    SettingsManager::instance(QString::fromStdString(ini.string()));
    {
      SaveData2Sql saver(*sql);
      auto r = record(std::string("s") + value + ".png", 120, 80);
      ASSERT_EQ(saver.save_sql_data(r).flag, 1);
      const QImage img(QString::fromStdString(thumb_of(r).string()));
      EXPECT_EQ(img.width(), value[0] == '0' ? 200 : 120) << value;
      EXPECT_EQ(get_exif_data(thumb_of(r))["resolution"], value[0] == '0' ? "200x200" : "120x80");
    }
    SettingsManager::reset_for_testing();
    if (old) {
      setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
}

// A scan reads a large picture at the cap (and a very large JPEG at a reduced scale),
// and finds its subjects in the pixels it read; the summary tells the file's own size
// and the boxes in pixels of that size, so that the two agree.
TEST_F(SaveTest, TheSummaryTellsTheFilesOwnSizeAndBoxesInIt) {
  struct Case {
    const char* name;
    int w, h;
    bool main_body;
    // The detector's box string on the picture as read ("" for a whole-picture scan,
    // which stores none); "%w"/"%h" stand for that picture's size.
    std::string coord;
    std::string stored_coord;
    // How a subject scan reads it: at the cap (faces, jewelry) or for the product
    // detector, whose pictures' records carry the thumbnail and the size the boxes
    // are in.
    PictureNeed need = PictureNeed::Cap;
  };
  const Case cases[] = {
      {"whole.jpg", 2400, 1599, false, "", ""},
      {"subject.jpg", 2400, 1599, true, "0,%w,0,%h,0,0", "0,2400,0,1599,0,0"},
      // Decoded at half size: 2048 x 1365, half the file's pixels on each side.
      {"reduced.jpg", 4096, 2730, true, "100,1000,50,600,0.9,0.0;0,2048,0,1365,0.5,3.0;",
       "200,2000,100,1200,0.9,0.0;0,4096,0,2730,0.5,3.0;"},
      // Decoded at an eighth, 512 x 342: the boxes scale by 8 and 2730 / 342.
      {"detection.jpg", 4096, 2730, true, "25,250,12,150,0.9,0.0;0,512,0,342,0.5,3.0;",
       "200,2000,96,1197,0.9,0.0;0,4096,0,2730,0.5,3.0;", PictureNeed::Detection},
  };
  SaveData2Sql saver(*sql, switch_on(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFeatureRecord r = record(c.name, c.w, c.h);
    const auto item = CustomDataset({r.path}, c.main_body, c.need).get_item(0);
    ASSERT_TRUE(item && !item->failed()) << (item ? item->error : "no item");
    // What the feature step hands the writer: a subject scan gives the thumbnail and
    // the size of the picture it found the boxes on.
    r.main_body = c.main_body;
    r.img_copy = c.main_body ? item->thumbnail : item->origin_img;
    if (c.main_body) r.coord_size = item->origin_img.size();
    r.picture_size = item->picture_size;
    if (!c.coord.empty()) {
      std::string coord = c.coord;
      for (auto [key, value] : {std::pair<std::string, int>{"%w", r.coord_size.width}, {"%h", r.coord_size.height}})
        for (std::size_t at; (at = coord.find(key)) != std::string::npos;) coord.replace(at, 2, std::to_string(value));
      r.coord = coord;
    } else {
      r.coord.reset();
    }
    ASSERT_EQ(saver.save_sql_data(r).flag, 1);
    const ordered_json info = get_exif_data(thumb_of(r));
    EXPECT_EQ(info["resolution"], std::to_string(c.w) + "x" + std::to_string(c.h));
    if (c.stored_coord.empty()) {
      EXPECT_TRUE(info["coord"].is_null());
    } else {
      EXPECT_EQ(info["coord"], c.stored_coord);
    }
  }
}
