#pragma once
// The user's settings for one process: the INI file Setting.ini (through QSettings),
// the four data folders, the settings table of img.db, the gallery records kept
// there under "category_dict", the vector index file paths and the rescan schedule.
// One instance per process, made at the first request.

#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"
#include "db/db_types.h"

namespace pixorant {

class SQLiteSettings;

// True when a folder can be made and removed directly under `path`. Prints
// "有权限在指定路径创建文件夹。", "没有权限在指定路径创建文件夹。" or
// "检查权限时发生错误: <error>" and never fails otherwise.
bool check_write_permission(const std::string& path);

// Conversions of values read back from Setting.ini, where numbers and switches come
// back as texts after a restart: "168" -> 168 (`fallback` when it is no integer);
// "0", "false" and "" are off, "1", "true" and non-zero numbers on.
int setting_int(const QVariant& value, int fallback);
bool setting_switch(const QVariant& value);

// A gallery's index id must be a plain name (letters, digits, '-', '_'), since it
// becomes part of paths that are written and deleted.
bool is_plain_index_id(std::string_view id);

// A gallery record's keys for what made its vectors: the identity they were made
// with, and what that identity was made of (for people and logs).
inline constexpr const char* kRecordVectorIdentity = "vector_identity";
inline constexpr const char* kRecordVectorSources = "vector_sources";

class SettingsManager {
 public:
  // The process's manager. The first request makes it on `filename` (a later request
  // gets the same one, whatever it passes) and runs the construction: data folders,
  // the upgrade of older gallery records in the settings file, the settings table.
  // A construction that failed part-way leaves initialized() false with
  // init_error() set, and the next request runs it again.
  static SettingsManager& instance(const QString& filename = QStringLiteral("Setting.ini"),
                                   QSettings::Format format = QSettings::IniFormat);
  // Forgets the process's manager and the two settings caches built on it, so the
  // next request builds them anew (tests; a child process pointed at another file).
  // Nothing may still use the old objects.
  static void reset_for_testing();
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  bool initialized() const { return initialized_; }
  const std::string& init_error() const { return init_error_; }
  // The settings file this manager uses.
  QString file_name() const { return filename_; }
  // Whether the settings table is open (it is not when the data index folder was
  // missing at construction; reads then give their defaults and writes fail).
  bool has_database() const { return sql_settings_ != nullptr; }

  // Settings file. get_value synchronises with the file first and converts nothing.
  QVariant get_value(const QString& key, const QVariant& default_value = QVariant());
  // Sets the key and writes the file; false (logged) when the file cannot be written.
  bool set_value(const QString& key, const QVariant& value);
  // Settings table: the stored value, or `default_value` for a missing key, a stored
  // null or a failed read (false, 0, "" and {} are values, not missing). A failed read
  // also sets `error` to "<img.db path>: <the database's message>"; it stays untouched
  // otherwise.
  ordered_json get_database_value(const std::string& key, const ordered_json& default_value = nullptr,
                                  std::string* error = nullptr);
  // Stores the value; a failure is logged and returned.
  ExecuteResult set_database_value(const std::string& key, const ordered_json& value);
  QVariant get_last_dir();
  void print_all_settings();

  // ---- gallery records (category_dict) ----
  // Every change is one read-change-write of the whole map inside one database
  // transaction under the table's lock: concurrent changes (other threads, other
  // processes) take turns and none undoes another. Each answers true when the change
  // was stored, false when there was nothing to change or the write failed (logged).

  // Gives `recognition_param` a new index_id (32 hex digits) and stores it as the
  // record of its `folder` when that exists (else prints "<key> is not exists").
  bool save_category_dict(ordered_json& recognition_param);
  // The same for a gallery imported again: a stored record's index_id stays, so its
  // index file goes on serving the gallery (a new id would leave the old file, and
  // its entries in the all-galleries file, behind for good).
  bool save_category_dict_again(ordered_json& recognition_param);
  // After a scan: old_folder_time, image_storage_complete 1 and the five figures of
  // `progress_info` into the record of its `folder` (when it has a non-empty record).
  bool save_category_dict_complete(const ordered_json& progress_info);
  // Which models and rules made every vector the gallery now holds (`identity` and
  // what it was made of), into the record of `category` when it has a non-empty one.
  bool save_category_vector_identity(const std::string& category, const std::string& identity,
                                     const ordered_json& sources);
  // After an index build: `indexed_image` (and `exception_image` when the report
  // counts it) into the record keyed by `folder` as given.
  bool save_category_index_complete(const ordered_json& progress_info);
  // Replaces a gallery's figures whole. A gallery without a record gets none: a
  // count that arrives after a deletion must not bring the gallery back.
  bool save_category_dict_gallery_info(const std::string& category, const ordered_json& gallery_info);
  // Sets two counts of the figures (same rule for a gallery without a record).
  bool save_category_dict_gallery_faiss_index(const std::string& category, int64_t indexed_image,
                                              int64_t exception_image);
  // The gallery's record (a copy), or an empty object; `error` as for
  // get_database_value, so that a damaged database is not taken for "no record".
  ordered_json get_category_dict(const std::string& category, std::string* error = nullptr);
  // The gallery keys in their stored order (not "\" or ":").
  std::vector<std::string> get_category_dict_keys();
  // Gallery key -> its figures with the record's main_body and main_body_name added.
  ordered_json get_gallery_info();
  // Removes the gallery's record; false when it had none.
  bool del_category(const std::string& category);
  // Turns index ids kept as texts in the settings file's older category_dict into
  // records; true when it wrote the map back.
  bool change_category_dict_structure();

  // ---- index files and rescan schedule ----
  // data_index_folder + "/" + the id + ".index": id 0 without `category` (only
  // nullopt; "" is a folder), else the gallery record's index_id. Empty when the
  // folder is not set, the gallery has no record or its id is not a plain id; also
  // empty, with `error` set as for get_database_value, when the record cannot be read.
  std::string get_category_index_path(const std::optional<std::string>& category = std::nullopt,
                                      std::string* error = nullptr);
  // Deletes the gallery's index file (never the all-galleries one); the record stays.
  // False when the file could not be deleted or the record's id is not a plain id.
  bool del_category_index(const std::string& category);
  // Stores a first next_scan_time when none is stored.
  bool _have_scan_time();
  // next_scan_time = now + the user's SCAN_TIME hours (168 when not set).
  bool update_next_scan_time();
  // Seconds from now until next_scan_time (negative once passed); nullopt when none
  // is stored or it is not a "%Y-%m-%d %H:%M:%S" text.
  std::optional<double> cal_next_scan_time();

 private:
  // Stores the record under its resolved folder as it is (see save_category_dict).
  bool store_category_dict(ordered_json& recognition_param);
  SettingsManager(QString filename, QSettings::Format format);
  void construct();
  bool init_setting_database();
  void _mkdir_all_data_folder();
  void _mkdir();
  void _mkdir_and_save(const QString& folder_key);
  // Runs `change` on the stored category_dict (an object) inside one transaction;
  // stores the map when `change` answers true.
  bool update_category_dict(const char* what, const std::function<bool(ordered_json&)>& change);
  // The record's index id as text ("" when none, or when the read failed: `error`).
  std::string record_index_id(const std::string& key, std::string* error = nullptr);

  QString filename_;
  QSettings::Format format_;
  std::mutex settings_lock_;  // guards settings_
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<SQLiteSettings> sql_settings_;
  bool initialized_ = false;
  std::string init_error_;
};

}  // namespace pixorant
