/*
 * Prepares the picture table when a holder is constructed, so that the statements inherited from
 * StatementRunner find it in place. The constructor stops if check_usable() refuses the
 * connection; otherwise init_db() either creates the table with its four indexes or, for a table
 * already there, adds what it checks for and finds missing. Failed lookups on that second path are
 * recorded through set_error(), and ok() is tested between the steps so that such a failure stops
 * the rest.
 */
#include "db/conn_pool_raii.h"

#include "core/utils.h"
#include "db/db_output.h"

namespace pixorant {

ConnPoolRAII::ConnPoolRAII(std::string table_name, std::shared_ptr<ConnPool> conn_pool)
    : StatementRunner(std::move(table_name), std::move(conn_pool), kDuplicatePrefix) {
  if (!check_usable()) return;
  timed_call("init_db", [this] { init_db(); });
}

void ConnPoolRAII::init_db() {
  const std::string& t = table_name();
  if (!is_exist(t)) {
    execute("CREATE TABLE " + t +
                     " (\n    id INTEGER PRIMARY KEY,\n    file_name VARCHAR(255),\n    path VARCHAR(500),\n"
                     "    category VARCHAR(500),\n    image_info VARCHAR(255),\n    main_body VARCHAR(255),\n"
                     "    updates VARCHAR(255),\n    img_feature longtext\n)");
    execute("CREATE INDEX path_md5_index ON " + t + " (path)");
    execute("CREATE INDEX category_index ON " + t + " (category)");
    execute("CREATE INDEX image_info_index ON " + t + " (image_info)");
    execute("CREATE INDEX category_image_info_index ON " + t + " (category, image_info)");
    return;
  }
  ensure_index_exists(t, "category_index", "category");
  if (ok()) ensure_index_exists(t, "image_info_index", "image_info");
  if (ok()) ensure_index_exists(t, "category_image_info_index", "category, image_info");
  if (!ok()) return;
  const QueryResult cols = query("PRAGMA table_info(" + t + ")");
  if (!cols.flag) {
    set_error(cols.error_msg);
    return;
  }
  bool has_main_body = false;
  // In a table_info row, value 0 is the column's position and value 1 its name. A NULL name would
  // give an empty optional, which compares unequal to the text.
  for (const Row& r : cols.res)
    if (r.size() > 1 && db_text(r[1]) == std::string("main_body")) has_main_body = true;
  if (!has_main_body) {
    if (execute("ALTER TABLE " + t + " ADD COLUMN main_body VARCHAR(255)").ok())
      db_detail::print_line("Column main_body add successfully.");
  } else {
    db_detail::print_line("Column main_body has been successfully added.");
  }
}

void ConnPoolRAII::ensure_index_exists(const std::string& table_name, const std::string& index_name,
                                       const std::string& columns) {
  // Only the program's own names reach the statement text.
  bool plain = is_plain_identifier(table_name) && is_plain_identifier(index_name);
  // Checks each comma-separated part by itself, because the whole list is no single identifier.
  // For "category, image_info" the first part ends at 8 and start becomes 9; the second runs to
  // 20, loses its leading blank, and start becomes 21, past the size, which ends the loop.
  for (size_t start = 0; plain && start <= columns.size();) {
    size_t end = columns.find(',', start);
    if (end == std::string::npos) end = columns.size();
    std::string col = columns.substr(start, end - start);
    col.erase(0, col.find_first_not_of(' '));
    col.erase(col.find_last_not_of(' ') + 1);
    plain = is_plain_identifier(col);
    start = end + 1;
  }
  if (!plain) {
    db_detail::print_line("Failed to create index '" + index_name + "': not a plain name");
    return;
  }
  const QueryResult found =
      query("SELECT name FROM sqlite_master WHERE type='index' AND name=? LIMIT 1", {index_name});
  // A failed lookup must not pass for a missing index, so it marks the holder as failed instead of
  // going on to CREATE INDEX.
  if (!found.flag) {
    set_error(found.error_msg);
    return;
  }
  if (!found.res.empty()) {
    db_detail::print_line("Index '" + index_name + "' already exists.");
    return;
  }
  const ExecuteResult made = execute("CREATE INDEX " + index_name + " ON " + table_name + " (" + columns + ")");
  if (made.ok()) db_detail::print_line("Index '" + index_name + "' created successfully.");
  else db_detail::print_line("Failed to create index '" + index_name + "': " + made.error_msg);
}

}  // namespace pixorant
