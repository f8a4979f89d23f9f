// Copies that never replace: free names, kept times and permission bits, refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/export_copy.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, with no line-end or text conversion. A file that can't be opened gives an empty
// string, so comparing with non-empty text also proves that the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own folder with an empty src and out. The process id and the test name are
// part of the folder's name, so parallel runs don't meet, and SetUp clears leftovers before it
// creates anything.
class ExportCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("export_copy_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const fs::path& rel, const std::string& bytes) {
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
    return dir_ / rel;
  }
  // Counts hidden entries too, so a forgotten temporary file raises the number.
  std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(ExportCopyTest, CopyKeepsBytesTimesAndPermissionBits) {
  const fs::path src = write("src/a.jpg", "picture bytes");
  ::chmod(src.c_str(), 0640);
  // A month back, so that a copy merely stamped with the time of its creation can't pass.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(src, when);
  const CopyOutcome r = copy_without_replacing(src, dir_ / "out");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.target, dir_ / "out" / "a.jpg");
  EXPECT_EQ(read_all(r.target), "picture bytes");
  EXPECT_EQ(fs::last_write_time(r.target), when);
  // The mask keeps the permission and special bits and drops everything else, so a stray setuid
  // bit would fail as well.
  EXPECT_EQ(fs::status(r.target).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(entries(dir_ / "out"), 1u) << "no temporary file is left behind";
}

TEST_F(ExportCopyTest, TakenNamesGetTheFirstFreeNumber) {
  write("out/a.jpg", "old");
  write("out/a(1).jpg", "older");
  const fs::path src = write("src/a.jpg", "new");
  const CopyOutcome r = copy_without_replacing(src, dir_ / "out");
  ASSERT_TRUE(r.ok) << r.error;
  // a.jpg and a(1).jpg are taken, which makes 2 the first free number; the second copy below then
  // finds 2 taken and gets 3.
  EXPECT_EQ(r.target.filename(), "a(2).jpg");
  EXPECT_EQ(read_all(dir_ / "out/a.jpg"), "old");
  EXPECT_EQ(read_all(dir_ / "out/a(1).jpg"), "older");
  EXPECT_EQ(read_all(r.target), "new");
  const CopyOutcome again = copy_without_replacing(src, dir_ / "out");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.target.filename(), "a(3).jpg");
  // Asking for a name creates nothing. With a.jpg and numbers 1 to 3 present the answer is
  // a(4).jpg, while the unused b.png comes back without a number.
  EXPECT_EQ(free_name_in(dir_ / "out", "a.jpg").filename(), "a(4).jpg");
  EXPECT_EQ(free_name_in(dir_ / "out", "b.png").filename(), "b.png");
}

TEST_F(ExportCopyTest, ANameWithoutEndingIsNumberedToo) {
  write("out/maps", "x");
  const fs::path src = write("src/maps", "y");
  const CopyOutcome r = copy_without_replacing(src, dir_ / "out");
  ASSERT_TRUE(r.ok);
  // With no ending to put the number before, it goes at the very end.
  EXPECT_EQ(r.target.filename(), "maps(1)");
}

TEST_F(ExportCopyTest, ALinkedPictureArrivesAsItsBytes) {
  const fs::path src = write("src/real.jpg", "linked bytes");
  fs::create_symlink(src, dir_ / "src/shown.jpg");
  const CopyOutcome r = copy_without_replacing(dir_ / "src/shown.jpg", dir_ / "out");
  ASSERT_TRUE(r.ok) << r.error;
  // The name comes from the link, the bytes from its target.
  EXPECT_EQ(r.target.filename(), "shown.jpg");
  EXPECT_FALSE(fs::is_symlink(r.target));
  EXPECT_EQ(read_all(r.target), "linked bytes");
}

TEST_F(ExportCopyTest, RefusalsTouchNothing) {
  const fs::path src = write("src/a.jpg", "bytes");
  // The target folder is the one the source lies in. This must be refused, not answered with a
  // numbered a(1).jpg, hence the count of one entry below.
  const CopyOutcome self = copy_without_replacing(src, dir_ / "src");
  EXPECT_FALSE(self.ok);
  EXPECT_NE(self.error.find("onto itself"), std::string::npos) << self.error;
  EXPECT_EQ(read_all(src), "bytes");
  EXPECT_EQ(entries(dir_ / "src"), 1u);
  // The same folder reached through a link is the same file too.
  fs::create_directory_symlink(dir_ / "src", dir_ / "link");
  EXPECT_FALSE(copy_without_replacing(src, dir_ / "link").ok);
  EXPECT_EQ(entries(dir_ / "src"), 1u);

  EXPECT_FALSE(copy_without_replacing(dir_ / "src/gone.jpg", dir_ / "out").ok);
  EXPECT_FALSE(copy_without_replacing(dir_ / "src", dir_ / "out").ok) << "a folder is no picture";
  EXPECT_FALSE(copy_without_replacing(src, dir_ / "no_such_folder").ok);
  // Covers the three refusals above together: none left a partial or temporary file in out.
  EXPECT_EQ(entries(dir_ / "out"), 0u);
}

}  // namespace
}  // namespace pixorant
