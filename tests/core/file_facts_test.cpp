/*
 * Checks the text shown for a file: its size, modification time, MD5 digest and shortened name.
 * The size, time and digest tests create real files in a temporary folder, and set_local_mtime
 * gives them a known local time first; the name and width tests run on plain strings from tables.
 * Functions that can fail are also called with a missing path, where an empty or default result is
 * expected instead of an exception. The width rules tested last explain where the name table cuts.
 */
#include "core/file_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <random>

#include "core/utils.h"
#include "util_test_support.h"

using namespace pixorant;
using util_test::TempDir;

namespace {

// Sets a file's modification time to a local time with a fraction of a second.
void set_local_mtime(const std::filesystem::path& p, int year, int mon, int day, int h, int m, int s, long usec) {
  // The tm structure counts years from 1900 and months from 0, so March 2023 is stored as 123 and
  // 2.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // could shift the time by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timeval tv[2] = {{t, usec}, {t, usec}};
  // A failed ASSERT leaves only this helper, so the calling test still goes on to its own checks.
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

}  // namespace

TEST(Byte2k, KnownTexts) {
  // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it stays in K and
  // rounds up to 1024.0K. Exact halves go to the even digit: 1152 / 1024 = 1.125 gives 1.12 and
  // 1664 / 1024 = 1.625 gives 1.62. At least one decimal stays, and a negative number is shown in
  // bytes.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0B"},          {1023, "1023B"},         {1024, "1.0K"},          {1100, "1.07K"},
      {1152, "1.12K"},    {1536, "1.5K"},          {2048, "2.0K"},          {1048575, "1024.0K"},
      {1048576, "1.0M"},  {123456789, "117.74M"},  {1073741823, "1024.0M"}, {1073741824, "1.0G"},
      {5368709120, "5.0G"}, {-5, "-5B"},           {1664, "1.62K"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(byte2k(n), text) << n;
}

TEST(GetFileSize, MissingAndSizedFiles) {
  TempDir dir;
  EXPECT_EQ(get_file_size((dir / "missing.jpg").string()), "0B");
  const std::pair<size_t, const char*> cases[] = {{0, "0B"}, {1536, "1.5K"}, {1048575, "1024.0K"}};
  for (const auto& [n, text] : cases) {
    const auto p = dir / ("f" + std::to_string(n));
    util_test::write_file(p, std::string(n, 'x'));
    EXPECT_EQ(get_file_size(p.string()), text);
  }
}

TEST(GetUpdateTime, DropsTheFractionAndServesFolders) {
  TempDir dir;
  const auto file = dir / "a.jpg";
  util_test::write_file(file, "x");
  // 900000 microseconds would round up to second 08, so the expected 07 proves that the fraction
  // is cut off.
  set_local_mtime(file, 2023, 3, 4, 9, 5, 7, 900000);
  EXPECT_EQ(get_update_time(file.string()), "2023-03-04 09:05:07");

  const auto sub = dir / "sub";
  std::filesystem::create_directory(sub);
  set_local_mtime(sub, 2021, 12, 31, 23, 59, 59, 0);
  EXPECT_EQ(get_update_time(sub.string()), "2021-12-31 23:59:59");

  // A link reports its target's time.
  const auto link = dir / "link.jpg";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(get_update_time(link.string()), "2023-03-04 09:05:07");
}

TEST(GetUpdateTime, MissingPathGivesEmptyTextAndOneLine) {
  TempDir dir;
  testing::internal::CaptureStdout();
  const std::string t = get_update_time((dir / "gone.png").string());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t, "");
  // The path must be reported on exactly one line, since callers get only an empty text back.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("gone.png"), std::string::npos);
  testing::internal::CaptureStdout();
  // Output for the empty path is captured just to keep it off the console; it isn't judged.
  EXPECT_EQ(get_update_time(""), "");
  testing::internal::GetCapturedStdout();
}

TEST(Md5ForFile, EmptyMultiBlockAndMissing) {
  TempDir dir;
  const auto empty = dir / "empty";
  util_test::write_file(empty, "");
  EXPECT_EQ(md5_for_file(empty.string()), "d41d8cd98f00b204e9800998ecf8427e");

  // A fixed seed gives the same bytes on each run. The 3017 bytes make three full blocks of 1000
  // and a rest of 17, while the two largest block sizes take the file in a single read.
  std::mt19937 rng(7);
  std::string big(3 * 1000 + 17, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  const auto file = dir / "big";
  util_test::write_file(file, big);
  const std::string whole = md5_hex(big.data(), big.size());
  for (size_t block : {size_t(1), size_t(1000), size_t(4096), size_t(1048576)})
    EXPECT_EQ(md5_for_file(file.string(), block), whole) << block;

  std::string error;
  EXPECT_EQ(md5_for_file((dir / "missing.zip").string(), 1048576, &error), std::nullopt);
  EXPECT_NE(error.find("missing.zip"), std::string::npos);
  // A folder opens but cannot be read.
  EXPECT_EQ(md5_for_file(dir.path().string()), std::nullopt);
}

TEST(GetFileName, Table) {
  struct Case {
    std::string arg;
    int max_length;
    std::string want;
  };
  // Each ideograph is three bytes long but counts as width 1, so a cut that counted bytes would
  // stop far too early or split a character.
  std::string twenty_ideographs, fourteen_ideographs;
  for (int i = 0; i < 20; ++i) {
    twenty_ideographs += "\xE5\x9B\xBE";  // 图
    if (i < 14) fourteen_ideographs += "\xE5\x9B\xBE";
  }
  std::string eight_emoji, seven_emoji;
  for (int i = 0; i < 8; ++i) {
    eight_emoji += "\xF0\x9F\x98\x80";
    if (i < 7) seven_emoji += "\xF0\x9F\x98\x80";
  }
  // The kept text must stay narrower than max_length, and the two dots come on top. Fifteen
  // letters with limit 15 are cut to fourteen, and an emoji counts 2, so seven of them (14) fit
  // and the eighth (16) doesn't. In "a&b" with limit 4, a and & make 3 and b would reach 4, which
  // gives "a&..". Both kinds of slash separate folders, and a trailing one is ignored.
  const Case cases[] = {
      {"D:\\pics\\abcdefghijklmn.jpg", 15, "abcdefghijklmn"},
      {"abcdefghijklmno.png", 15, "abcdefghijklmn.."},
      {"abcdefghijklmno.png", 20, "abcdefghijklmno"},
      {"archive.tar.gz", 15, "archive.tar"},
      {".hidden", 15, ".hidden"},
      {"name.", 15, "name."},
      {"D:/pics/Trip.2023", 15, "Trip"},
      {"/home/u/pics/Trip.2023/", 15, "Trip"},
      {"IMG_20230101_123456.jpg", 15, "IMG_20230101_1.."},
      {"a b c d e f g h.jpg", 15, "a b c d e.."},
      {twenty_ideographs + ".jpg", 15, fourteen_ideographs + ".."},
      {eight_emoji + ".png", 15, seven_emoji + ".."},
      {"x.png", 1, ".."},
      {"", 15, ""},
      {"D:", 15, ""},
      {"D:\\", 15, ""},
      {"(a)[b]@^$#-_.png", 15, "(a)[b]@^$#-_"},
      {"\xE2\x91\xA0\xE2\x85\xA0\xC2\xB2\xC2\xBD.png", 5, "\xE2\x91\xA0\xE2\x85\xA0\xC2\xB2\xC2\xBD"},  // ①Ⅰ²½
      {"a&b.png", 4, "a&.."},
  };
  for (const auto& c : cases) EXPECT_EQ(get_file_name(c.arg, c.max_length), c.want) << c.arg;
}

// A dot at the start or the end of the name begins no extension, so .png and a. stay whole.
TEST(DisplayStem, DropsOnlyARealLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/g/a.b.jpg", "a.b"},
      {"/g/.png", ".png"},
      {"/g/a.", "a."},
      {"/g/plain", "plain"},
      {"D:\\pics\\IMG_20230101_123456789.JPG", "IMG_20230101_123456789"},  // never shortened
      {"/home/u/Trip.2023/", "Trip"},
      {"/g/..", ".."},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(display_stem(path), want) << path;
}

// These widths aren't terminal columns: ideographs, kana and Hangul count 1 like letters, while a
// space, a full stop or an emoji counts 2.
TEST(DisplayWidth, LettersNumeralsAndOthers) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u732B', U'\u3042', U'\uAC00', U'\u2460', U'\u00BD', U'_', U'#'})
    EXPECT_EQ(display_width(c), 1) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'.', U',', U'&', U'+', U'=', U'\'', U'\uFF0C', U'\U0001F600', U'~'})
    EXPECT_EQ(display_width(c), 2) << static_cast<unsigned>(c);
}
