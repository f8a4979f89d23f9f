/*
 * Copies, moves, links and compares files on raw descriptors, with the kernel's no-replace calls
 * guarding the destination. A copy is built under a temporary name, flushed, read back, given its
 * mode and times, and then renamed into place. Move and place try the cheap rename or hard link
 * first and fall back to that copy. Helpers leave their reason in errno, which has to be read
 * before another call changes it; Fd's closing preserves it.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace pixorant::file_ops {

namespace fs = std::filesystem;

namespace {

// copy_file_no_overwrite builds names with this mark and is_temporary_name looks for it, so the
// two must change together.
constexpr std::string_view kTempMark = ".pixorant-tmp-";

FileOpResult success() { return {true, 0, {}}; }

FileOpResult failure(int code, const std::string& what, const fs::path& a, const fs::path& b = {}) {
  std::string text = what + " " + a.string();
  if (!b.empty()) text += " -> " + b.string();
  text += ": ";
  text += std::strerror(code);
  return {false, code, text};
}

// Closes on every way out, keeping errno of the failure that is being reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int close() {
    if (fd_ < 0) return 0;
    const int saved = errno;
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since. It also makes a repeated close() a harmless 0.
    fd_ = -1;
    if (rc == 0) errno = saved;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the rest is offered again; a signal before the
    // first byte just repeats the call.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* data, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    // pread takes its own offset and leaves the descriptor's alone, so a copy just written can be
    // read back from the start without seeking.
    const ssize_t n = ::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// 0 when equal, 1 when different, -1 on a read error (errno set).
int compare_fds(int a, int b) {
  std::vector<char> ba(1 << 16), bb(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t na = read_full(a, ba.data(), ba.size(), offset);
    if (na < 0) return -1;
    const ssize_t nb = read_full(b, bb.data(), bb.size(), offset);
    if (nb < 0) return -1;
    // Both sides are read in full blocks, so unequal counts mean unequal lengths. Two equal files
    // of 70000 bytes compare 65536, then 4464, then 0 bytes, and the empty round ends the loop as
    // equal.
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return 1;
    if (na == 0) return 0;
    offset += na;
  }
}

bool read_link(const fs::path& p, std::string* target) {
  std::error_code ec;
  const fs::path t = fs::read_symlink(p, ec);
  if (ec) {
    // Puts the library's error code into errno, where callers look for it.
    errno = ec.value();
    return false;
  }
  *target = t.string();
  return true;
}

FileOpResult copy_link(const fs::path& src, const fs::path& dst) {
  std::string target;
  if (!read_link(src, &target)) return failure(errno, "cannot read the link", src);
  // symlink() never replaces: an existing destination gives EEXIST.
  if (::symlink(target.c_str(), dst.c_str()) != 0) return failure(errno, "cannot make the link", src, dst);
  return success();
}

std::string random_suffix() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the closing NUL: 37 - 2 = 35 is the last index of the 36 characters.
  // is_temporary_name accepts this same alphabet and length.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kChars)) - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kChars[pick(gen)];
  return s;
}

void sync_folder(const fs::path& folder) {
  // A destination without a folder part lies in the current folder. Syncing the folder makes the
  // new name itself survive a crash; failure is ignored, as the file is already in place.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

bool is_temporary_name(const std::string& name) {
  // Searched from the end, since the destination's own name may contain the mark. In
  // ".a.png.pixorant-tmp-x7k2p9" it is found at 6 and leaves six valid characters; a mark before 2
  // would mean no name in between.
  const size_t mark = name.rfind(kTempMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return false;
  const std::string suffix = name.substr(mark + kTempMark.size());
  if (suffix.size() != 6) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

FileOpResult rename_no_replace(const fs::path& src, const fs::path& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return success();
  const int code = errno;
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return failure(code, "cannot rename", src, dst);
  // The file system does not know the flag: a hard link is made only when the name is
  // free, so link + unlink never replaces either.
  if (::link(src.c_str(), dst.c_str()) != 0) return failure(errno, "cannot rename", src, dst);
  if (::unlink(src.c_str()) != 0) {
    // Kept because the unlink below, which takes the new name back, may overwrite errno.
    const int unlink_code = errno;
    ::unlink(dst.c_str());
    return failure(unlink_code, "cannot remove the source after linking", src, dst);
  }
  return success();
}

FileOpResult copy_file_no_overwrite(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return failure(errno, "cannot read", src);
  if (S_ISLNK(st.st_mode)) return copy_link(src, dst);
  if (!S_ISREG(st.st_mode)) return failure(EINVAL, "not a regular file", src);
  struct stat dst_st {};
  // Spares a pointless copy when the name is already taken. The rename at the end is what guards
  // against one that appears later.
  if (::lstat(dst.c_str(), &dst_st) == 0) return failure(EEXIST, "destination exists", src, dst);

  // O_NOFOLLOW makes the open fail if the source was swapped for a link after lstat.
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return failure(errno, "cannot open", src);
  // Fills st again from the open file, so the mode and times set later belong to the bytes being
  // copied. Its access time is also from before this copy's own reads.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failure(EINVAL, "not a regular file", src);

  const fs::path folder = dst.parent_path();
  fs::path tmp;
  int tmp_fd = -1;
  for (int attempt = 0; attempt < 16 && tmp_fd < 0; ++attempt) {
    // Same folder as the destination, because a rename cannot cross file systems.
    tmp = folder / ("." + dst.filename().string() + std::string(kTempMark) + random_suffix());
    // O_RDWR, as the copy is read back through this descriptor. Mode 0600 keeps other users out
    // until the real mode is set; O_EXCL makes a name clash fail with EEXIST, which draws a new
    // suffix.
    tmp_fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp_fd < 0 && errno != EEXIST) return failure(errno, "cannot create a temporary file for", dst);
  }
  if (tmp_fd < 0) return failure(EEXIST, "no free temporary name for", dst);
  Fd out(tmp_fd);
  // The code arrives by value, so closing and unlinking here cannot change the reported reason.
  auto fail = [&](int code, const std::string& what) {
    out.close();
    ::unlink(tmp.c_str());
    return failure(code, what, src, dst);
  };

  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = read_full(in.get(), buf.data(), buf.size(), offset);
    if (n < 0) return fail(errno, "cannot read while copying");
    if (n == 0) break;
    if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) return fail(errno, "cannot write while copying");
    offset += n;
  }
  if (::fsync(out.get()) != 0) return fail(errno, "cannot sync the copy of");
  const int cmp = compare_fds(in.get(), out.get());
  if (cmp < 0) return fail(errno, "cannot read back the copy of");
  if (cmp > 0) return fail(EIO, "the copy differs from");
  // Times last: the comparison reads the copy.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno, "cannot set the mode of the copy of");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno, "cannot set the times of the copy of");
  // Synced once more for the mode and times, which were set after the first sync.
  if (::fsync(out.get()) != 0) return fail(errno, "cannot sync the copy of");
  // Closed before the rename, so an error reported at close still stops the copy from getting its
  // final name.
  if (out.close() != 0) return fail(errno, "cannot close the copy of");
  FileOpResult placed = rename_no_replace(tmp, dst);
  if (!placed) {
    ::unlink(tmp.c_str());
    // Passes on the rename's code, so callers still see EEXIST when the name was taken during the
    // copy.
    return failure(placed.code, "cannot put the copy in place", src, dst);
  }
  sync_folder(folder);
  return success();
}

FileOpResult move_file_no_replace(const fs::path& src, const fs::path& dst, const CopyOptions& options) {
  if (!options.force_copy) {
    FileOpResult r = rename_no_replace(src, dst);
    // EXDEV alone leads to copying. Other errors, EEXIST included, are final, so a taken name is
    // not tried twice.
    if (r || r.code != EXDEV) return r;
  }
  FileOpResult copied = copy_file_no_overwrite(src, dst);
  if (!copied) return copied;
  if (::unlink(src.c_str()) != 0) {
    const int code = errno;
    ::unlink(dst.c_str());
    return failure(code, "cannot remove the source after copying", src, dst);
  }
  return success();
}

FileOpResult place_file_no_replace(const fs::path& src, const fs::path& dst, const CopyOptions& options,
                                   bool* copied) {
  // Set as soon as a way is chosen, so it can be true although the copy then fails.
  if (copied) *copied = false;
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return failure(errno, "cannot read", src);
  if (S_ISLNK(st.st_mode)) {
    if (copied) *copied = true;
    return copy_link(src, dst);
  }
  if (!S_ISREG(st.st_mode)) return failure(EINVAL, "not a regular file", src);
  if (!options.force_copy) {
    // linkat without AT_SYMLINK_FOLLOW never follows and never replaces.
    if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) return success();
    const int code = errno;
    // These codes mean that a link cannot be made here (another file system, links refused or
    // unsupported, too many of them), not that the destination is taken; copying can still work.
    if (code != EXDEV && code != EPERM && code != EMLINK && code != ENOTSUP && code != ENOSYS)
      return failure(code, "cannot link", src, dst);
  }
  if (copied) *copied = true;
  return copy_file_no_overwrite(src, dst);
}

bool same_content(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) {
    std::string ta, tb;
    return S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode) && read_link(a, &ta) && read_link(b, &tb) && ta == tb;
  }
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  // Two names of one inode are equal without reading, which is what a hard link from
  // place_file_no_replace gives.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fa.valid() && fb.valid() && compare_fds(fa.get(), fb.get()) == 0;
}

}  // namespace pixorant::file_ops
