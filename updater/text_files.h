#pragma once
// Text and JSON files of the updater: UTF-8 text, LF line ends when written. Each
// operation answers a value or nullopt with the reason; nothing throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pixorant::updater {

using ordered_json = nlohmann::ordered_json;

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_utf8(std::string_view bytes);

// The text without leading and trailing white space.
std::string trim(std::string_view text);

// The lines of a text, each without its line end (LF, CR LF or CR); a last line
// without one counts, an empty text has none.
std::vector<std::string> split_lines(std::string_view text);

// The lines of a UTF-8 text file, each trimmed of white space; blank lines stay as
// empty texts.
std::optional<std::vector<std::string>> read_from_file(const std::filesystem::path& filename, std::string* error);

// The JSON value a UTF-8 file holds (object members in file order).
std::optional<ordered_json> read_json(const std::filesystem::path& json_file_name, std::string* error);

// Writes `data` with an indent of 4, members in their own order, every character
// outside ASCII as a \u escape, no line end after the value.
bool write_json(const std::filesystem::path& json_file_name, const ordered_json& data, std::string* error);

}  // namespace pixorant::updater
