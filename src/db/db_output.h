#pragma once
// Diagnostic lines of the database layer go to standard output (not the log file).

#include <string_view>

namespace pixorant::db_detail {

void print_line(std::string_view line);

}  // namespace pixorant::db_detail
