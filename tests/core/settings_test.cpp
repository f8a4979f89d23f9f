/*
 * Tests the program-wide settings: fixed values, the image filter, the subject categories and the
 * keys kept in a file. The key tests point the class at a file in a temporary folder with
 * set_key_file, then read keys through the shared instance, which creates the missing ones. Since
 * that path is shared by the whole process, it has to be set before the first key is read. The
 * last test forks, so that several processes meet over one new file.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace pixorant;
namespace fs = std::filesystem;

namespace {
// The process id keeps parallel runs apart, and clearing first removes what an earlier run with
// the same id left behind.
fs::path fresh_dir(const char* name) {
  auto d = fs::temp_directory_path() / (std::string("pixorant-settings-") + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
}  // namespace

TEST(Settings, OneInstance) { EXPECT_EQ(&Settings::instance(), &Settings::instance()); }

TEST(Settings, FixedValues) {
  const auto& s = Settings::instance();
  EXPECT_EQ(s.SOFT_VERSION(), "2.2.18");
  EXPECT_EQ(s.PLATFORM(), "image_search");
  EXPECT_EQ(s.EMB_SIZE(), 512);
  EXPECT_EQ(Settings::PAGE_SIZE, 300);
  EXPECT_EQ(s.Feature_Model(), "libopenblas64__vzali20.3.21-gcc_10_3_0.dll");
  EXPECT_EQ(s.FACE_REC_MODEL(), "qt6tifwidgetsr3.dll");
  EXPECT_EQ(Settings::all_data_folder, "D:\\Pixorant");
  EXPECT_EQ(Settings::temp_folder, "D:\\Pixorant\\temp_folder");
  EXPECT_TRUE(Settings::check_version_url.starts_with("https://"));
  EXPECT_TRUE(Settings::check_version_url.ends_with("/update"));
  EXPECT_TRUE(Settings::MENU_SELECTED_STYLESHEET.starts_with("\n    border-left: 22px"));
  EXPECT_TRUE(Settings::MENU_SELECTED_STYLESHEET.ends_with("rgb(40, 44, 52);\n    "));
}

// The filter is one string of patterns split by white space: 61 in lower case, then the same
// number in upper case, so index 61 is the upper-case twin of index 0.
TEST(Settings, ImageFilter) {
  const std::string& f = Settings::ALLOWED_IMAGE_FORMATS;
  EXPECT_EQ(f.size(), 753u);
  std::istringstream in(f);
  std::vector<std::string> pats;
  for (std::string p; in >> p;) pats.push_back(p);
  ASSERT_EQ(pats.size(), 122u);
  EXPECT_EQ(pats[0], "*.blp");
  EXPECT_EQ(pats[61], "*.BLP");
  EXPECT_EQ(pats[121], "*.PCX");
  EXPECT_EQ(std::set<std::string_view>(Settings::ALLOWED_IMAGE_FORMATS_END_WITH.begin(),
                                       Settings::ALLOWED_IMAGE_FORMATS_END_WITH.end())
                .size(),
            61u);
  EXPECT_TRUE(Settings::is_allowed_image("a/b/Photo.JPG"));
  EXPECT_TRUE(Settings::is_allowed_image("x.im24"));
  EXPECT_FALSE(Settings::is_allowed_image("notes.txt"));
  // A bare "jpg" has no dot, so it is a file name without an extension.
  EXPECT_FALSE(Settings::is_allowed_image("jpg"));
}

// The lookup returns an optional inside an optional. An empty outer one means the name is unknown;
// an empty inner one means the category exists but has no code. Hence the double dereference for
// "298".
TEST(Settings, SubjectCategories) {
  EXPECT_EQ(Settings::MAIN_BODY_DICT.size(), 20u);
  auto none = Settings::main_body_code("无主体(整体识别)");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(Settings::main_body_code("没有这个").has_value());
  EXPECT_EQ(**Settings::main_body_code("人脸"), "298");
  EXPECT_EQ(**Settings::main_body_code("所有主体(行业)"), "-2");
}

TEST(Settings, KeysAreMadeOnceAndShared) {
  const auto dir = fresh_dir("keys");
  Settings::set_key_file(dir / "keys.ini");
  const auto& s = Settings::instance();
  const std::string model = s.MODEL_KEY(), det = s.MODEL_DET(), face = s.FACE_DET_KEY(), sql = s.SQL_KEY();
  EXPECT_EQ(model, s.ZHUBAO_KEY());
  EXPECT_EQ(face, s.FACE_REC_KEY());
  EXPECT_NE(det, model);
  EXPECT_NE(det, face);
  // 32 bytes in base64 take 44 characters with one "=" at the end; the next checks rule out "+"
  // and "/", as the URL-safe alphabet does.
  EXPECT_EQ(model.size(), 44u);
  EXPECT_EQ(model.back(), '=');
  EXPECT_EQ(model.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(sql.size(), 14u);
  EXPECT_EQ(sql.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "keys.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later reader of the same file sees the same keys.
  Settings::set_key_file(dir / "keys.ini");
  EXPECT_EQ(s.SQL_KEY(), sql);
  EXPECT_EQ(s.MODEL_KEY(), model);
  // A key missing from the file is added; the others stay.
  {
    // Opening the stream truncates the file, so only SQL_KEY remains and the model key has to be
    // made anew.
    std::ofstream out(dir / "keys.ini");
    out << "SQL_KEY=abcdefghij0123\n";
  }
  Settings::set_key_file(dir / "keys.ini");
  EXPECT_EQ(s.SQL_KEY(), "abcdefghij0123");
  EXPECT_EQ(s.MODEL_KEY().size(), 44u);
  // Moves the shared setting off the temporary folder before that folder is deleted.
  Settings::set_key_file("keys.ini");
  fs::remove_all(dir);
}

TEST(Settings, TwoProcessesAgreeOnNewKeys) {
  const auto dir = fresh_dir("race");
  const auto file = dir / "keys.ini";
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      Settings::set_key_file(file);
      std::ofstream(dir / ("out" + std::to_string(k))) << Settings::instance().SQL_KEY();
      // Leaves without running the exit handlers copied from the parent. The temporary stream
      // above is already closed, so its text is on disk.
      _exit(0);
    }
    kids.push_back(pid);
  }
  // The output files are complete only once all four children have ended.
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  std::set<std::string> seen;
  for (int k = 0; k < 4; ++k) {
    std::ifstream in(dir / ("out" + std::to_string(k)));
    std::string s;
    in >> s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1u);
  fs::remove_all(dir);
}
