#pragma once
#include <cstddef>
#include <string>

namespace pixorant {

// Bytes as lower-case hex digits, two a byte.
inline std::string hex_text(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace pixorant
