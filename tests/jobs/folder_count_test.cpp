// The picture count of a gallery folder: the walk's rules on a tree made here, the
// count process of the program's own executable, and the listing beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/logger.h"
#include "jobs/child_roles.h"
#include "jobs/folder_count.h"
#include "support/unprivileged.h"
#include "test_support.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

using jobs_test::touch;

// A gallery with every kind of name the count must tell apart: 9 pictures, and the
// data root inside it with a picture of its own.
struct GalleryTree {
  GalleryTree() : dir("count") {
    const fs::path g = gallery();
    for (const char* name : {"PHOTO.JPG", "scan.Tiff", ".png", ".x.jpg", "scanjpg", "a.jpg.bak", "notes.txt"})
      touch(g / name);
    touch(g / "album.jpg" / "in.png");       // a folder named like a picture
    touch(g / "album.jpg" / "two.webp");
    touch(g / "l1" / "l2" / "l3" / "deep.jpeg");
    fs::create_directory_symlink(g, g / "l1" / "up");  // back up its own chain
    touch(dir.path() / "outside" / "o1.jpg");
    touch(dir.path() / "outside" / "o2.bmp");
    fs::create_directory_symlink(dir.path() / "outside", g / "elsewhere");
    touch(data_root() / "thumbnail_folder" / "t.jpg");
  }
  fs::path gallery() const { return dir.path() / "g"; }
  fs::path data_root() const { return gallery() / "data"; }
  static constexpr int kPictures = 9;
  jobs_test::TempDir dir;
};

// The lines this process logs while it lives.
class LogFile {
 public:
  LogFile() : dir_("count-log") {
    Logger::set_default_log_file(dir_.file("test.log"));
    logger_ = std::make_unique<Logger>("logs/mylog.log", false, true);
  }
  ~LogFile() { Logger::set_default_log_file(""); }
  int lines_with(const std::string& needle) const {
    app_log().flush();
    std::ifstream in(dir_.file("test.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  jobs_test::TempDir dir_;
  std::unique_ptr<Logger> logger_;
};

struct ChildAnswer {
  std::vector<std::string> lines;
  std::optional<ChildExit> exit;
};

ChildAnswer run_count_child(const std::string& job_line) {
  ChildAnswer out;
  std::string error;
  auto child = start_child_role(kCountRole, {}, {}, &error);
  EXPECT_TRUE(child) << error;
  if (!child) return out;
  child->send_line(job_line);
  child->close_input();
  std::string line;
  for (;;) {
    const auto r = child->read_line(line, 20000);
    if (r == ChildProcess::Read::Line) out.lines.push_back(line);
    else break;
  }
  EXPECT_TRUE(child->wait_for_exit(20000));
  out.exit = child->exit_status();
  return out;
}

}  // namespace

TEST(FolderCount, TheChildCountsEveryPictureOnceAndLeavesTheDataRootOut) {
  jobs_test::use_test_host();
  GalleryTree tree;
  const auto answer = run_count_child(count_job_line(tree.gallery().string(), {}, {tree.data_root().string()}));
  EXPECT_EQ(answer.lines, std::vector<std::string>{std::to_string(GalleryTree::kPictures)});
  ASSERT_TRUE(answer.exit);
  EXPECT_TRUE(answer.exit->exited && answer.exit->code == kChildExitOk) << answer.exit->describe();

  // Without the data root left out, its thumbnail counts too.
  EXPECT_EQ(count_image_files(tree.gallery().string()), GalleryTree::kPictures + 1);
  // Given endings replace the standard ones; an empty list means the standard ones.
  EXPECT_EQ(count_image_files(tree.gallery().string(), {"TXT"}, {tree.data_root().string()}), 1);
  EXPECT_EQ(count_image_files(tree.gallery().string(), {}, {tree.data_root().string()}), GalleryTree::kPictures);
}

TEST(FolderCount, AFolderThatCannotBeListedGivesZeroAndOneErrorLine) {
  jobs_test::TempDir dir("count-bad");
  touch(dir.path() / "file.jpg");
  fs::create_directories(dir.path() / "empty");
  touch(dir.path() / "texts" / "a.txt");
  struct Case {
    std::string folder;
    int error_lines;
  } cases[] = {{dir.file("missing"), 1}, {dir.file("file.jpg"), 1}, {dir.file("empty"), 0}, {dir.file("texts"), 0}};
  for (const auto& c : cases) {
    LogFile log;
    EXPECT_EQ(count_image_files(c.folder), 0) << c.folder;
    EXPECT_EQ(log.lines_with(c.folder + " counting image files: "), c.error_lines) << c.folder;
  }
  // The child answers 0 as well, so its parent always gets a number.
  jobs_test::use_test_host();
  EXPECT_EQ(run_count_child(count_job_line(dir.file("missing"), {}, {})).lines, std::vector<std::string>{"0"});
}

TEST(FolderCount, AnUnreadableSubfolderIsPassedOver) {
  jobs_test::TempDir dir("count-locked");
  touch(dir.path() / "a.jpg");
  touch(dir.path() / "locked" / "b.jpg");
  for (const fs::path& p : {dir.path(), dir.path() / "a.jpg"}) pixorant::testsupport::let_others_read(p);
  fs::permissions(dir.path() / "locked", fs::perms::none);
  std::int64_t counted = -1;
  {
    // The superuser reads every folder.
    pixorant::testsupport::AsUnprivilegedUser user;
    if (!user.ok()) GTEST_SKIP() << user.why_not();
    counted = count_image_files(dir.str());
  }
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(counted, 1);
}

// The superuser's effective ids as they were are taken back, whatever they were.
TEST(AsUnprivilegedUser, TakesBackTheIdsItFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser changes its ids";
  const gid_t group = ::getegid();
  ASSERT_EQ(::setegid(4242), 0) << std::strerror(errno);
  {
    pixorant::testsupport::AsUnprivilegedUser user;
    EXPECT_TRUE(user.ok()) << user.why_not();
    EXPECT_EQ(::geteuid(), pixorant::testsupport::AsUnprivilegedUser::kNobody);
    EXPECT_EQ(::getegid(), pixorant::testsupport::AsUnprivilegedUser::kNobody);
  }
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 4242u);
  ASSERT_EQ(::setegid(group), 0) << std::strerror(errno);
}

// A superuser without the right to change its ids (its bounding set without
// CAP_SETUID and CAP_SETGID, as in a container that drops them) cannot become
// nobody: a test that needs nobody is skipped with the reason, not failed.
TEST(AsUnprivilegedUser, WhereNobodyCannotBeTakenTheTestIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser changes its ids";
  jobs_test::TempDir dir("no-setuid");
  const std::string out = dir.file("out.txt");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(90);
    if (::prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0) != 0 || ::prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0)
      ::_exit(91);
    const char* args[] = {"/proc/self/exe", "--gtest_filter=FolderCount.AnUnreadableSubfolderIsPassedOver", nullptr};
    ::execv(args[0], const_cast<char* const*>(args));
    ::_exit(92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  ASSERT_TRUE(WIFEXITED(status)) << text;
  if (WEXITSTATUS(status) == 91) GTEST_SKIP() << "the bounding set cannot be changed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("[  SKIPPED ] FolderCount.AnUnreadableSubfolderIsPassedOver"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot take group id 65534: Operation not permitted"), std::string::npos) << text;
}

TEST(FolderCount, AJobWithoutAFolderEndsTheChildWithoutANumber) {
  jobs_test::use_test_host();
  for (const std::string job : {"{}", "not json", R"({"folder": 3})"}) {
    const auto answer = run_count_child(job);
    EXPECT_TRUE(answer.lines.empty()) << job;
    ASSERT_TRUE(answer.exit) << job;
    EXPECT_EQ(answer.exit->code, kChildExitBadStart) << job;
  }
}

TEST(FolderCount, CountLinesAreNumbersOnly) {
  EXPECT_EQ(parse_count_line("12"), 12);
  EXPECT_EQ(parse_count_line("0"), 0);
  for (const char* bad : {"", "-1", "12x", " 12", "{}"}) EXPECT_FALSE(parse_count_line(bad)) << bad;
}

TEST(PictureListing, PicturesDirectlyInTheFolderByEndingThenAsListed) {
  jobs_test::TempDir dir("listing");
  for (const char* name : {"b.png", "a.JPG", "c.txt", "d.jpeg", ".png"}) touch(dir.path() / name);
  touch(dir.path() / "sub" / "e.jpg");
  fs::create_directories(dir.path() / "folder.jpg");
  const std::vector<std::string> endings = {"jpg", "png"};
  auto paths = [](const std::vector<ordered_json>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["path"].get<std::string>());
    return out;
  };
  const auto got = paths(find_image_files_in_directory(dir.str() + "//", endings));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], dir.str() + "/a.JPG");
  // Within one ending, the folder's own listing order.
  std::vector<std::string> pngs(got.begin() + 1, got.end());
  std::sort(pngs.begin(), pngs.end());
  EXPECT_EQ(pngs, (std::vector<std::string>{dir.str() + "/.png", dir.str() + "/b.png"}));

  LogFile log;
  EXPECT_TRUE(find_image_files_in_directory(dir.file("missing")).empty());
  EXPECT_EQ(log.lines_with("Error finding image files: "), 1);
}

TEST(PictureEndingRule, NamesThatCount) {
  struct Case {
    const char* name;
    bool picture;
  } cases[] = {{"PHOTO.JPG", true}, {"scan.Tiff", true}, {".png", true},     {".x.jpg", true},
               {"scanjpg", false},  {"a.jpg.bak", false}, {"notes.txt", false}, {"x.", false}};
  for (const auto& c : cases) EXPECT_EQ(matches_picture_ending(c.name), c.picture) << c.name;
}
