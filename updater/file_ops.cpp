/*
 * Carries out the updater's disk changes with system calls; each FileOps operation first passes
 * the current stage to before(), so a throw there leaves the disk untouched. Copies and links are
 * built under a temporary name and then renamed, which keeps the old entry at the destination
 * until the new one is whole. Failures leave as std::system_error through throw_errno, and install
 * code catches them to begin a rollback.
 */
#include "updater/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace pixorant::updater {

namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A free name beside `to` for the file that will be renamed over it.
fs::path temp_beside(const fs::path& to, int attempt) {
  // Staying in the folder of `to` keeps the later rename within one folder; process 42 on its
  // first attempt for "a.so" gets ".a.so.updating-42-0".
  return to.parent_path() / ("." + to.filename().string() + ".updating-" + std::to_string(::getpid()) + "-" +
                             std::to_string(attempt));
}


}  // namespace

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 go through, the next turn starts at the
    // fifth byte with 6 left.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Backup: return "backup";
    case Stage::Clear: return "clear";
    case Stage::Extract: return "extract";
    case Stage::Copy: return "copy";
    case Stage::Delete: return "delete";
    case Stage::Cleanup: return "cleanup";
    case Stage::Rollback: return "rollback";
  }
  return "?";
}

void throw_errno(std::string_view what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
}

void FileOps::make_dir(const fs::path& dir, mode_t mode) {
  before(stage, Op::MakeDir, dir);
  if (::mkdir(dir.c_str(), mode) != 0) throw_errno("mkdir", dir, errno);
}

int FileOps::create_file(const fs::path& file) {
  before(stage, Op::CreateFile, file);
  // The caller owns the descriptor and must close it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("create", file, errno);
  return fd;
}

void FileOps::copy_file(const fs::path& from, const fs::path& to, mode_t mode, bool keep_times) {
  before(stage, Op::CopyFile, to);
  Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) throw_errno("open", from, errno);
  struct stat st {};
  // Read from the open descriptor, before the data, so the times belong to the file being copied
  // and not to whatever the path names later.
  if (::fstat(in.fd, &st) != 0) throw_errno("stat", from, errno);
  fs::path temp;
  Fd out;
  for (int attempt = 0; out.fd < 0; ++attempt) {
    temp = temp_beside(to, attempt);
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name earns another number; any other error ends the search at once.
    if (out.fd < 0 && (errno != EEXIST || attempt > 100)) throw_errno("create", temp, errno);
  }
  try {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("read", from, errno);
      }
      if (n == 0) break;
      write_all(out.fd, buf.data(), static_cast<std::size_t>(n), temp);
    }
    // The umask does not apply to fchmod, so the file gets exactly the mode asked for, in place of
    // the private 0600 it was written under.
    if (::fchmod(out.fd, mode & 07777) != 0) throw_errno("chmod", temp, errno);
    if (keep_times) {
      // Set after the last write, which would otherwise move the modification time again.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out.fd, times) != 0) throw_errno("set times of", temp, errno);
    }
    // Data must reach the disk before the rename, or a power loss could leave the final name on an
    // incomplete file.
    if (::fsync(out.fd) != 0) throw_errno("sync", temp, errno);
    if (::rename(temp.c_str(), to.c_str()) != 0) throw_errno("rename", to, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void FileOps::copy_link(const fs::path& from, const fs::path& to) {
  before(stage, Op::CopyLink, to);
  std::error_code ec;
  // The target is copied as text, so a relative or dangling link stays as it was.
  const fs::path target = fs::read_symlink(from, ec);
  if (ec) throw_errno("read link", from, ec.value());
  for (int attempt = 0;; ++attempt) {
    const fs::path temp = temp_beside(to, attempt);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_errno("symlink", temp, errno);
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
      // Kept because unlink may overwrite errno.
      int err = errno;
      ::unlink(temp.c_str());
      throw_errno("rename", to, err);
    }
    return;
  }
}

void FileOps::remove_file(const fs::path& file) {
  before(stage, Op::RemoveFile, file);
  // The journal records a file before it is created, so a rollback may come here for one that was
  // never made.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno("remove", file, errno);
}

void FileOps::remove_dir(const fs::path& dir) {
  before(stage, Op::RemoveDir, dir);
  // rmdir refuses a folder that still holds something, so undoing a created folder cannot take
  // other files with it.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) throw_errno("remove folder", dir, errno);
}

void FileOps::remove_tree(const fs::path& dir) {
  before(stage, Op::RemoveTree, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw_errno("remove folder", dir, ec.value());
}

void FileOps::rename(const fs::path& from, const fs::path& to) {
  before(stage, Op::Rename, to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("rename", from, errno);
}

void FileOps::exchange(const fs::path& a, const fs::path& b) {
  before(stage, Op::Rename, b);
  // A plain rename cannot replace a folder that has entries; the exchange flag swaps the two names
  // instead.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) throw_errno("exchange", a, errno);
}

}  // namespace pixorant::updater
