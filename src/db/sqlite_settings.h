#pragma once
// The settings table `settings_table` of img.db: one row per key, the value as JSON
// text written by json_dumps. On a pool of its own, so settings statements never
// wait for the picture table's.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/text_forms.h"
#include "db/conn_pool.h"
#include "db/statement_runner.h"

namespace pixorant {

// The settings table's connection holder: creates the table when it is missing
// (no indexes, no upgrade). A constraint violation reports the database's message alone.
class ConnPoolRAIISetting : public StatementRunner {
 public:
  // Never throws; ok() false (error() set) when it cannot serve.
  ConnPoolRAIISetting(std::string table_name, std::shared_ptr<ConnPool> conn_pool);

 private:
  void init_db();
};

class SQLiteSettings {
 public:
  // Makes the holder (creating the table), prints "SQLiteSettings 启动" and, when the
  // table has no row, copies every key of the settings file `ini_file` into it (the
  // program passes its "Setting.ini"; a missing file copies nothing). Never throws.
  explicit SQLiteSettings(std::shared_ptr<ConnPool> _global_conn_pool, std::string _table_name = "settings_table",
                          QString ini_file = QStringLiteral("Setting.ini"));
  // The object, or nullptr with `error` set when its holder cannot serve.
  static std::unique_ptr<SQLiteSettings> create(std::shared_ptr<ConnPool> pool, std::string* error = nullptr,
                                                std::string table_name = "settings_table",
                                                QString ini_file = QStringLiteral("Setting.ini"));
  bool ok() const { return conn_pool_.ok(); }
  const std::string& error() const { return conn_pool_.error(); }

  // Stores `value` under `key`, replacing a former value whole.
  ExecuteResult add_sql_data(const std::string& key, const ordered_json& value);
  // Removes the key's row; a key without a row succeeds.
  ExecuteResult del_key(const std::string& key);
  // The stored value; nullopt for a missing key, a stored null, a failed read or a
  // stored text that is not JSON (reported on standard output). A failed read (a
  // damaged page, a locked or unreadable file) also puts the database's message in
  // `error`, which stays untouched otherwise: a caller that must not take damage for
  // "no record" passes it.
  std::optional<ordered_json> get_sql_value(const std::string& key, std::string* error = nullptr);
  // One read-change-write of `key` inside one write transaction under the holder's
  // lock, so that neither another thread nor another process can slip a write in
  // between. `change` receives the stored value (nullopt when none) and answers true
  // to store it as it then stands (nullopt removes the row), false to store nothing. Answers (1, "") when
  // committed (also when nothing was to be stored), else the failure.
  ExecuteResult update_sql_value(const std::string& key,
                                 const std::function<bool(std::optional<ordered_json>&)>& change);
  void print_database_data();
  void print_table_structure();

  ConnPoolRAIISetting& conn_pool() { return conn_pool_; }
  const std::string& table_name() const { return table_name_; }

 private:
  void _load_from_ini_file();
  std::string table_name_;
  ConnPoolRAIISetting conn_pool_;
  QString ini_file_;
};

}  // namespace pixorant
