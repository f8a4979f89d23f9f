/*
 * Converts database values between their stored type and the form a caller wants, and writes
 * diagnostic lines to standard output. A value that does not fit comes back as nullopt rather than
 * as a default.
 */
#include "db/db_types.h"

#include <charconv>

#include "core/text_forms.h"
#include "db/db_output.h"

#include <cstdio>

namespace pixorant {

namespace db_detail {
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace db_detail

std::optional<int64_t> db_int(const DbValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    auto [p, ec] = std::from_chars(b, e, out);
    // The whole text must be consumed: "12" gives 12, while "12a", "+5", " 7", an empty text and a
    // number beyond 64 bits give nullopt.
    if (ec == std::errc() && p == e && b != e) return out;
  }
  return std::nullopt;
}

std::optional<std::string> db_text(const DbValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return float_repr(*d);
  return std::nullopt;
}

std::string row_text(const Row& row) {
  std::string out = "(";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ", ";
    const auto& v = row[i];
    if (is_null(v)) out += "None";
    else if (const auto* s = std::get_if<std::string>(&v)) out += "'" + *s + "'";
    else out += *db_text(v);
  }
  // One value prints as "(5,)", the way Python writes a one-element tuple.
  if (row.size() == 1) out += ",";
  out += ")";
  return out;
}

}  // namespace pixorant
