#include "core/export_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace pixorant {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

fs::path numbered(const fs::path& file_name, int n) {
  if (n == 0) return file_name;
  return fs::path(file_name.stem().string() + "(" + std::to_string(n) + ")" + file_name.extension().string());
}

// Moves `from` to `to` only when nothing is at `to`: renameat2's no-replace flag where
// the file system has it, else a hard link (which fails on an existing name) and an unlink.
int rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the bytes of `in` into a new temporary file in `folder`; returns its path.
fs::path copy_to_temporary(int in, const fs::path& folder, std::string* error) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".pixorant-copy-%08x.part", static_cast<unsigned>(rd()));
    const fs::path tmp = folder / name;
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
      if (errno == EEXIST) continue;
      *error = errno_text("cannot create a file in " + folder.string(), errno);
      return {};
    }
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = errno_text("read failed", errno);
        ::unlink(tmp.c_str());
        return {};
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          *error = errno_text("write failed", errno);
          ::unlink(tmp.c_str());
          return {};
        }
        done += w;
      }
    }
    if (::fsync(out.fd) != 0 || ::close(out.fd) != 0) {
      out.fd = -1;
      *error = errno_text("write failed", errno);
      ::unlink(tmp.c_str());
      return {};
    }
    out.fd = -1;
    return tmp;
  }
  *error = "no free temporary name in " + folder.string();
  return {};
}

}  // namespace

fs::path free_name_in(const fs::path& folder, const fs::path& file_name) {
  std::error_code ec;
  for (int n = 0;; ++n) {
    const fs::path candidate = folder / numbered(file_name, n);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

CopyOutcome copy_without_replacing(const fs::path& source, const fs::path& folder) {
  CopyOutcome r;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    r.error = source.string() + " is no file";
    return r;
  }
  if (!fs::is_directory(folder, ec)) {
    r.error = folder.string() + " is no folder";
    return r;
  }
  const fs::path name = source.filename();
  const fs::path same_name = folder / name;
  if (fs::exists(same_name, ec) && fs::equivalent(source, same_name, ec)) {
    r.error = "cannot copy " + source.string() + " onto itself";
    return r;
  }
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    r.error = errno_text("cannot open " + source.string(), errno);
    return r;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    r.error = errno_text("cannot examine " + source.string(), errno);
    return r;
  }
  const fs::path tmp = copy_to_temporary(in.fd, folder, &r.error);
  if (tmp.empty()) return r;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  ::chmod(tmp.c_str(), st.st_mode & 07777);
  for (int n = 0; n < 100000; ++n) {
    const fs::path target = folder / numbered(name, n);
    const int err = rename_no_replace(tmp, target);
    if (err == 0) {
      r.ok = true;
      r.target = target;
      return r;
    }
    if (err != EEXIST) {
      r.error = errno_text("cannot create " + target.string(), err);
      break;
    }
  }
  if (r.error.empty()) r.error = "no free name for " + name.string() + " in " + folder.string();
  ::unlink(tmp.c_str());
  return r;
}

}  // namespace pixorant
