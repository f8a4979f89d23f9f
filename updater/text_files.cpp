/*
 * Reads and writes small text and JSON files and holds the text helpers that the package's
 * deletion list uses too. Files are read whole as bytes, then checked, split or parsed in memory.
 * Failures come back as nullopt or false, with a message when the caller passes an error pointer,
 * which may be null.
 */
#include "updater/text_files.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace pixorant::updater {

namespace {

std::optional<std::string> read_bytes(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path.string();
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  // Text of nothing but white space has no first character to keep and gives an empty string.
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs the bytes up to i + n; a lone C3 at the end fails here, before anything
    // past the end is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses values written longer than needed, surrogates and values past the last code point:
    // E0 80 80 gives 0, ED A0 80 gives 0xD800, F4 90 80 80 gives 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// CR LF counts as one break, and a break at the end adds no empty line: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Blank lines stay as empty strings, unlike in list_lines, so an index still matches the line in
// the file.
std::optional<std::vector<std::string>> read_from_file(const std::filesystem::path& filename, std::string* error) {
  auto bytes = read_bytes(filename, error);
  if (!bytes) return std::nullopt;
  if (!is_utf8(*bytes)) {
    if (error) *error = filename.string() + " is not UTF-8 text";
    return std::nullopt;
  }
  std::vector<std::string> lines = split_lines(*bytes);
  for (auto& line : lines) line = trim(line);
  return lines;
}

std::optional<ordered_json> read_json(const std::filesystem::path& json_file_name, std::string* error) {
  auto bytes = read_bytes(json_file_name, error);
  if (!bytes) return std::nullopt;
  try {
    return ordered_json::parse(*bytes);
  } catch (const std::exception& e) {
    if (error) *error = json_file_name.string() + ": " + e.what();
    return std::nullopt;
  }
}

bool write_json(const std::filesystem::path& json_file_name, const ordered_json& data, std::string* error) {
  std::string text;
  try {
    text = data.dump(4, ' ', true);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  std::ofstream out(json_file_name, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also sees a write that fails only then, as well
  // as a failed open.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + json_file_name.string();
    return false;
  }
  return true;
}

}  // namespace pixorant::updater
