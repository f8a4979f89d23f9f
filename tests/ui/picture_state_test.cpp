/*
 * Checks how a picture's state and its preview are worked out from the picture file and the
 * thumbnail stored for it, and how pictures and tile labels are drawn into squares. The state
 * tests share a fixture that makes one picture in a temporary folder; each test then writes, ages,
 * damages or removes files and asks for the state or the preview again. The thumbnail folder
 * provider, the preview reader and Qt's decode limit outlive a single test, so whatever changes
 * them has to put them back. The later suites call the drawing and label functions without that
 * fixture.
 */
#include "ui/widgets/picture_state.h"

#include <gtest/gtest.h>

#include "core/decode_limit.h"
#include <sys/time.h>

#include <QFontMetrics>
#include <QImageReader>

#include "core/file_facts.h"
#include "core/thumbnail.h"
#include "core/util_test_support.h"

using namespace pixorant;
using util_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets access and modification time to the same whole second. A failed ASSERT leaves this helper
// alone and not the calling test, which then runs on with the old time.
void set_mtime(const fs::path& p, std::time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

QImage solid(int w, int h, QColor c, QImage::Format f = QImage::Format_RGB888) {
  QImage img(w, h, f);
  img.fill(c);
  return img;
}

// Rows (or columns) of the square whose pixels are all fully transparent.
int transparent_rows(const QImage& img, int from, int step) {
  // Walks from row `from` in the direction of `step` and stops at the first row with a visible
  // pixel, which is not counted. With a picture in rows 28 to 140 of a 170 square, a walk down
  // from 0 gives 28 and a walk up from 169 gives 29.
  int n = 0;
  for (int y = from; y >= 0 && y < img.height(); y += step, ++n)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) != 0) return n;
  return n;
}
// A quarter turn clockwise makes column x into row x, so the row counter can do the work. For a
// negative step `from` is counted from the right edge: from 0 in a 200 wide image starts at row
// 199.
int transparent_cols(const QImage& img, int from, int step) {
  return transparent_rows(img.transformed(QTransform().rotate(90)), step > 0 ? from : img.width() - 1 - from, step);
}

// Compares the whole pixel with 0, so a pixel with zero alpha but leftover colour fails here
// although transparent_rows would accept it.
bool fully_transparent(const QImage& img) {
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != 0) return false;
  return true;
}

class PictureStateTest : public testing::Test {
 protected:
  void SetUp() override {
    util_test::app();
    const std::string folder = dir_.path() / "thumbs";
    fs::create_directories(folder);
    // The lambda keeps its own copy of the path, because the provider is still called after SetUp
    // has returned and its local is gone.
    set_thumbnail_folder_provider([folder] { return folder; });
    pic_ = (dir_ / "gallery/a picture.png").string();
    fs::create_directories(dir_ / "gallery");
    ASSERT_TRUE(solid(300, 200, QColor(200, 40, 40)).save(QString::fromStdString(pic_)));
    // Must come after the save, which stamps the file with the current time. The tests compare
    // against this fixed second.
    set_mtime(pic_, 1700000000);
  }
  // Replaces the provider with an empty function, since the old one names a folder that goes away
  // with this test.
  void TearDown() override { set_thumbnail_folder_provider({}); }

  // A missing state is recorded as a non-fatal failure with its error text, and a default state is
  // returned so the caller's other expectations still run instead of reading an empty optional.
  PictureState state() {
    std::string error;
    auto st = picture_state(pic_, &error);
    EXPECT_TRUE(st.has_value()) << error;
    return st.value_or(PictureState{});
  }

  TempDir dir_{"state"};
  std::string pic_;
};

}  // namespace

TEST_F(PictureStateTest, PendingWithoutThumbnail) {
  const PictureState st = state();
  EXPECT_EQ(st.status, PictureStatus::Pending);
  EXPECT_EQ(json_dumps(st.info_dict), "{\"type\": \"\\u5f85\\u5165\\u5e93\", \"show_image_path\": " +
                                          json_dumps(ordered_json(pic_)) + ", \"update_time\": \"" +
                                          local_time_text(1700000000) + "\"}");
  EXPECT_EQ(st.preview_source, pic_);
  // The preview is the picture itself, fitted into 170.
  auto shown = image_show_info_image(pic_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first.size(), QSize(170, 170));
  // The 300x200 picture becomes 170x113 in rows 28 to 140, so (85, 85) lies inside it and not in a
  // transparent margin.
  EXPECT_EQ(shown->first.pixelColor(85, 85), QColor(200, 40, 40));
  EXPECT_EQ(shown->second["type"], "待入库");
}

TEST_F(PictureStateTest, StoredThenChangedThenDeleted) {
  // The third argument is the error text. With nullopt the record reads back as stored; the
  // failed-state test passes a text there instead.
  ASSERT_TRUE(save_thumbnail(QImage(QString::fromStdString(pic_)), pic_, std::nullopt, "0,10,0,10,0.9,0;"));
  PictureState st = state();
  EXPECT_EQ(st.status, PictureStatus::Stored);
  EXPECT_EQ(st.info_dict["type"], "已入库");
  std::vector<std::string> keys;
  for (const auto& item : st.info_dict.items()) keys.push_back(item.key());
  // Comparing vectors checks the order of the keys as well as their presence, with "type" coming
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"update_time", "image_info", "file_size", "resolution", "file_name",
                                            "coord", "type"}));
  EXPECT_EQ(st.info_dict["resolution"], "300x200");
  EXPECT_EQ(st.preview_source, get_thumbnail_path(pic_).string());

  // Just the timestamp moves on by 100 seconds and the pixels stay the same, which is enough to
  // turn the state to Changed. The update time shown is then the file's new one.
  set_mtime(pic_, 1700000100);
  st = state();
  EXPECT_EQ(st.status, PictureStatus::Changed);
  EXPECT_EQ(st.info_dict["type"], "已更改");
  EXPECT_EQ(st.info_dict["update_time"], local_time_text(1700000100));

  // With the picture gone the state stays "changed" and the update time becomes empty, because
  // there is no file left to take a time from.
  fs::remove(pic_);
  testing::internal::CaptureStdout();
  auto shown = image_show_info_image(pic_);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->second["type"], "已更改");
  EXPECT_EQ(shown->second["update_time"], "");
  // The preview still shows the thumbnail.
  EXPECT_FALSE(fully_transparent(shown->first));
}

TEST_F(PictureStateTest, FailedStates) {
  struct Case {
    std::optional<std::string> comment;  // nullopt: a JPEG without EXIF data
    std::string type;
  };
  // A string or number in image_info is shown after the prefix, and even an empty string counts as
  // a failure. A record without the key, or no record at all, gives the fixed metadata message.
  const Case cases[] = {
      {R"({"update_time": "", "image_info": "cannot identify image file", "coord": null})",
       "异常: cannot identify image file"},
      {R"({"update_time": "", "image_info": ""})", "异常: "},
      {R"({"image_info": 3})", "异常: 3"},
      {std::nullopt, "异常: 无法获取图片元数据"},
      {R"({"update_time": "x"})", "异常: 无法获取图片元数据"},
  };
  for (const auto& c : cases) {
    // The explicit length 6 keeps the two zero bytes, which would otherwise end the string after
    // "Exif". This gives a header with no comment behind it.
    const std::string block = c.comment ? exif_block_for_comment(*c.comment) : std::string("Exif\0\0", 6);
    // Each case overwrites the same thumbnail path, so the state has to be read from the file
    // again every round.
    ASSERT_TRUE(write_thumbnail_jpeg(thumbnail_placeholder(), block, get_thumbnail_path(pic_)));
    const PictureState st = state();
    EXPECT_EQ(st.status, PictureStatus::Failed) << c.type;
    EXPECT_EQ(st.info_dict["type"], c.type);
    if (c.type == "异常: 无法获取图片元数据") {
      EXPECT_EQ(st.info_dict["file_name"], "a picture");
    }
  }
  // A failed picture written by the thumbnail step itself.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_thumbnail(QImage(), pic_, std::string("文件损坏"), std::nullopt));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(state().info_dict["type"], "异常: 文件损坏");
}

// A null image_info means no failure, unlike a missing key, so this record needs its update time.
// Without one there is no state, an error text is set, and the preview call returns nothing
// either.
TEST_F(PictureStateTest, StoredRecordWithoutTimeIsAnError) {
  ASSERT_TRUE(write_thumbnail_jpeg(thumbnail_placeholder(), exif_block_for_comment(R"({"image_info": null})"),
                                   get_thumbnail_path(pic_)));
  std::string error;
  EXPECT_EQ(picture_state(pic_, &error), std::nullopt);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(image_show_info_image(pic_), std::nullopt);
}

TEST_F(PictureStateTest, FailingFolderLookupIsAnError) {
  // An exception from the provider must not escape: picture_state turns it into nullopt and hands
  // on its message unchanged.
  set_thumbnail_folder_provider([]() -> std::string { throw std::runtime_error("settings store closed"); });
  std::string error;
  EXPECT_EQ(picture_state(pic_, &error), std::nullopt);
  EXPECT_EQ(error, "settings store closed");
}

TEST_F(PictureStateTest, UnreadablePendingPictureGivesATransparentPreview) {
  // The file still exists and has no thumbnail, so it stays pending. The unreadable content
  // affects just the preview, which keeps its 170x170 size, and a message goes to stdout.
  util_test::write_file(pic_, "not a picture");
  testing::internal::CaptureStdout();
  auto shown = image_show_info_image(pic_);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->second["type"], "待入库");
  EXPECT_TRUE(fully_transparent(shown->first));
  EXPECT_EQ(shown->first.size(), QSize(170, 170));
  EXPECT_FALSE(out.empty());
}

TEST_F(PictureStateTest, PixmapFormOnTheGuiThread) {
  auto shown = image_show_info(pic_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first.size(), QSize(170, 170));
}

TEST_F(PictureStateTest, InstalledReaderIsUsed) {
  std::vector<std::string> asked;
  set_preview_reader([&](const std::string& p, std::string*) {
    asked.push_back(p);
    return solid(10, 10, Qt::blue);
  });
  auto shown = image_show_info_image(pic_);
  // The reader holds a reference to the local `asked`, so it is removed before the ASSERT below,
  // which could leave the test early.
  set_preview_reader({});
  ASSERT_TRUE(shown);
  EXPECT_EQ(asked, std::vector<std::string>{pic_});
  EXPECT_EQ(shown->first.pixelColor(85, 85), QColor(Qt::blue));
}

TEST_F(PictureStateTest, ReadingAPreviewLeavesTheDecodeLimitAlone) {
  // Set once at load; a limit set afterwards stands.
  EXPECT_EQ(QImageReader::allocationLimit(), kDecodeLimitMiB);
  QImageReader::setAllocationLimit(321);
  std::string error;
  const QImage img = read_preview_picture(pic_, &error);
  const int after = QImageReader::allocationLimit();
  // The limit is static in QImageReader and shared by the whole process, so it is put back here
  // for the tests that follow.
  QImageReader::setAllocationLimit(kDecodeLimitMiB);
  EXPECT_FALSE(img.isNull()) << error;
  EXPECT_EQ(after, 321);
}

TEST(ResizeImages, FitsCentredIntoATransparentSquare) {
  struct Case {
    int w, h, size;
    QSize inner;
    int left, right, top, bottom;  // transparent margins
  };
  // The longer side fills the square, the other is rounded down, and an odd spare pixel goes to
  // the bottom or right. For 300x200 in 170: 200 * 170 / 300 = 113.3, so 113 rows, and the 57 left
  // over split into 28 and 29. Smaller pictures are enlarged, as 50x50 shows.
  const Case cases[] = {
      {300, 200, 170, QSize(170, 113), 0, 0, 28, 29},
      {200, 300, 200, QSize(133, 200), 33, 34, 0, 0},
      {50, 50, 170, QSize(170, 170), 0, 0, 0, 0},
      {171, 170, 170, QSize(170, 169), 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const QImage out = resize_images(solid(c.w, c.h, QColor(0, 128, 255)), c.size);
    ASSERT_EQ(out.size(), QSize(c.size, c.size));
    EXPECT_EQ(out.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(transparent_rows(out, 0, 1), c.top) << c.w << "x" << c.h;
    EXPECT_EQ(transparent_rows(out, c.size - 1, -1), c.bottom) << c.w << "x" << c.h;
    EXPECT_EQ(transparent_cols(out, 0, 1), c.left) << c.w << "x" << c.h;
    EXPECT_EQ(transparent_cols(out, 0, -1), c.right) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixel(c.left + c.inner.width() / 2, c.top + c.inner.height() / 2), qRgba(0, 128, 255, 255));
  }
}

TEST(ResizeImages, KeepsAlphaAndRejectsDegenerateSizes) {
  const QImage half = solid(40, 40, QColor(255, 0, 0, 128), QImage::Format_ARGB32);
  const QImage out = resize_images(half, 20);
  EXPECT_NEAR(qAlpha(out.pixel(10, 10)), 128, 1);
  // Red stays near 255 at half alpha; a premultiplied value would read about 128.
  EXPECT_NEAR(qRed(out.pixel(10, 10)), 255, 2);
  // Growing a picture with alpha keeps straight colours valid.
  const QImage grown = resize_images(solid(4, 4, QColor(0, 255, 0, 64), QImage::Format_ARGB32), 64);
  EXPECT_NEAR(qGreen(grown.pixel(32, 32)), 255, 2);
  EXPECT_NEAR(qAlpha(grown.pixel(32, 32)), 64, 2);

  std::string error;
  // The height would be 1 * 170 / 1000 = 0.17, which leaves no rows, so the result is a null image
  // with an error text.
  EXPECT_TRUE(resize_images(solid(1000, 1, Qt::red), 170, &error).isNull());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(resize_images(QImage(), 170).isNull());
  QImage source = solid(30, 20, Qt::red);
  // copy() gives the comparison its own pixels; a plain assignment would share the buffer being
  // checked.
  const QImage before = source.copy();
  (void)resize_images(source, 100);
  EXPECT_EQ(source, before);
}

TEST(TileLabel, ScoresAndEndings) {
  // The score's decimal text is cut after four characters, which is why 100.0 becomes "100." with
  // a bare dot. A score takes the place of the file ending.
  const std::pair<std::optional<double>, std::string> scores[] = {
      {87.125, "87.1"}, {100.0, "100."}, {9.125, "9.12"}, {0.0, "0.0"}, {5.0, "5.0"}};
  for (const auto& [s, want] : scores) EXPECT_EQ(tile_label("x.jpg", s), want) << *s;
  // The text after the last dot of the file name, in capitals. A leading dot, a trailing dot or a
  // dot in a folder name gives no ending, and backslashes part folders too.
  const std::pair<std::string, std::string> names[] = {
      {"photo.jpeg", "JPEG"}, {"a.tar.gz", "GZ"}, {".hidden", ""}, {"name.", ""},
      {"noext", ""},          {"C:\\pics\\b.Png", "PNG"}, {"/a.b/c", ""}};
  for (const auto& [n, want] : names) EXPECT_EQ(tile_label(n, std::nullopt), want) << n;
}

TEST(ResizeImageShow, LabelBoxOverThePicture) {
  util_test::app();
  TempDir dir("tile");
  const std::string shown = (dir / "t.png").string();
  ASSERT_TRUE(solid(400, 200, QColor(10, 200, 10)).save(QString::fromStdString(shown)));
  for (const std::optional<double> score : {std::optional<double>(87.125), std::optional<double>()}) {
    const auto [plain, labelled] = resize_image_show_images("/g/photo.jpeg", shown, score);
    ASSERT_EQ(plain.size(), QSize(200, 200));
    ASSERT_EQ(labelled.size(), QSize(200, 200));
    EXPECT_EQ(plain.pixel(100, 100), qRgba(10, 200, 10, 255));
    EXPECT_EQ(qAlpha(plain.pixel(100, 10)), 0);  // the transparent margin above
    // The box starts at (5, 5); outside it the two tiles agree.
    EXPECT_EQ(labelled.pixel(5, 5), qRgba(170, 0, 255, 255));
    EXPECT_NE(plain.pixel(5, 5), labelled.pixel(5, 5));
    int box = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) {
        // The label may touch just the corner up to x = 80 and y = 40; beyond it both tiles must
        // match pixel for pixel.
        if (x > 80 || y > 40) {
          EXPECT_EQ(plain.pixel(x, y), labelled.pixel(x, y));
        }
        if (labelled.pixel(x, y) == qRgba(170, 0, 255, 255)) ++box;
      }
    // The text covers part of the box and its width depends on the font, so a lower bound is
    // checked and not an exact count.
    EXPECT_GT(box, 100);
  }
}

TEST(ResizeImageShow, MissingFileGivesTransparentLayersWithTheLabel) {
  util_test::app();
  testing::internal::CaptureStdout();
  const auto [plain, labelled] = resize_image_show_images(".hidden", "/no/such/thumb.jpg", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a missing file is not an error
  EXPECT_TRUE(fully_transparent(plain));
  EXPECT_EQ(labelled.size(), QSize(200, 200));
  EXPECT_EQ(labelled.pixel(5, 5), qRgba(170, 0, 255, 255));  // the empty label's box still stands
  EXPECT_EQ(labelled.pixel(100, 100), 0u);
  const auto [pm, pm_new] = resize_image_show("a.png", "/no/such", 50.0);
  EXPECT_EQ(pm.size(), QSize(200, 200));
  EXPECT_EQ(pm_new.size(), QSize(200, 200));
}
