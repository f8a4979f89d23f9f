/*
 * Owns the application's persistent settings: a QSettings file for plain values, and a settings
 * table in img.db for the gallery records and the next scan time. Construction goes from the file
 * to the folders, then to the database inside the index folder, and instance() repeats it until it
 * succeeds. Changes to gallery records go through update_category_dict, which edits the whole
 * "category_dict" value in one callback. Records are keyed by folder, and the index_id in each
 * names its index file. settings_lock_ guards the QSettings object only.
 */
#include "settings/setting_manager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/logger.h"
#include "core/settings.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_settings.h"
#include "db/variant_json.h"
#include "platform/data_folders.h"
#include "settings/setting_change_value.h"
#include "settings/setting_subject.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::mutex& instance_mutex() {
  static std::mutex* m = new std::mutex;  // outlives every static destructor
  return *m;
}
std::unique_ptr<SettingsManager>& instance_slot() {
  static auto* slot = new std::unique_ptr<SettingsManager>;
  return *slot;
}

// Drive letters exist only on Windows; elsewhere the "D:" defaults always move to
// the user's application-data folder.
#ifdef _WIN32
constexpr bool kDriveLetters = true;
#else
constexpr bool kDriveLetters = false;
#endif

// An unknown key gives the empty text.
std::string default_folder_constant(const QString& key) {
  if (key == QLatin1String("all_data_folder")) return Settings::all_data_folder;
  if (key == QLatin1String("thumbnail_folder")) return Settings::thumbnail_folder;
  if (key == QLatin1String("data_index_folder")) return Settings::data_index_folder;
  if (key == QLatin1String("temp_folder")) return Settings::temp_folder;
  return {};
}

// The modification time of a file or folder as local time text; "" (after printing
// the error) when it cannot be read.
std::string get_update_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    print_line("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path + "'");
    return {};
  }
  return local_time_text(st.st_mtime);
}

// Wall-clock fields as seconds, without time zone or daylight-saving correction.
std::optional<int64_t> wall_clock_seconds(std::string_view text) {
  // The fixed length, as in "2024-05-01 08:00:00", is what makes the indexing of separator
  // positions below valid.
  if (text.size() != 19) return std::nullopt;
  int y, mo, d, h, mi, s;
  char tail;
  const std::string t(text);
  // The trailing %c must find nothing: a seventh conversion would mean text after the seconds.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
  // sscanf's %2d skips blanks and accepts signs, so the separators are also checked at their exact
  // positions.
  if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm rewrites `tm` into a valid date: month 13 becomes January of the next year, which the
  // comparison below then notices.
  const std::time_t secs = timegm(&tm);
  // Reject fields that the normalisation moved (such as month 13 or 25 o'clock).
  if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi ||
      tm.tm_sec != s)
    return std::nullopt;
  return static_cast<int64_t>(secs);
}

std::string wall_clock_text(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The seconds already hold local clock fields, so they are unpacked as UTC; localtime_r would
  // apply the zone offset a second time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int64_t wall_clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Packs the local fields as if they were UTC: 14:00 on the local clock gives the seconds of
  // 14:00 UTC. The result is comparable with wall_clock_seconds but is not a real timestamp.
  return static_cast<int64_t>(timegm(&tm));
}

// Returns a pointer into `obj`, or null when it is no object or lacks the name. The pointer is
// good only while `obj` lives and is not changed.
const ordered_json* member(const ordered_json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// ---- free functions ----

bool check_write_permission(const std::string& path) {
  const fs::path test = fs::path(path) / "Pixor_temp_test_dir";
  std::error_code ec;
  // create_directory returns false without an error when the folder is already there. That case is
  // turned into file_exists below, so a leftover test folder makes the check answer false and is
  // not removed.
  if (fs::create_directory(test, ec)) {
    fs::remove(test, ec);
  } else if (!ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (!ec) {
    print_line("有权限在指定路径创建文件夹。");
    return true;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    print_line("没有权限在指定路径创建文件夹。");
    return false;
  }
  print_line("检查权限时发生错误: [Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
             test.string() + "'");
  return false;
}

// Text is parsed as well: "168" gives 168, while "abc" or a null value gives the fallback.
int setting_int(const QVariant& value, int fallback) {
  bool ok = false;
  const int n = value.toInt(&ok);
  return ok ? n : fallback;
}

// QVariant reads the texts "", "0" and "false" as false and other text as true, which suits
// switches that come back from the file as text.
bool setting_switch(const QVariant& value) { return value.toBool(); }

// Index ids become file names, so only ASCII letters, digits, '-' and '_' pass. Without dots and
// slashes an id cannot lead out of the index folder.
bool is_plain_index_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// ---- construction ----

SettingsManager& SettingsManager::instance(const QString& filename, QSettings::Format format) {
  std::lock_guard<std::mutex> g(instance_mutex());
  auto& slot = instance_slot();
  // The arguments count only for the call that creates the object; later calls get the existing
  // one whatever they pass.
  if (!slot) slot.reset(new SettingsManager(filename, format));
  // After a failed construction initialized_ is still false, so the next call tries again on the
  // same object. construct runs under the instance mutex, which is not recursive, so nothing it
  // calls may call instance().
  if (!slot->initialized_) slot->construct();
  return *slot;
}

void SettingsManager::reset_for_testing() {
  // The value cache holds a plain pointer to the manager, so it must go first. Its factory mutex
  // is also released before the instance mutex is taken, which avoids locking the two in the
  // opposite order to create_setting_change_value.
  SettingChangeValueFactory::reset_for_testing();
  SettingSubjectFactory::reset_for_testing();
  std::lock_guard<std::mutex> g(instance_mutex());
  instance_slot().reset();
}

SettingsManager::SettingsManager(QString filename, QSettings::Format format)
    : filename_(std::move(filename)), format_(format) {}

SettingsManager::~SettingsManager() = default;

void SettingsManager::construct() {
  // construct may be a repeat after a failure, so the earlier error and table are dropped first.
  init_error_.clear();
  sql_settings_.reset();
  {
    // The lock covers just the replacement: the steps below call get_value and set_value, which
    // take the same non-recursive lock.
    std::lock_guard<std::mutex> g(settings_lock_);
    settings_ = std::make_unique<QSettings>(filename_, format_);
  }
  // The order matters: the index folder must exist before the database is opened in it, and old
  // gallery entries must be converted in the settings file before the table's one-time copy reads
  // that file.
  _mkdir_all_data_folder();
  change_category_dict_structure();
  if (!init_setting_database()) {
    app_log().error("设置初始化失败: " + init_error_);
    return;
  }
  initialized_ = true;
}

void SettingsManager::_mkdir_all_data_folder() {
  const QVariant root = get_value(QStringLiteral("all_data_folder"));
  if (!root.toString().isEmpty()) {
    // A folder key missing beside a chosen root is chosen as on a first run.
    for (const char* key : {"thumbnail_folder", "data_index_folder", "temp_folder"})
      if (get_value(QString::fromLatin1(key)).toString().isEmpty()) _mkdir_and_save(QString::fromLatin1(key));
    _mkdir();
    return;
  }
  for (const char* key : {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"})
    _mkdir_and_save(QString::fromLatin1(key));
}

void SettingsManager::_mkdir() {
  for (const char* key : {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"}) {
    const QString path = get_value(QString::fromLatin1(key)).toString();
    // A configured folder that has disappeared is made again together with its missing parents.
    if (!path.isEmpty() && !QFileInfo(path).isDir()) QDir().mkpath(path);
  }
}

void SettingsManager::_mkdir_and_save(const QString& folder_key) {
  std::string path = default_folder_constant(folder_key);
  // Drive D is asked only where there are drive letters: elsewhere "D:\\" is no folder
  // of this machine, and asking would only log an error at every first run.
  const bool drive_d = kDriveLetters && check_write_permission("D:\\");
  if (!drive_d) path = platform::default_data_folder(path);
  const QString native = QDir::toNativeSeparators(QString::fromStdString(path));
  QDir().mkpath(native);
  // The chosen path is stored, so later starts find the key filled and keep this folder.
  set_value(folder_key, native);
}

namespace {

// The database is missing or empty while index files of an earlier one are in its
// folder: the text that says so, else nullopt.
std::optional<std::string> lost_database_text(const std::string& folder, const std::string& db_path) {
  std::error_code ec;
  // A missing file sets `ec` and an empty one gives size 0; both lead on to the search for index
  // files. With no index file in the folder this is an ordinary first run, and nullopt lets the
  // database be created.
  const auto size = fs::file_size(db_path, ec);
  if (!ec && size > 0) return std::nullopt;
  // The non-throwing forms are used throughout, so a folder that cannot be listed ends the loop
  // and counts as having no index files.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".index")
      return db_path + ": 图片数据库丢失（索引文件仍在），请从备份恢复 img.db";
  }
  return std::nullopt;
}

}  // namespace

bool SettingsManager::init_setting_database() {
  const QString folder = get_value(QStringLiteral("data_index_folder")).toString();
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    print_line("数据文件夹创建失败，请联系客服寻求帮助");
    return true;  // no table in this process; not a failed construction
  }
  const std::string db_path = folder.toStdString() + "/img.db";
  print_line(db_path);
  if (const auto lost = lost_database_text(folder.toStdString(), db_path)) {
    // Opening would make a new, empty one beside the index files of the old: every
    // gallery record and picture row gone without a word.
    init_error_ = *lost;
    app_log().error("init_setting_database: " + *lost);
    return false;
  }
  auto pool = std::make_shared<ConnPool>(db_path, 3);
  std::string error;
  // The one-time copy reads the same settings file this manager uses.
  sql_settings_ = SQLiteSettings::create(pool, &error, "settings_table", filename_);
  if (!sql_settings_) {
    init_error_ = db_path + ": " + error;
    return false;
  }
  return true;
}

// ---- settings file and settings table ----

QVariant SettingsManager::get_value(const QString& key, const QVariant& default_value) {
  std::lock_guard<std::mutex> g(settings_lock_);
  if (!settings_) return default_value;
  // Syncing before the read picks up changes that other processes or QSettings objects made to the
  // file.
  settings_->sync();
  return settings_->value(key, default_value);
}

bool SettingsManager::set_value(const QString& key, const QVariant& value) {
  std::lock_guard<std::mutex> g(settings_lock_);
  if (!settings_) return false;
  // A QSettings keeps its first error for good: after one, judge this write on a
  // fresh object.
  if (settings_->status() != QSettings::NoError) settings_ = std::make_unique<QSettings>(filename_, format_);
  settings_->setValue(key, value);
  settings_->sync();
  // sync has just tried to write the file, so the status tells whether this value was saved.
  if (settings_->status() == QSettings::NoError) return true;
  app_log().error("设置文件写入失败: " + filename_.toStdString() + " (" + key.toStdString() + ")");
  return false;
}

ordered_json SettingsManager::get_database_value(const std::string& key, const ordered_json& default_value,
                                                 std::string* error) {
  // Without an open table the default is returned and `error` stays untouched, so this case looks
  // like a key that was never stored.
  if (!sql_settings_) return default_value;
  std::string why;
  auto v = sql_settings_->get_sql_value(key, &why);
  // A failed read still returns the default. A caller that must tell damage from absence has to
  // pass `error` and start with it empty, since success does not clear it.
  if (!why.empty()) {
    const std::string text = sql_settings_->conn_pool().poolRAII()->db_name() + ": " + why;
    app_log().error("设置表读取失败 (" + key + "): " + text);
    if (error) *error = text;
  }
  return v ? *v : default_value;
}

ExecuteResult SettingsManager::set_database_value(const std::string& key, const ordered_json& value) {
  if (!sql_settings_) {
    app_log().error("设置表未打开, 无法保存 " + key);
    return {-1, "the settings table is not open"};
  }
  ExecuteResult r = sql_settings_->add_sql_data(key, value);
  if (!r.ok()) app_log().error("设置表写入失败 (" + key + "): " + r.error_msg);
  return r;
}

QVariant SettingsManager::get_last_dir() {
  std::lock_guard<std::mutex> g(settings_lock_);
  // Reads without a sync, so it answers from what the QSettings object already holds.
  return settings_ ? settings_->value(QStringLiteral("last_dir")) : QVariant();
}

void SettingsManager::print_all_settings() {
  std::lock_guard<std::mutex> g(settings_lock_);
  if (!settings_) return;
  for (const QString& key : settings_->allKeys())
    print_line(key.toStdString() + ": " + variant_text(settings_->value(key)));
}

// ---- gallery records ----

bool SettingsManager::update_category_dict(const char* what, const std::function<bool(ordered_json&)>& change) {
  if (!sql_settings_) {
    app_log().error(std::string(what) + ": 设置表未打开");
    return false;
  }
  bool wrote = false;
  const ExecuteResult r =
      sql_settings_->update_sql_value("category_dict", [&](std::optional<ordered_json>& stored) {
        // A stored value that is missing or not an object is treated as an empty dictionary, so
        // the first gallery needs no special case.
        ordered_json dict = stored && stored->is_object() ? *stored : ordered_json::object();
        if (!change(dict)) return false;
        stored = std::move(dict);
        wrote = true;
        return true;
      });
  if (!r.ok()) {
    app_log().error(std::string(what) + ": 图库记录写入失败: " + r.error_msg);
    return false;
  }
  return wrote;
}

// Saves a record for a folder that may already have one. A usable stored index_id is carried over,
// so the gallery keeps pointing at its existing index file; otherwise save_category_dict gives it
// a new id. Either way the id is also written into the caller's object.
bool SettingsManager::save_category_dict_again(ordered_json& recognition_param) {
  if (!recognition_param.is_object()) return false;
  const ordered_json* folder = member(recognition_param, "folder");
  if (folder && folder->is_string()) {
    const ordered_json stored = get_category_dict(folder->get<std::string>());
    const ordered_json* id = member(stored, "index_id");
    if (id && id->is_string() && is_plain_index_id(id->get<std::string>())) {
      recognition_param["index_id"] = *id;
      return store_category_dict(recognition_param);
    }
  }
  return save_category_dict(recognition_param);
}

bool SettingsManager::save_category_dict(ordered_json& recognition_param) {
  if (!recognition_param.is_object()) return false;
  // Id128 gives 32 hexadecimal digits without braces or dashes, which is_plain_index_id accepts.
  recognition_param["index_id"] = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  return store_category_dict(recognition_param);
}

bool SettingsManager::store_category_dict(ordered_json& recognition_param) {
  const ordered_json* folder = member(recognition_param, "folder");
  if (!folder || !folder->is_string()) {
    app_log().error("save_category_dict: 图库记录缺少 folder");
    return false;
  }
  const std::string key = gallery_key(folder->get<std::string>());
  std::error_code ec;
  if (!fs::exists(key, ec)) {
    print_line(key + " is not exists");
    return false;
  }
  return update_category_dict("save_category_dict", [&](ordered_json& dict) {
    // Replaces the whole record: fields of the old one that `recognition_param` does not carry,
    // such as gallery_info, are gone afterwards.
    dict[key] = recognition_param;
    return true;
  });
}

bool SettingsManager::save_category_dict_complete(const ordered_json& progress_info) {
  static const char* const kFigures[] = {"image_total", "pending_image", "inventory_image", "indexed_image",
                                         "exception_image"};
  const ordered_json* folder = member(progress_info, "folder");
  bool complete = folder && folder->is_string();
  // Each figure must be present before anything is stored, because the callback below reads them
  // with at(), which throws on a missing key.
  for (const char* f : kFigures) complete = complete && member(progress_info, f);
  if (!complete) {
    app_log().error("save_category_dict_complete: 进度信息不完整: " + json_dumps(progress_info));
    return false;
  }
  const std::string key = gallery_key(folder->get<std::string>());
  // Read before the update so the callback does no file access of its own; it is empty when the
  // folder cannot be read.
  const std::string folder_time = get_update_time(key);
  return update_category_dict("save_category_dict_complete", [&](ordered_json& dict) {
    auto it = dict.find(key);
    // Only an existing record is completed. A gallery deleted while its scan was running is not
    // brought back with just these figures.
    if (it == dict.end() || !it->is_object() || it->empty()) return false;
    ordered_json& rec = *it;
    rec["old_folder_time"] = folder_time;
    rec["image_storage_complete"] = 1;
    if (!rec.contains("gallery_info") || !rec["gallery_info"].is_object()) rec["gallery_info"] = ordered_json::object();
    for (const char* f : kFigures) rec["gallery_info"][f] = progress_info.at(f);
    return true;
  });
}

bool SettingsManager::save_category_vector_identity(const std::string& category, const std::string& identity,
                                                    const ordered_json& sources) {
  const std::string key = gallery_key(category);
  return update_category_dict("save_category_vector_identity", [&](ordered_json& dict) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_object() || it->empty()) return false;
    // An absent field reads as null and so differs from any identity text. When both fields
    // already match, nothing is written and the method returns false, which here does not mean an
    // error.
    if (it->value(kRecordVectorIdentity, ordered_json()) == identity &&
        it->value(kRecordVectorSources, ordered_json()) == sources)
      return false;
    (*it)[kRecordVectorIdentity] = identity;
    (*it)[kRecordVectorSources] = sources;
    return true;
  });
}

bool SettingsManager::save_category_index_complete(const ordered_json& progress_info) {
  const ordered_json* folder = member(progress_info, "folder");
  const ordered_json* indexed = member(progress_info, "indexed_image");
  if (!folder || !folder->is_string() || !indexed) {
    app_log().error("save_category_index_complete: 进度信息不完整: " + json_dumps(progress_info));
    return false;
  }
  print_line("save_category_index_complete " + json_dumps(progress_info));
  const std::string key = folder->get<std::string>();
  return update_category_dict("save_category_index_complete", [&](ordered_json& dict) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_object() || it->empty()) return false;
    if (!it->contains("gallery_info") || !(*it)["gallery_info"].is_object())
      (*it)["gallery_info"] = ordered_json::object();
    (*it)["gallery_info"]["indexed_image"] = *indexed;
    // A rebuild counts the gallery's failed pictures too: re-reads since the last
    // scan may have made some whole.
    if (const ordered_json* failed = member(progress_info, "exception_image"); failed && failed->is_number_integer())
      (*it)["gallery_info"]["exception_image"] = *failed;
    return true;
  });
}

// Replaces gallery_info as a whole, unlike the methods that merge single figures into it. The
// record must exist; nothing is created for an unknown gallery.
bool SettingsManager::save_category_dict_gallery_info(const std::string& category, const ordered_json& gallery_info) {
  const std::string key = gallery_key(category);
  return update_category_dict("save_category_dict_gallery_info", [&](ordered_json& dict) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_object()) return false;
    (*it)["gallery_info"] = gallery_info;
    return true;
  });
}

bool SettingsManager::save_category_dict_gallery_faiss_index(const std::string& category, int64_t indexed_image,
                                                             int64_t exception_image) {
  const std::string key = gallery_key(category);
  std::string text;
  const bool stored = update_category_dict("save_category_dict_gallery_faiss_index", [&](ordered_json& dict) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_object()) return false;
    if (!it->contains("gallery_info") || !(*it)["gallery_info"].is_object())
      (*it)["gallery_info"] = ordered_json::object();
    (*it)["gallery_info"]["indexed_image"] = indexed_image;
    (*it)["gallery_info"]["exception_image"] = exception_image;
    // The text is taken inside the callback, where the changed dictionary is at hand, but printed
    // only once the write has succeeded.
    text = json_dumps(dict);
    return true;
  });
  if (stored) print_line(text);
  return stored;
}

ordered_json SettingsManager::get_category_dict(const std::string& category, std::string* error) {
  const std::string key = gallery_key(category);
  const ordered_json dict = get_database_value("category_dict", ordered_json::object(), error);
  const ordered_json* rec = member(dict, key);
  // An unknown gallery and a failed read both give an empty object; only `error` tells them apart.
  return rec && rec->is_object() ? *rec : ordered_json::object();
}

std::vector<std::string> SettingsManager::get_category_dict_keys() {
  const ordered_json dict = get_database_value("category_dict");
  print_line("get_category_dict_keys " + (dict.is_null() ? std::string("None") : json_dumps(dict)));
  std::vector<std::string> out;
  if (!dict.is_object()) return out;
  // The keys "\" and ":" are not listed as galleries; get_gallery_info leaves them out in the same
  // way.
  for (auto it = dict.begin(); it != dict.end(); ++it)
    if (it.key() != "\\" && it.key() != ":") out.push_back(it.key());
  return out;
}

ordered_json SettingsManager::get_gallery_info() {
  const ordered_json dict = get_database_value("category_dict", ordered_json::object());
  ordered_json out = ordered_json::object();
  if (!dict.is_object()) return out;
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    if (it.key() == "\\" || it.key() == ":") continue;
    const ordered_json& rec = it.value();
    if (!rec.is_object() || rec.empty()) continue;
    const ordered_json* info = member(rec, "gallery_info");
    // Works on a copy, so the two added fields appear in the answer without entering the stored
    // record. A gallery without figures is still listed, with main_body and main_body_name alone.
    ordered_json figures = info && info->is_object() ? *info : ordered_json::object();
    const ordered_json* mb = member(rec, "main_body");
    const ordered_json* mbn = member(rec, "main_body_name");
    figures["main_body"] = mb ? *mb : ordered_json("");
    figures["main_body_name"] = mbn ? *mbn : ordered_json("");
    out[it.key()] = std::move(figures);
  }
  return out;
}

bool SettingsManager::del_category(const std::string& category) {
  print_line("del_category");
  const std::string key = gallery_key(category);
  // True only when a record was removed. The index file stays, and its name is known only through
  // this record, so del_category_index has to run first: afterwards it finds no id and reports
  // success without deleting anything.
  return update_category_dict("del_category", [&](ordered_json& dict) { return dict.erase(key) > 0; });
}

bool SettingsManager::change_category_dict_structure() {
  const QVariant value = get_value(QStringLiteral("category_dict"), QVariantMap());
  // Works on the copy in the settings file, not on the table. A missing, empty or differently
  // typed value needs no conversion.
  if (value.metaType().id() != QMetaType::QVariantMap) return false;
  QVariantMap dict = value.toMap();
  if (dict.isEmpty()) return false;
  bool changed = false;
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    // In the older form an entry's value is just its index id as text. Such entries become records
    // that keep the id and start as not completely stored; entries of another type are passed
    // over, so a second run changes nothing.
    if (it.value().metaType().id() != QMetaType::QString) continue;
    QVariantMap rec;
    rec.insert(QStringLiteral("index_id"), it.value().toString());
    rec.insert(QStringLiteral("main_body"), false);
    rec.insert(QStringLiteral("sub_class"), QString(""));
    rec.insert(QStringLiteral("cid"), QString(""));
    rec.insert(QStringLiteral("old_folder_time"), QString(""));
    rec.insert(QStringLiteral("image_storage_complete"), false);
    it.value() = rec;
    changed = true;
  }
  if (!changed) return false;
  return set_value(QStringLiteral("category_dict"), dict);
}

// ---- index files and rescan schedule ----

std::string SettingsManager::record_index_id(const std::string& key, std::string* error) {
  const ordered_json dict = get_database_value("category_dict", ordered_json::object(), error);
  const ordered_json* rec = member(dict, key);
  const ordered_json* id = rec ? member(*rec, "index_id") : nullptr;
  if (!id) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return std::to_string(id->get<int64_t>());
  return {};
}

std::string SettingsManager::get_category_index_path(const std::optional<std::string>& category,
                                                     std::string* error) {
  std::string key_text = "None";
  // Without a category the id stays "0", which leads to the file "0.index".
  std::string id = "0";
  if (category) {
    key_text = gallery_key(*category);
    std::string why;
    id = record_index_id(key_text, &why);
    // A failed read returns here with the reason, before the empty id could pass for a gallery
    // that simply has no index.
    if (!why.empty()) {
      if (error) *error = why;
      return {};
    }
  }
  const QString folder = get_value(QStringLiteral("data_index_folder")).toString();
  std::string path;
  if (folder.isEmpty()) {
    app_log().warning("get_category_index_path: data_index_folder 未设置");
  } else if (!is_plain_index_id(id) || (category && id == "0")) {
    // A gallery never owns id 0: that file is the index over all galleries, and a
    // gallery build writing it would overwrite every other gallery's entries.
    if (!id.empty()) app_log().warning("get_category_index_path: 索引编号无效: " + id);
  } else {
    path = folder.toStdString() + "/" + id + ".index";
  }
  print_line("get_category_index_path " + key_text + " " + path);
  return path;
}

bool SettingsManager::del_category_index(const std::string& category) {
  print_line("del_category_index");
  const std::string id = record_index_id(gallery_key(category));
  // No record or no id means there is no file to name, which counts as done.
  if (id.empty()) return true;
  if (!is_plain_index_id(id) || id == "0") {
    // Never a path outside the index folder, nor the all-galleries index.
    app_log().warning("del_category_index: 索引编号无效: " + id);
    return false;
  }
  const QString folder = get_value(QStringLiteral("data_index_folder")).toString();
  if (folder.isEmpty()) return true;
  const std::string path = folder.toStdString() + "/" + id + ".index";
  std::error_code ec;
  // Removing a file that does not exist sets no error, so repeating the call still succeeds.
  fs::remove(path, ec);
  if (ec) {
    app_log().error("del_category_index: " + path + ": " + ec.message());
    return false;
  }
  print_line(path + " 已删除");
  return true;
}

bool SettingsManager::_have_scan_time() {
  const ordered_json stored = get_database_value("next_scan_time");
  // A missing or empty time starts the first schedule. Any other stored value is kept without
  // being parsed; cal_next_scan_time is where a malformed one shows.
  if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty())) return update_next_scan_time();
  return true;
}

bool SettingsManager::update_next_scan_time() {
  const int hours = setting_int(get_value(QStringLiteral("SCAN_TIME"), 168), 168);
  // Widened before multiplying, since an int would overflow above 596523 hours. The default of 168
  // hours adds 604800 seconds, which is seven days.
  const std::string text = wall_clock_text(wall_clock_now() + int64_t{hours} * 3600);
  print_line("next_scan_time " + text);
  return set_database_value("next_scan_time", text).ok();
}

// Seconds left until the stored time, negative once it has passed: with 12:00:00 stored, 11:30:00
// gives 1800 and 12:10:00 gives -600. A value that is missing, not text or not a valid time gives
// nullopt, so callers must not read that as "due now".
std::optional<double> SettingsManager::cal_next_scan_time() {
  const ordered_json stored = get_database_value("next_scan_time");
  if (!stored.is_string()) return std::nullopt;
  const auto due = wall_clock_seconds(stored.get<std::string>());
  if (!due) return std::nullopt;
  return static_cast<double>(*due - wall_clock_now());
}

}  // namespace pixorant
