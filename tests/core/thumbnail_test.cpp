/*
 * Tests thumbnails and the picture record stored inside them. The record is JSON, wrapped in a
 * small EXIF block as its user comment and carried in an APP1 segment of the thumbnail's JPEG;
 * reading unwraps the same layers in reverse. The first tests take the block and the segment
 * alone, with exact bytes and with damage. The later ones use a fixture that sends thumbnails to a
 * temporary folder, and cover naming, saving, reading back and deleting.
 */
#include "core/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <random>

#include <QBuffer>
#include <QImage>

#include "core/file_facts.h"
#include "core/settings.h"
#include "core/utils.h"
#include "util_test_support.h"

using namespace pixorant;
using util_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Turns pairs of hex digits into bytes. The `i + 1` bound also copes with an empty string, and
// leaves out a last digit without a partner.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Thumbnails of a test go to its own folder.
class ThumbnailTest : public testing::Test {
 protected:
  void SetUp() override {
    util_test::app();
    const std::string folder = dir_.path() / "thumbs";
    fs::create_directories(folder);
    // The provider is global and outlives this function, so it holds its own copy of the folder;
    // TearDown must clear it, or later tests would use a deleted folder.
    set_thumbnail_folder_provider([folder] { return folder; });
  }
  void TearDown() override { set_thumbnail_folder_provider({}); }
  fs::path thumbs() const { return dir_.path() / "thumbs"; }

  TempDir dir_{"thumb"};
};

// A small red JPEG without an EXIF block, the base for the spliced files and the case where
// nothing is to be found.
QByteArray plain_jpeg(int w = 8, int h = 8) {
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(Qt::red);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG");
  return bytes;
}

// A JPEG with `segment_payload` spliced in as an APP1 segment after SOI.
std::string jpeg_with_app1(const std::string& segment_payload) {
  const QByteArray base = plain_jpeg();
  std::string jpeg(base.constData(), static_cast<size_t>(base.size()));
  std::string seg("\xff\xe1", 2);
  // A JPEG segment length counts its own two bytes and is stored high byte first: a payload of 300
  // bytes gives 302, written 01 2e.
  const size_t len = segment_payload.size() + 2;
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xff);
  seg += segment_payload;
  // Position 2 is just behind the two-byte SOI marker.
  jpeg.insert(2, seg);
  return jpeg;
}

}  // namespace

TEST(ExifBlock, GoldenBytes) {
  const std::string json = R"({"a": 1})";
  // Offsets count from the "MM" mark, not from "Exif". A directory with one entry takes 2 + 12 + 4
  // = 18 bytes, so the second one starts at 8 + 18 = 26 and the text at 26 + 18 = 44.
  const std::string want = hex_bytes(
      "457869660000"              // "Exif" 0 0
      "4d4d002a00000008"          // MM, 42, IFD0 at 8
      "0001" "8769" "0004" "00000001" "0000001a" "00000000"  // IFD0: Exif pointer -> 26; no next
      "0001" "9286" "0007" "00000008" "0000002c" "00000000"  // Exif IFD: UserComment, 8 bytes at 44
      "7b2261223a20317d");        // the JSON itself, no character-code prefix
  EXPECT_EQ(exif_block_for_comment(json), want);
  EXPECT_EQ(user_comment_from_exif(want), json);
  // Short values live in the entry itself.
  EXPECT_EQ(user_comment_from_exif(exif_block_for_comment("{}")), "{}");
}

TEST(ExifBlock, ReadsLittleEndianBlocks) {
  // The same layout with "II" and every number's bytes reversed. The five bytes of text are
  // unfinished JSON, which shows that this layer hands back the text without parsing it.
  const std::string le = hex_bytes(
      "457869660000"
      "49492a0008000000"
      "0100" "6987" "0400" "01000000" "1a000000" "00000000"
      "0100" "8692" "0700" "05000000" "2c000000" "00000000"
      "7b2278223a");
  EXPECT_EQ(user_comment_from_exif(le), std::string(R"({"x":)"));
}

TEST(ExifBlock, DamagedBlocksGiveNothing) {
  const std::string good = exif_block_for_comment(R"({"update_time": "2023-01-01 00:00:00"})");
  // Every truncation and every single-byte change of the structure must be safe.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(user_comment_from_exif(good.substr(0, n)), std::nullopt) << n;
  // A fixed seed makes each run try the same damage.
  std::mt19937 rng(11);
  // Starts at the byte-order mark behind "Exif" and runs into the offset field of the comment
  // entry.
  for (size_t i = 6; i < 44; ++i)
    for (int k = 0; k < 8; ++k) {
      std::string bad = good;
      bad[i] = static_cast<char>(rng());
      const auto r = user_comment_from_exif(bad);  // must not crash or read outside
      // A changed byte may still leave a readable block, so a result is allowed as long as it is
      // no longer than the input.
      if (r) {
        EXPECT_LE(r->size(), bad.size());
      }
    }
  // Offsets and counts that point outside the block.
  std::string far = good;
  // 6 for "Exif" and two zeros, 26 to the second directory, 2 for its entry count, 8 for tag, type
  // and count: the top byte of the comment's offset.
  far[6 + 26 + 2 + 8 + 0] = '\x7f';  // comment offset high byte
  EXPECT_EQ(user_comment_from_exif(far), std::nullopt);
  std::string huge_count = good;
  // Four bytes earlier lies the entry's count, which now claims more than four thousand million
  // bytes.
  huge_count[6 + 26 + 2 + 4] = '\xff';
  EXPECT_EQ(user_comment_from_exif(huge_count), std::nullopt);
  std::string many_entries = good;
  // The high byte of the first directory's entry count: 1 becomes 0xff01, or 65281 entries in a
  // block of some dozens of bytes.
  many_entries[6 + 8] = '\xff';
  EXPECT_EQ(user_comment_from_exif(many_entries), std::nullopt);
  EXPECT_EQ(user_comment_from_exif("Exif\0\0MM"), std::nullopt);
  EXPECT_EQ(user_comment_from_exif("nothing"), std::nullopt);
}

TEST(JpegSegments, FindsTheExifSegmentAndRejectsDamage) {
  const std::string block = exif_block_for_comment("{}");
  const std::string jpeg = jpeg_with_app1(block);
  // The segment's payload comes back whole, with its "Exif" prefix, as user_comment_from_exif
  // expects it.
  EXPECT_EQ(exif_block_from_jpeg(jpeg), block);
  const QByteArray plain = plain_jpeg();
  EXPECT_EQ(exif_block_from_jpeg(std::string(plain.constData(), static_cast<size_t>(plain.size()))), std::nullopt);
  for (size_t n = 0; n < 40; ++n) EXPECT_EQ(exif_block_from_jpeg(jpeg.substr(0, n)), std::nullopt) << n;
  std::string long_len = jpeg;
  // Bytes 0 to 3 are SOI and the APP1 marker, so 4 is the high byte of the length.
  long_len[4] = '\xff';  // the APP1 length runs past the end
  EXPECT_EQ(exif_block_from_jpeg(long_len), std::nullopt);
  EXPECT_EQ(exif_block_from_jpeg("\x89PNG\r\n\x1a\n"), std::nullopt);
}

// The name is the MD5 of the path's bytes, with no normalising: another slash or another case
// gives another thumbnail. Callers must therefore use the same spelling when saving, looking up
// and deleting.
TEST_F(ThumbnailTest, NamingHashesThePathTextAsGiven) {
  EXPECT_EQ(thumbnail_file_name("D:/pics/a.jpg"), generate_md5("D:/pics/a.jpg") + ".jpg");
  EXPECT_NE(thumbnail_file_name("D:/pics/a.jpg"), thumbnail_file_name("D:\\pics\\a.jpg"));
  EXPECT_NE(thumbnail_file_name("D:/pics/a.jpg"), thumbnail_file_name("D:/PICS/a.jpg"));
  // "图" as its three UTF-8 bytes.
  EXPECT_EQ(thumbnail_file_name("\xE5\x9B\xBE"), md5_hex("\xE5\x9B\xBE", 3) + ".jpg");
  EXPECT_EQ(get_thumbnail_path("x.png"), thumbs() / (generate_md5("x.png") + ".jpg"));
  // The folder is asked for on every call.
  set_thumbnail_folder_provider([] { return std::string("/elsewhere"); });
  EXPECT_EQ(get_thumbnail_path("x.png"), fs::path("/elsewhere") / (generate_md5("x.png") + ".jpg"));
  // With no provider set, the folder falls back to the one in Settings.
  set_thumbnail_folder_provider({});
  EXPECT_EQ(get_thumbnail_path("x.png"), fs::path(Settings::thumbnail_folder) / (generate_md5("x.png") + ".jpg"));
}

TEST_F(ThumbnailTest, RecordOfAStoredPicture) {
  const fs::path pic = dir_ / "\xE7\x8C\xAB.png";  // 猫.png
  // 1536 bytes are 1.5 times 1024, hence "1.5K" in the record.
  util_test::write_file(pic, std::string(1536, 'p'));
  // The quarter second must not show in update_time, which has whole seconds.
  timeval tv[2] = {{1700000000, 250000}, {1700000000, 250000}};
  ASSERT_EQ(::utimes(pic.c_str(), tv), 0);
  const ordered_json info = make_thumbnail_info(640, 480, pic.string(), std::nullopt, "1,2,3,4,0.9,0;");
  const std::string want = "{\"update_time\": \"" + local_time_text(1700000000) +
                           "\", \"image_info\": null, \"file_size\": \"1.5K\", \"resolution\": \"640x480\", "
                           "\"file_name\": \"\\u732b.png\", \"coord\": \"1,2,3,4,0.9,0;\"}";
  EXPECT_EQ(json_dumps(info), want);
  // The EXIF form is the same record as JSON text, wrapped in a block.
  EXPECT_EQ(make_exif_dict(640, 480, pic.string(), std::nullopt, "1,2,3,4,0.9,0;"), exif_block_for_comment(want));
}

// A picture that cannot be looked up still gets a full record, with an empty time and "0B". Its
// name is what follows the last separator, here a backslash.
TEST_F(ThumbnailTest, RecordOfAFailedOrVanishedPicture) {
  testing::internal::CaptureStdout();
  const ordered_json info =
      make_thumbnail_info(200, 200, "C:\\gone\\\xE5\x9D\x8F.jpg", std::string("无法读取: 文件损坏"), std::nullopt);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(info["update_time"], "");
  EXPECT_EQ(info["image_info"], "无法读取: 文件损坏");
  EXPECT_EQ(info["file_size"], "0B");
  EXPECT_EQ(info["resolution"], "200x200");
  EXPECT_EQ(info["file_name"], "\xE5\x9D\x8F.jpg");
  EXPECT_TRUE(info["coord"].is_null());
}

TEST_F(ThumbnailTest, WriteAndReadBack) {
  const fs::path pic = dir_ / "photo \xE5\x9B\xBE.jpg";
  // The file need not decode, since the pixels come from the QImage; it only supplies the name,
  // size and time for the record.
  util_test::write_file(pic, "not really a picture");
  QImage picture(640, 320, QImage::Format_RGB888);
  picture.fill(QColor(30, 120, 200));
  std::string error;
  ASSERT_TRUE(save_thumbnail(picture, pic.string(), std::nullopt, "1,2,3,4,0.5,0;", &error)) << error;
  const fs::path thumb = get_thumbnail_path(pic.string());
  ASSERT_TRUE(fs::exists(thumb));
  const QImage back(QString::fromStdString(thumb.string()));
  // The longer side shrinks to 200, so 640x320 is scaled by 0.3125 to 200x100.
  EXPECT_EQ(back.size(), QSize(200, 100));
  const ordered_json info = get_exif_data(thumb);
  // The record keeps the size of the original picture, not of the thumbnail.
  EXPECT_EQ(info, make_thumbnail_info(640, 320, pic.string(), std::nullopt, "1,2,3,4,0.5,0;"));
  EXPECT_EQ(info["file_name"], "photo \xE5\x9B\xBE.jpg");
  // Nothing but the thumbnail is left in the folder, no temporary in its temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(thumbs()), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_empty(thumbnail_temporary_folder(thumbs())));

  // A failed picture gets the white placeholder and its error.
  testing::internal::CaptureStdout();
  // A null image stands for a picture that failed to load; the source path need not exist.
  ASSERT_TRUE(save_thumbnail(QImage(), "/nowhere/bad.psd", std::string("异常"), std::nullopt, &error)) << error;
  testing::internal::GetCapturedStdout();
  const fs::path failed = get_thumbnail_path("/nowhere/bad.psd");
  const QImage placeholder(QString::fromStdString(failed.string()));
  EXPECT_EQ(placeholder.size(), QSize(200, 200));
  // Allows for small shifts from JPEG compression instead of asking for pure white.
  EXPECT_GT(qGray(placeholder.pixel(100, 100)), 245);
  const ordered_json f = get_exif_data(failed);
  EXPECT_EQ(f["resolution"], "200x200");
  EXPECT_EQ(f["image_info"], "异常");
  EXPECT_TRUE(f["coord"].is_null());
}

TEST_F(ThumbnailTest, SmallPicturesAreNotEnlarged) {
  EXPECT_EQ(thumbnail_picture(QImage(120, 80, QImage::Format_RGB888)).size(), QSize(120, 80));
  // The height is the longer side: 300 * 200 / 900 is 66.7, rounded to 67.
  EXPECT_EQ(thumbnail_picture(QImage(300, 900, QImage::Format_RGB888)).size(), QSize(67, 200));
  EXPECT_EQ(thumbnail_placeholder().size(), QSize(200, 200));
}

TEST_F(ThumbnailTest, GetExifDataGivesAnEmptyMapForAnythingElse) {
  const std::string valid = R"({"update_time": "", "image_info": null})";
  const QByteArray plain = plain_jpeg();
  std::string cut = jpeg_with_app1(exif_block_for_comment(valid));
  cut.resize(30);
  // Each file fails at a different layer: no block, text in front of the JSON, unfinished JSON,
  // invalid UTF-8, JSON that is not an object, or no whole JPEG. The bytes c0 af are a two-byte
  // spelling of "/", which UTF-8 forbids. The length 8 is given because the prefix holds zero
  // bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"no exif", std::string(plain.constData(), static_cast<size_t>(plain.size()))},
      {"prefixed comment", jpeg_with_app1(exif_block_for_comment(std::string("ASCII\0\0\0", 8) + valid))},
      {"cut json", jpeg_with_app1(exif_block_for_comment(valid.substr(0, valid.size() - 3)))},
      {"not utf-8", jpeg_with_app1(exif_block_for_comment("{\"a\": \"\xff\xfe\"}"))},
      {"overlong utf-8", jpeg_with_app1(exif_block_for_comment("{\"a\": \"\xc0\xaf\"}"))},
      {"json array", jpeg_with_app1(exif_block_for_comment("[1, 2]"))},
      {"cut file", cut},
      {"text file", "hello"},
      {"empty file", ""},
  };
  for (const auto& [name, bytes] : cases) {
    const fs::path p = dir_ / "case.jpg";
    util_test::write_file(p, bytes);
    // Callers get an empty object rather than an error, so they can look up members without
    // checking for failure first.
    EXPECT_EQ(get_exif_data(p), ordered_json::object()) << name;
  }
  EXPECT_EQ(get_exif_data(dir_ / "missing.jpg"), ordered_json::object());
  EXPECT_EQ(get_exif_data(dir_.path()), ordered_json::object());
  // The valid one does read.
  const fs::path ok = dir_ / "ok.jpg";
  util_test::write_file(ok, jpeg_with_app1(exif_block_for_comment(valid)));
  EXPECT_EQ(get_exif_data(ok), *json_loads(valid));
}

TEST_F(ThumbnailTest, CraftedFilesNeverCrashTheReader) {
  const std::string good = jpeg_with_app1(exif_block_for_comment(R"({"update_time": "x", "image_info": null})"));
  std::mt19937 rng(5);
  const fs::path p = dir_ / "fuzz.jpg";
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Changes stay within the first 80 bytes, where the markers, lengths and directories lie.
    for (int k = 0; k < flips; ++k) bad[rng() % 80] = static_cast<char>(rng());
    // Every third round is also cut to a random length, possibly to nothing.
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    util_test::write_file(p, bad);
    const ordered_json r = get_exif_data(p);
    // Some changes leave the record readable, so only the type of the result is certain.
    EXPECT_TRUE(r.is_object());
  }
}

TEST_F(ThumbnailTest, DeleteThumbnails) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(del_thumbnail_path({}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "del_thumbnail_path []\n");

  const std::vector<std::string> pics = {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"};
  // The second picture gets no thumbnail, and the deletion must still succeed: a missing file is
  // no failure.
  util_test::write_file(get_thumbnail_path(pics[0]), "a");
  util_test::write_file(get_thumbnail_path(pics[2]), "c");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(del_thumbnail_path(pics));
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line, "del_thumbnail_path [\"/p/a.jpg\", \"/p/b.jpg\", \"/p/c.jpg\"]\n");
  for (const auto& p : pics) EXPECT_FALSE(fs::exists(get_thumbnail_path(p)));

  // One that cannot be deleted stops the walk: earlier ones are gone, later ones stay.
  util_test::write_file(get_thumbnail_path(pics[0]), "a");
  // A folder with a file in it takes the thumbnail's place, so removing it as a single file fails.
  fs::create_directory(get_thumbnail_path(pics[1]));
  util_test::write_file(get_thumbnail_path(pics[1]) / "inside", "x");
  util_test::write_file(get_thumbnail_path(pics[2]), "c");
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(del_thumbnail_path(pics, &error));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(get_thumbnail_path(pics[0])));
  EXPECT_TRUE(fs::exists(get_thumbnail_path(pics[2])));
}
