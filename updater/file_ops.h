#pragma once
// Every change the updater makes to the disk goes through one FileOps object, so that
// nothing is written in place, nothing follows a link, and tests can make any single
// operation fail (as root too, where taking rights away fails nothing).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pixorant::updater {

namespace fs = std::filesystem;

// The part of an update an operation belongs to.
enum class Stage { Backup, Clear, Extract, Copy, Delete, Cleanup, Rollback };
enum class Op { MakeDir, CreateFile, CopyFile, CopyLink, RemoveFile, RemoveDir, RemoveTree, Rename };

std::string_view stage_name(Stage stage);

// Operations throw std::system_error carrying the system's message and the path.
class FileOps {
 public:
  virtual ~FileOps() = default;

  Stage stage = Stage::Backup;

  // Creates one folder (its parent exists).
  void make_dir(const fs::path& dir, mode_t mode = 0755);
  // A new file that did not exist, opened for writing without following a link;
  // gives its descriptor.
  int create_file(const fs::path& file);
  // Puts a copy of the regular file `from` at `to` with `mode` (and, with
  // `keep_times`, the source's times): written to a new file beside `to`, then
  // renamed over it, so a reader never sees half a file and a link at `to` is
  // replaced, never followed.
  void copy_file(const fs::path& from, const fs::path& to, mode_t mode, bool keep_times);
  // Puts a link with the target of the link `from` at `to`, the same way.
  void copy_link(const fs::path& from, const fs::path& to);
  // Removes a file or a link (never what it points to); a missing one is no error.
  void remove_file(const fs::path& file);
  // Removes an empty folder; a missing one is no error.
  void remove_dir(const fs::path& dir);
  // Removes a folder with all it holds, links as links; a missing one is no error.
  void remove_tree(const fs::path& dir);
  void rename(const fs::path& from, const fs::path& to);
  // Swaps two existing entries in one step (an operation of kind Rename).
  void exchange(const fs::path& a, const fs::path& b);

 protected:
  // Called before every operation; a test throws from it to make that one fail.
  virtual void before(Stage stage, Op op, const fs::path& path) {}
};

// Writes all `size` bytes to `fd` (the file `path`), or throws.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path);

// The error of a failed system call on `path`.
[[noreturn]] void throw_errno(std::string_view what, const fs::path& path, int err);

}  // namespace pixorant::updater
