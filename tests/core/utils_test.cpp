/*
 * Pins down the free helpers of the utilities: the timing line on standard output, the wrapper
 * that logs a failure and then swallows or rethrows it, MD5 of text and pixels, and the folder
 * comparisons. What a helper prints is captured around the call. The tests that need real files
 * work in a temporary folder named after the process id and remove it as their last step.
 */
#include "core/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "core/logger.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {
struct Widget {
  int init_db(int x) { return x * 2; }
};
}  // namespace

TEST(TimeFunction, PrintsOneLineAndPassesResults) {
  testing::internal::CaptureStdout();
  Widget w;
  // The wrapper takes the call's own arguments and hands its result on: 21 goes in, the lambda
  // doubles it and 42 comes back.
  auto timed = time_function("init_db", [&](int x) { return w.init_db(x); });
  const int r = timed(21);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 42);
  // regex_match has to cover the whole output, so a second line or stray text fails as well.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(The function 'init_db' took \d+\.\d{4} seconds to run\.\n)")))
      << out;
}

TEST(TimeFunction, FastCallShowsZeroAndThrowingCallPrintsNothing) {
  testing::internal::CaptureStdout();
  timed_call("noop", [] {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "The function 'noop' took 0.0000 seconds to run.\n");
  // Reading the captured text ends that capture, so the throwing call needs a new one.
  testing::internal::CaptureStdout();
  EXPECT_THROW(timed_call("boom", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(HandleErrors, LogsAndSwallowsOrRethrows) {
  const auto dir = fs::temp_directory_path() / ("pixorant-he-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto file = dir / "mylog.log";
  Logger lg(file.string(), false, true);
  auto failing = [](int) -> int { throw std::runtime_error("disk gone"); };
  auto swallow = handle_errors{}("load_page", failing);
  EXPECT_EQ(swallow(1), std::nullopt);
  // An empty text falls back on the function's name, so this failure is logged as count_files.
  auto named = handle_errors{"", false}("count_files", failing);
  EXPECT_EQ(named(1), std::nullopt);
  // A text that is not empty replaces the name in the log line, and true lets the exception go on
  // to the caller once it is logged.
  auto custom = handle_errors{"读取失败", true}("ignored_name", failing);
  EXPECT_THROW(custom(1), std::runtime_error);
  auto ok = handle_errors{}("fine", [](int x) { return x + 1; });
  EXPECT_EQ(ok(1), 2);
  // A function without a result still gives something to test: false after a failure.
  auto void_fail = handle_errors{}("void_op", [] { throw std::logic_error(""); });
  EXPECT_FALSE(void_fail());
  // Lines may still sit in the logger's buffer; without the flush the file could be read too
  // early.
  lg.get_logger().flush();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Five wrapped calls ran and four failed. The rethrown failure has its line too, and the
  // successful one adds none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("| ERROR | Error in load_page: disk gone"));
  EXPECT_TRUE(lines[1].ends_with("| ERROR | Error in count_files: disk gone"));
  EXPECT_TRUE(lines[2].ends_with("| ERROR | Error in 读取失败: disk gone"));
  EXPECT_TRUE(lines[3].ends_with("| ERROR | Error in void_op: "));
  Logger(file.string(), false, false);
  fs::remove_all(dir);
}

TEST(Md5, TextsAndPixels) {
  EXPECT_EQ(generate_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(generate_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(generate_md5("/a/B.jpg"), generate_md5("/a/b.jpg"));  // nothing is normalised
  cv::Mat a(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat big(6, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  // Each row of the view uses 15 bytes, but the rows lie 30 bytes apart in big. Hashing one
  // straight run of memory would take in pixels outside the view.
  cv::Mat roi = big(cv::Rect(2, 1, 5, 3));  // not continuous: rows are packed first
  EXPECT_EQ(get_md5_value(a), get_md5_value(roi));
  std::vector<unsigned char> raw(3 * 5 * 3);
  // Gives 1, 2, 3, 1, 2, 3 and so on for 45 bytes, the pixels of a in memory order. Equal digests
  // show that only the pixel bytes count, not the size or type of the image.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(1 + i % 3);
  EXPECT_EQ(get_md5_value(a), md5_hex(raw.data(), raw.size()));
}

TEST(IsSubpath, WindowsAndNativeRules) {
  struct Case {
    const char* given;
    const char* parent;
    PathRules rules;
    bool want;
  };
  // Whole path components are compared, so D:\Pic is no parent of D:\Pictures although the text
  // begins alike. A folder counts as its own subpath, and a relative path does not match an
  // absolute parent. The Windows rules ignore case and take either slash.
  const Case cases[] = {
      {"D:\\Pictures\\a", "d:\\pictures", PathRules::Windows, true},
      {"D:\\Pictures\\a", "D:\\Pic", PathRules::Windows, false},
      {"D:\\Pictures", "D:\\Pictures", PathRules::Windows, true},
      {"D:\\Pictures", "D:\\Pictures\\a", PathRules::Windows, false},
      {"D:/Pictures/a", "D:\\Pictures", PathRules::Windows, true},
      {"E:\\Pictures\\a", "D:\\Pictures", PathRules::Windows, false},
      {"Pictures\\a", "D:\\Pictures", PathRules::Windows, false},
      {"/home/u/Pictures/a", "/home/u/Pictures", PathRules::Native, true},
      {"/home/u/Pictures", "/home/u/Pic", PathRules::Native, false},
      {"/home/u/pictures/a", "/home/u/Pictures", PathRules::Native, false},  // case counts here
      {"home/u", "/home", PathRules::Native, false},
      {"/", "/", PathRules::Native, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_subpath(c.given, c.parent, c.rules), c.want) << c.given << " " << c.parent;
}

TEST(IsPathOrSubpathInList, ResolvesBeforeComparing) {
  const auto dir = fs::temp_directory_path() / ("pixorant-sub-" + std::to_string(getpid()));
  fs::create_directories(dir / "Pictures" / "a");
  fs::create_directory_symlink(dir / "Pictures", dir / "link");
  EXPECT_FALSE(is_path_or_subpath_in_list(dir / "Pictures", {}));
  EXPECT_TRUE(is_path_or_subpath_in_list(dir / "Pictures" / "a", {dir / "Other", dir / "Pictures"}));
  EXPECT_TRUE(is_path_or_subpath_in_list(dir / "link" / "a", {dir / "Pictures"}));
  // The last component does not exist, so resolving has to cope with a missing tail as well as
  // with the step up and down again.
  EXPECT_TRUE(is_path_or_subpath_in_list(dir / "Pictures" / "a" / ".." / "a" / "new", {dir / "Pictures"}));
  EXPECT_FALSE(is_path_or_subpath_in_list(dir / "Pictures", {dir / "Pictures" / "a"}));
  EXPECT_FALSE(is_path_or_subpath_in_list(dir / "Pic", {dir / "Pictures"}));
  fs::remove_all(dir);
}
