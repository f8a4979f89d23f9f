#pragma once
// Values, rows and result pairs of the database layer. Statements never throw for
// a failure of the database: reads give (flag, rows | error text), changes give
// (code, error text).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pixorant {

// One column value: NULL, an integer, a real number or a text (blobs read as bytes).
using DbValue = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<DbValue>;
using Rows = std::vector<Row>;

// Result of a read. flag true: `res` holds every row (possibly none). flag false:
// `error_msg` holds the database's message and `res` is empty.
struct QueryResult {
  bool flag = false;
  Rows res;
  std::string error_msg;
};

// Result of a change. flag 1: ran and committed (error_msg empty). flag 0: refused as
// a constraint violation. flag -1: any other failure. Nothing of a failed statement
// stays behind.
struct ExecuteResult {
  int flag = -1;
  std::string error_msg;
  bool ok() const { return flag == 1; }
};

inline bool is_null(const DbValue& v) { return std::holds_alternative<std::monostate>(v); }
// The value as an integer: integers as they are, reals truncated, texts that are a
// plain decimal number; nullopt otherwise (NULL included).
std::optional<int64_t> db_int(const DbValue& v);
// The value as text: texts as they are, numbers in their decimal form; nullopt for NULL.
std::optional<std::string> db_text(const DbValue& v);
// A row for diagnostic lines: "(1, 'a.jpg', None)".
std::string row_text(const Row& row);

}  // namespace pixorant
