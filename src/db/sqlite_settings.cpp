/*
 * Keeps settings as JSON texts in a key/value table. Construction creates the table through
 * ConnPoolRAIISetting and fills an empty one from the ini file; afterwards values pass through
 * json_dumps on the way in and decode_value() on the way out. Single reads and writes go straight
 * to the holder, while update_sql_value() joins a read and a write in one transaction.
 */
#include "db/sqlite_settings.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "db/db_output.h"
#include "db/variant_json.h"

namespace pixorant {

namespace {

// Folds several cases into nullopt: an empty row, a NULL column, text that does not parse and a
// JSON null. A value stored as JSON null therefore reads back like a missing key.
std::optional<ordered_json> decode_value(const Row& row) {
  if (row.empty()) return std::nullopt;
  const auto text = db_text(row[0]);
  if (!text) return std::nullopt;
  std::string err;
  auto value = json_loads(*text, &err);
  if (!value) {
    db_detail::print_line("settings value is not JSON: " + err);
    return std::nullopt;
  }
  if (value->is_null()) return std::nullopt;
  return value;
}

}  // namespace

ConnPoolRAIISetting::ConnPoolRAIISetting(std::string table_name, std::shared_ptr<ConnPool> conn_pool)
    : StatementRunner(std::move(table_name), std::move(conn_pool), "") {
  if (check_usable()) init_db();
}

// UNIQUE on key is what the INSERT OR REPLACE statements rely on: without it, storing a key twice
// would leave two rows.
void ConnPoolRAIISetting::init_db() {
  if (!is_exist(table_name()))
    execute("CREATE TABLE " + table_name() + " (\n    key VARCHAR(500) UNIQUE,\n    value text\n)");
}

// The holder is built from table_name_, since the parameter has been moved from by then. This
// needs table_name_ declared before conn_pool_ in the class, as members are initialised in
// declaration order.
SQLiteSettings::SQLiteSettings(std::shared_ptr<ConnPool> _global_conn_pool, std::string _table_name, QString ini_file)
    : table_name_(std::move(_table_name)),
      conn_pool_(table_name_, std::move(_global_conn_pool)),
      ini_file_(std::move(ini_file)) {
  db_detail::print_line("SQLiteSettings 启动");
  if (!conn_pool_.ok()) return;
  const QueryResult q = conn_pool_.query("SELECT COUNT(*) FROM " + table_name_);
  // Only a count that was read and equals 0 starts the import: an empty optional from db_int
  // compares unequal to 0. A table whose rows were all deleted is filled from the ini file again
  // at the next construction.
  if (q.flag && !q.res.empty() && !q.res[0].empty() && db_int(q.res[0][0]) == 0) _load_from_ini_file();
}

std::unique_ptr<SQLiteSettings> SQLiteSettings::create(std::shared_ptr<ConnPool> pool, std::string* error,
                                                       std::string table_name, QString ini_file) {
  auto obj = std::make_unique<SQLiteSettings>(std::move(pool), std::move(table_name), std::move(ini_file));
  if (!obj->ok()) {
    if (error) *error = obj->error();
    return nullptr;
  }
  return obj;
}

void SQLiteSettings::_load_from_ini_file() {
  if (!QFileInfo(ini_file_).isFile()) return;
  QSettings ini(ini_file_, QSettings::IniFormat);
  const QStringList keys = ini.allKeys();
  for (const QString& key : keys) {
    const QVariant value = ini.value(key);
    db_detail::print_line(key.toStdString() + ": " + variant_text(value));
    add_sql_data(key.toStdString(), variant_to_json(value));
  }
}

ExecuteResult SQLiteSettings::add_sql_data(const std::string& key, const ordered_json& value) {
  const std::string text = json_dumps(value);
  return conn_pool_.execute("INSERT OR REPLACE INTO " + table_name_ + " (key, value) VALUES(?,?)", {key, text});
}

ExecuteResult SQLiteSettings::del_key(const std::string& key) {
  return conn_pool_.execute("DELETE FROM " + table_name_ + " WHERE key = ?", {key});
}

std::optional<ordered_json> SQLiteSettings::get_sql_value(const std::string& key, std::string* error) {
  const QueryResult q = conn_pool_.query("SELECT value FROM " + table_name_ + " WHERE key = ?", {key});
  if (!q.flag) {
    // An empty message is replaced so that a non-empty `error` reliably tells a failed read from a
    // missing key.
    if (error) *error = q.error_msg.empty() ? std::string("the settings table cannot be read") : q.error_msg;
    return std::nullopt;
  }
  if (q.res.empty()) return std::nullopt;
  return decode_value(q.res[0]);
}

ExecuteResult SQLiteSettings::update_sql_value(const std::string& key,
                                               const std::function<bool(std::optional<ordered_json>&)>& change) {
  return conn_pool_.transaction([&](Transaction& tx) -> ExecuteResult {
    const QueryResult q = tx.query("SELECT value FROM " + table_name_ + " WHERE key = ?", {key});
    // Without this exit a failed read would look like a missing key to `change`, which could then
    // overwrite a record that exists.
    if (!q.flag) return {-1, q.error_msg};
    std::optional<ordered_json> value = q.res.empty() ? std::nullopt : decode_value(q.res[0]);
    // `change` edits the optional in place. Returning false drops its edits and still reports
    // success; returning true with the optional emptied deletes the row, which also succeeds if
    // there was none.
    if (!change(value)) return {1, {}};
    if (!value) return tx.execute("DELETE FROM " + table_name_ + " WHERE key = ?", {key});
    const std::string text = json_dumps(*value);
    return tx.execute("INSERT OR REPLACE INTO " + table_name_ + " (key, value) VALUES(?,?)", {key, text});
  });
}

void SQLiteSettings::print_database_data() {
  const QueryResult q = conn_pool_.query("SELECT * FROM " + table_name_);
  if (!q.flag) return;
  for (const Row& r : q.res) db_detail::print_line(row_text(r));
}

void SQLiteSettings::print_table_structure() {
  const QueryResult q = conn_pool_.query("PRAGMA table_info(" + table_name_ + ")");
  if (!q.flag) return;
  for (const Row& r : q.res) db_detail::print_line(row_text(r));
}

}  // namespace pixorant
