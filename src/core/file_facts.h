#pragma once
// Small facts about a file that the program stores, compares and shows: its
// modification text, its size text, the MD5 or SHA-256 of its content, which file a
// path names, and a short display name.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pixorant {

// The modification time of a file or folder (links followed) as local time
// "%Y-%m-%d %H:%M:%S", fraction dropped. On any failure writes the reason as one line
// on standard output and gives "". Callers compare these texts as plain text.
std::string get_update_time(std::string_view path);

// Which file a path names at one moment: a file replaced (a new inode), written over
// or touched (another size or modification time) since then differs in one of these;
// one written over with its size and modification time kept (rsync --inplace -t, a
// copy that keeps the times) in its change time, which no program can set.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path` (links followed); nullopt when it names no file.
std::optional<FileStamp> file_stamp(std::string_view path);
// The stamp of the file `st` describes.
FileStamp file_stamp_of(const struct stat& st);

// byte2k of the file's size; a missing or unreadable file counts as 0 bytes ("0B").
std::string get_file_size(std::string_view path);

// "1023B", "1.0K", "1.07K", "117.74M", "5.0G": the quotient in the largest unit that
// is not above the count, rounded half-even to two places, in its shortest form.
std::string byte2k(std::int64_t image_file_size);

// MD5 of the file's bytes, read in blocks of `block_size`, as 32 lower-case hex
// digits. nullopt when the file cannot be opened or read (`error` gets the reason).
std::optional<std::string> md5_for_file(std::string_view file_path, std::size_t block_size = 1048576,
                                        std::string* error = nullptr);

// The same with SHA-256 (64 hex digits).
std::optional<std::string> sha256_for_file(std::string_view file_path, std::size_t block_size = 1048576,
                                           std::string* error = nullptr);

// Bytes as lower-case hexadecimal digits, two per byte (how digests are written).
std::string lower_hex(const unsigned char* data, std::size_t size);

// The name a picture or folder is shown under: the path's last component ('/' and '\'
// both separate, trailing separators ignored) without its extension, which starts at
// the last dot unless that dot is the first or the last character ("a.b.jpg" -> "a.b";
// ".png" and "a." stay whole).
std::string display_stem(std::string_view path);

// display_stem of the path, cut to at most
// max_length - 1 width units with ".." behind when cut. Letters, numerals and
// "_-()[]@^$#" are one unit wide; everything else (spaces, dots, symbols) two.
std::string get_file_name(std::string_view filename, int max_length = 15);

// The width units of one character in get_file_name.
int display_width(char32_t c);

}  // namespace pixorant
