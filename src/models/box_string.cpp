/*
 * Writes numbers as text for the box string and reads them back. A reader first cuts the whole
 * string at ";" and then hands over the items that are not empty, each of which is cut at "," and
 * converted number by number. The pieces are views into the caller's text, which must outlive
 * them. Bad input is reported through the return value.
 */
#include "models/box_string.h"

#include <charconv>
#include <cmath>

#include "core/text_forms.h"

namespace pixorant {

namespace {

// Call it for non-finite values only: any other positive number would come out as "inf".
template <class T>
std::string non_finite_text(T value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string coord_number(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return float_repr(value);
}

std::string coord_number(float value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return float_repr(value);
}

std::vector<std::string_view> split_coord(std::string_view coord) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = coord.find(';', start);
    if (end == std::string_view::npos) {
      pieces.push_back(coord.substr(start));
      return pieces;
    }
    // "a;b;" gives "a", "b" and, from the return above, an empty last piece.
    pieces.push_back(coord.substr(start, end - start));
    start = end + 1;
  }
}

bool parse_float_text(std::string_view text, double& value) {
  std::string_view t = trim(text);
  if (t.empty()) return false;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading "+"; it is put back at the
  // end.
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
    // from_chars would take a second sign; the ordinary syntax does not.
    if (t.empty() || t[0] == '+' || t[0] == '-') return false;
  }
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as the usual readers do.
    const size_t e = t.find_first_of("eE");
    // from_chars reports both directions with the same code, so the text decides: "1e-400" has a
    // minus after the "e" and becomes 0, while "1e400" becomes infinity.
    const bool tiny = (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') ||
                      (e == std::string_view::npos && (t[0] == '0' || t[0] == '.'));
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

bool parse_coord_item(std::string_view item, std::array<double, 6>& fields, std::string* error) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = item.find(',', start);
    parts.push_back(item.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Every part is read before the count is judged, as the stored readers do.
  std::vector<double> values;
  values.reserve(parts.size());
  for (const auto part : parts) {
    double v = 0;
    // A bad number therefore wins over a wrong count: "1,2,abc" names 'abc', and a trailing comma
    // after six numbers fails on its empty seventh part.
    if (!parse_float_text(part, v)) {
      if (error) *error = "could not convert string to float: '" + std::string(part) + "'";
      return false;
    }
    values.push_back(v);
  }
  if (values.size() < 6) {
    if (error) *error = "not enough values to unpack (expected 6, got " + std::to_string(values.size()) + ")";
    return false;
  }
  if (values.size() > 6) {
    if (error) *error = "too many values to unpack (expected 6)";
    return false;
  }
  // `fields` is written only here, so a failed call leaves the caller's numbers as they were.
  for (size_t k = 0; k < 6; ++k) fields[k] = values[k];
  return true;
}

}  // namespace pixorant
