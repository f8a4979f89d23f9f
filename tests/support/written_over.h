#pragma once
// A file written over in place with its size and modification time kept, as
// `rsync --inplace -t` leaves it: the same inode, the same size, the same times; only
// its change time (which no program can set) tells it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace pixorant::testsupport {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pads the shorter of two files with zero bytes at its end (after a picture's own
// data, where readers do not look) until both are as long.
inline void make_same_size(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto sa = std::filesystem::file_size(a), sb = std::filesystem::file_size(b);
  const std::filesystem::path& shorter = sa < sb ? a : b;
  std::ofstream(shorter, std::ios::binary | std::ios::app) << std::string(sa < sb ? sb - sa : sa - sb, '\0');
}

// Writes `bytes` (as many as the file holds) over the file at `path` in place and
// sets its access and modification times back. False when a step fails.
inline bool write_over_keeping_size_and_time(const std::filesystem::path& path, const std::string& bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || static_cast<std::size_t>(before.st_size) != bytes.size()) return false;
  // The file system's clock moves in ticks of a few milliseconds: the change time must
  // fall in a later one than the file's last change.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  const bool closed = ::close(fd) == 0;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  struct stat after {};
  return written && closed && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &after) == 0 &&
         after.st_ino == before.st_ino && after.st_size == before.st_size &&
         after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

}  // namespace pixorant::testsupport
