/*
 * Checks copying, renaming, moving and placing files under one common rule: an existing target is
 * never replaced. Small helpers write, read and stat files, and old_file builds a source whose
 * mode and times differ from those of a newly made file. Operations that can choose between a fast
 * way (rename or hard link) and a copy are run both ways through a force-copy option, and inode
 * numbers or link counts tell which way was taken. After successes and failures alike, folder
 * entries are counted or looked up to show that no temporary file remains.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace pixorant::file_ops {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat describes a link itself and not its target. If the call fails the structure stays zeroed,
// so a missing file shows mode 0 and inode 0.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

int entries(const fs::path& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// A source with odd mode and old times, to see that the copy keeps both.
fs::path old_file(const fs::path& folder, const std::string& bytes) {
  const fs::path p = folder / "src.bin";
  write_file(p, bytes);
  ::chmod(p.c_str(), 0640);
  // The access time comes first, the modification time second. They are set last because writing
  // the bytes would move the modification time, and the odd nanoseconds reveal a copy that keeps
  // only whole seconds.
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  return p;
}

TEST(FileOps, CopyKeepsBytesModeAndTimesAndLeavesNoTemporary) {
  testsupport::TempDir dir("fileops");
  std::string bytes(200000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats. That would expose a copy that stops at a zero byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const fs::path src = old_file(dir.path(), bytes);
  const fs::path dst = dir.path() / "out" / "copy.bin";
  fs::create_directories(dst.parent_path());

  ASSERT_TRUE(copy_file_no_overwrite(src, dst).ok);
  const struct stat s = stat_of(src), d = stat_of(dst);  // before reading moves the access time
  EXPECT_EQ(read_file(dst), bytes);
  EXPECT_EQ(read_file(src), bytes);
  // 07777 removes the file type bits from st_mode and leaves the permission and special bits.
  EXPECT_EQ(d.st_mode & 07777, 0640u);
  EXPECT_EQ(d.st_mtim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
  EXPECT_EQ(d.st_atim.tv_sec, 1000000000);
  // A different inode proves a real copy; a hard link would pass the other comparisons too.
  EXPECT_NE(d.st_ino, s.st_ino);
  EXPECT_EQ(entries(dst.parent_path()), 1);  // no temporary left
}

TEST(FileOps, NothingIsReplaced) {
  testsupport::TempDir dir("fileops");
  const fs::path src = dir.path() / "a";
  const fs::path dst = dir.path() / "b";
  write_file(src, "new");
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to a plain function pointer. They also hide the
    // optional parameters, which gives all six operations one signature.
    FileOpResult (*op)(const fs::path&, const fs::path&);
  };
  const Case cases[] = {
      {"copy", [](const fs::path& a, const fs::path& b) { return copy_file_no_overwrite(a, b); }},
      {"rename", [](const fs::path& a, const fs::path& b) { return rename_no_replace(a, b); }},
      {"move", [](const fs::path& a, const fs::path& b) { return move_file_no_replace(a, b); }},
      {"move by copy", [](const fs::path& a, const fs::path& b) { return move_file_no_replace(a, b, {true}); }},
      {"place", [](const fs::path& a, const fs::path& b) { return place_file_no_replace(a, b); }},
      {"place by copy", [](const fs::path& a, const fs::path& b) { return place_file_no_replace(a, b, {true}); }},
  };
  for (const Case& c : cases) {
    // Written again for each case, so that an operation which did change the target can't spoil
    // the cases after it.
    write_file(dst, "old");
    const FileOpResult r = c.op(src, dst);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, EEXIST) << c.name;
    EXPECT_EQ(read_file(dst), "old") << c.name;
    EXPECT_EQ(read_file(src), "new") << c.name;
    // Two entries mean that the source is still there and no temporary file was left by the
    // refusal.
    EXPECT_EQ(entries(dir.path()), 2) << c.name;
  }
}

TEST(FileOps, MovesByRenameOrByCheckedCopy) {
  for (bool force_copy : {false, true}) {
    testsupport::TempDir dir("fileops");
    const fs::path src = old_file(dir.path(), "picture bytes");
    // Noted before the move, because the source path is gone afterwards.
    const ino_t ino = stat_of(src).st_ino;
    const fs::path dst = dir.path() / "moved.bin";
    ASSERT_TRUE(move_file_no_replace(src, dst, {force_copy}).ok) << force_copy;
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(dst), "picture bytes");
    EXPECT_EQ(stat_of(dst).st_mode & 07777, 0640u);
    EXPECT_EQ(stat_of(dst).st_mtim.tv_sec, 1200000000);
    // A rename keeps the inode, so the numbers must match when force_copy is false; a move by copy
    // creates a new file, so they must differ when it is true.
    EXPECT_EQ(stat_of(dst).st_ino == ino, !force_copy);
  }
}

TEST(FileOps, PlaceLeavesTheSourceAndCarriesLinksAsLinks) {
  testsupport::TempDir dir("fileops");
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "elsewhere");
  const fs::path link = dir.path() / "link";
  fs::create_symlink(outside, link);
  for (bool force_copy : {false, true}) {
    const fs::path dst = dir.path() / (force_copy ? "l2" : "l1");
    bool copied = false;
    ASSERT_TRUE(place_file_no_replace(link, dst, {force_copy}, &copied).ok);
    EXPECT_TRUE(fs::is_symlink(dst));
    // The stored target path must be carried over as it is, not resolved or rewritten.
    EXPECT_EQ(fs::read_symlink(dst), outside);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(same_content(link, dst));
    EXPECT_FALSE(same_content(link, outside));  // a link is not its target
  }
  const fs::path file = old_file(dir.path(), "x");
  // Starts as true, so the check for false proves that the call itself set it.
  bool copied = true;
  ASSERT_TRUE(place_file_no_replace(file, dir.path() / "hard", {}, &copied).ok);
  EXPECT_FALSE(copied);
  // Two names now lead to one inode: the file was placed as a hard link and no bytes were copied.
  EXPECT_EQ(stat_of(file).st_nlink, 2u);
  ASSERT_TRUE(place_file_no_replace(file, dir.path() / "copy", {true}, &copied).ok);
  EXPECT_TRUE(copied);
  EXPECT_TRUE(same_content(file, dir.path() / "copy"));
}

TEST(FileOps, RefusesSpecialAndMissingFiles) {
  testsupport::TempDir dir("fileops");
  const fs::path fifo = dir.path() / "pipe";
  // Opening a pipe for reading waits until a writer appears, so an operation that opened it
  // without checking the type first could hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& src : {fifo, dir.path() / "missing"}) {
    EXPECT_FALSE(copy_file_no_overwrite(src, dir.path() / "c").ok) << src;
    EXPECT_FALSE(place_file_no_replace(src, dir.path() / "c").ok) << src;
    EXPECT_FALSE(move_file_no_replace(src, dir.path() / "c", {true}).ok) << src;
    EXPECT_FALSE(fs::exists(dir.path() / "c"));
  }
  // A folder that cannot be written: the copy fails and leaves nothing behind.
  if (::geteuid() != 0) {
    // Only done for ordinary users, since root may write in spite of the permission bits.
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    write_file(dir.path() / "f", "data");
    // Without the write bit the folder can be listed and entered, but no file can be created in
    // it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const FileOpResult r = copy_file_no_overwrite(dir.path() / "f", locked / "f");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // Write permission comes back before the count, so that anything left inside can still be
    // removed.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(entries(locked), 0);
  }
}

TEST(FileOps, SameContentAndTemporaryNames) {
  testsupport::TempDir dir("fileops");
  write_file(dir.path() / "a", "abc");
  write_file(dir.path() / "b", "abc");
  write_file(dir.path() / "c", "abd");
  EXPECT_TRUE(same_content(dir.path() / "a", dir.path() / "b"));
  EXPECT_FALSE(same_content(dir.path() / "a", dir.path() / "c"));
  // A file that can't be read counts as different, not as an error.
  EXPECT_FALSE(same_content(dir.path() / "a", dir.path() / "none"));
  struct Case {
    const char* name;
    bool temporary;
  };
  // A temporary name needs a leading dot, some original name, the marker and six lower-case
  // letters or digits. Thus a1b2c is one character short, A1B2C3 has the wrong case, and
  // .pixorant-tmp-abcdef has no original name before the marker.
  for (const Case& c : {Case{".img.db.pixorant-tmp-a1b2c3", true}, Case{"img.db.pixorant-tmp-a1b2c3", false},
                        Case{".img.db.pixorant-tmp-a1b2c", false}, Case{".img.db.pixorant-tmp-A1B2C3", false},
                        Case{".x.pixorant-tmp-zzzzzz", true}, Case{".pixorant-tmp-abcdef", false},
                        Case{"photo.jpg", false}})
    EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace pixorant::file_ops
