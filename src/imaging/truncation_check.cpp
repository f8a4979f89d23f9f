#include "imaging/truncation_check.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <filesystem>

namespace pixorant {

namespace {

std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool truncated(std::string* why, const char* what) {
  if (why) *why = std::string("image file is truncated (") + what + ")";
  return false;
}

}  // namespace

bool bmp_data_complete(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[30] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return true;  // too short for Qt as well
  if (h[0] != 'B' || h[1] != 'M') return true;
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return true;
  const std::uint64_t data_offset = le(h + 10, 4);
  const std::uint32_t header_size = le(h + 14, 4);
  std::uint64_t width = 0, height = 0, bits = 0, compression = 0;
  if (header_size == 12) {  // OS/2 header: 16-bit sides, never compressed
    width = le(h + 18, 2);
    height = le(h + 20, 2);
    bits = le(h + 24, 2);
  } else if (header_size >= 40) {
    width = le(h + 18, 4);
    height = static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(le(h + 22, 4))));
    bits = le(h + 28, 2);
    unsigned char c[4] = {};
    if (!in.read(reinterpret_cast<char*>(c), sizeof c)) return truncated(why, "header cut short");
    compression = le(c, 4);
  } else {
    return true;
  }
  // Run-length data has no fixed size; bit fields change only the meaning of pixels.
  const bool plain_rows = compression == 0 || compression == 3 || compression == 6;
  if (!plain_rows || width == 0 || height == 0 || bits == 0 || bits > 64) return true;
  const std::uint64_t stride = (width * bits + 31) / 32 * 4;
  // The last row's padding is not always written.
  const std::uint64_t needed = data_offset + stride * (height - 1) + (width * bits + 7) / 8;
  if (file_size < needed) return truncated(why, "pixel rows missing");
  return true;
}

bool gif_first_frame_complete(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[13] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return true;  // no GIF header: Qt decides
  if (head[0] != 'G' || head[1] != 'I' || head[2] != 'F') return true;
  auto skip = [&](std::streamoff n) {
    in.seekg(n, std::ios::cur);
    return static_cast<bool>(in) && in.peek() != std::char_traits<char>::eof();
  };
  // Skips a chain of data sub-blocks up to its empty end block; false when the file
  // ends first.
  auto skip_sub_blocks = [&] {
    for (;;) {
      const int n = in.get();
      if (n == std::char_traits<char>::eof()) return false;
      if (n == 0) return true;
      in.seekg(n, std::ios::cur);
      if (!in) return false;
    }
  };
  if ((head[10] & 0x80) && !skip(3LL << ((head[10] & 7) + 1))) return truncated(why, "colour table cut short");
  for (;;) {
    const int block = in.get();
    if (block == std::char_traits<char>::eof()) return truncated(why, "no image data");
    if (block == 0x21) {  // extension: label, then sub-blocks
      if (in.get() == std::char_traits<char>::eof() || !skip_sub_blocks())
        return truncated(why, "extension cut short");
    } else if (block == 0x2C) {  // image descriptor, optional colour table, code size, data
      unsigned char d[9] = {};
      if (!in.read(reinterpret_cast<char*>(d), sizeof d)) return truncated(why, "image descriptor cut short");
      if ((d[8] & 0x80) && !skip(3LL << ((d[8] & 7) + 1))) return truncated(why, "colour table cut short");
      if (in.get() == std::char_traits<char>::eof() || !skip_sub_blocks())
        return truncated(why, "first image's data cut short");
      return true;
    } else {
      return true;  // the trailer or something unknown: left to Qt's reader
    }
  }
}

}  // namespace pixorant
