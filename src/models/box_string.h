#pragma once
// The box string `coord`: items of six numbers "x1,x2,y1,y2,score,label", each
// item ended by ";", the main subject first. The number forms match what the
// stored records and thumbnails already hold, so readers elsewhere can parse them.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pixorant {

// Shortest text that reads back as `value` at its own precision, with a point and
// a digit after it ("412.0", "0.87"), exponent form below 1e-4 ("5e-05") and from
// 1e16 on; "nan", "inf" and "-inf" for non-finite values.
std::string coord_number(double value);
std::string coord_number(float value);
inline std::string coord_number(long long value) { return std::to_string(value); }
inline std::string coord_number(long value) { return std::to_string(value); }
inline std::string coord_number(int value) { return std::to_string(value); }

// The pieces of `coord` between ";" in order, empty ones included (a text that
// ends with ";" gives an empty last piece; a text without ";" is one piece).
std::vector<std::string_view> split_coord(std::string_view coord);

// Reads one number in the ordinary floating-point syntax (optional sign, digits,
// optional point and exponent, blanks around ignored). False when it is not one.
bool parse_float_text(std::string_view text, double& value);

// Reads one non-empty item as exactly six numbers x1, x2, y1, y2, score, label.
// On failure returns false and puts the reason in `error`, worded like
//   "not enough values to unpack (expected 6, got 5)",
//   "too many values to unpack (expected 6)" or
//   "could not convert string to float: 'abc'".
bool parse_coord_item(std::string_view item, std::array<double, 6>& fields, std::string* error = nullptr);

}  // namespace pixorant
