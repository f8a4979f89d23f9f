#pragma once
// Fixtures of the save, rebuild and engine tests: a temporary root with its own key
// file, settings file, data folders and picture table, picture records made by the
// test, and reading back the process's log.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QString>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/logger.h"
#include "core/settings.h"
#include "core/text_forms.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "pipeline/picture_record.h"
#include "settings/setting_manager.h"
#include "../search/random_vectors.h"

namespace jobs_test {

namespace fs = std::filesystem;

inline fs::path unique_root(const std::string& tag) {
  static std::atomic<int> n{0};
  const fs::path p = fs::temp_directory_path() /
                     ("pixorant-engine-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A unit vector of 512 drawn from `seed`.
inline std::vector<float> unit_vector(unsigned seed) {
  std::mt19937 gen(seed);
  return pixorant::test::random_unit(gen);
}

// Reads the lines of one level from the process's log file.
class LogLines {
 public:
  // Later constructions of the logger (models and loaders make their own) write here too.
  explicit LogLines(const fs::path& dir) : file_(dir / "mylog.log") {
    pixorant::Logger::set_default_log_file(file_.string());
    pixorant::Logger(file_.string(), false, true);
  }
  ~LogLines() {
    pixorant::Logger::set_default_log_file("");
    pixorant::Logger(file_.string(), false, false);
  }
  std::vector<std::string> lines(const std::string& level) const {
    pixorant::app_log().flush();
    std::vector<std::string> out;
    std::ifstream in(file_);
    const std::string mark = " | " + level + " | ";
    for (std::string line; std::getline(in, line);) {
      const auto pos = line.find(mark);
      if (pos != std::string::npos) out.push_back(line.substr(pos + mark.size()));
    }
    return out;
  }
  size_t count(const std::string& level, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines(level)) n += l == text;
    return n;
  }

 private:
  fs::path file_;
};

// A root with a key file and a picture table; optionally a settings store whose
// data folders lie under the root.
class EngineRoot {
 public:
  explicit EngineRoot(const std::string& tag) : root(unique_root(tag)) {}
  ~EngineRoot() {
    sql.reset();
    pool.reset();
    if (with_store_) {
      pixorant::SettingsManager::reset_for_testing();
      if (had_xdg_) setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
      else unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // Uses the root's own key file.
  void use_own_keys() { pixorant::Settings::set_key_file(root / "keys.ini"); }

  // A settings file whose data folders lie under the root, made the process's store.
  void make_store() {
    with_store_ = true;
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old, had_xdg_ = true;
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    pixorant::SettingsManager::reset_for_testing();
    fs::create_directories(data_index_folder());
    fs::create_directories(thumbnail_folder());
    std::ofstream(ini()) << "[General]\nall_data_folder=" << (root / "data").string()
                         << "\nthumbnail_folder=" << thumbnail_folder() << "\ndata_index_folder=" << data_index_folder()
                         << "\ntemp_folder=" << (root / "data/temp_folder").string() << "\n";
    auto& store = pixorant::SettingsManager::instance(QString::fromStdString(ini()));
    EXPECT_TRUE(store.initialized()) << store.init_error();
  }

  void open_table() {
    fs::create_directories(data_index_folder());
    pool = std::make_shared<pixorant::ConnPool>(db_path(), 2);
    std::string error;
    sql = pixorant::SQLiteSQLAL::create(pool, &error);
    ASSERT_NE(sql, nullptr) << error;
  }

  std::string ini() const { return (root / "Setting.ini").string(); }
  std::string data_index_folder() const { return (root / "data/data_index_folder").string(); }
  std::string thumbnail_folder() const { return (root / "data/thumbnail_folder").string(); }
  std::string db_path() const { return data_index_folder() + "/img.db"; }

  // A gallery folder (made on first use) as its key.
  std::string gallery(const std::string& name) const {
    fs::create_directories(root / name);
    return pixorant::gallery_key((root / name).string());
  }

  // The stored rows of one gallery: (id, path, image_info or "").
  struct StoredRow {
    int64_t id;
    std::string path;
    std::string image_info;
  };
  std::vector<StoredRow> rows(const std::string& gallery) {
    std::vector<StoredRow> out;
    auto q = sql->conn_pool().query("SELECT id, path, image_info FROM feature_table WHERE category = ? ORDER BY path",
                                    {pixorant::gallery_key(gallery)});
    EXPECT_TRUE(q.flag) << q.error_msg;
    for (const auto& r : q.res)
      out.push_back({pixorant::db_int(r[0]).value_or(0), pixorant::db_text(r[1]).value_or(""),
                     pixorant::db_text(r[2]).value_or("")});
    return out;
  }

  fs::path root;
  std::shared_ptr<pixorant::ConnPool> pool;
  std::unique_ptr<pixorant::SQLiteSQLAL> sql;

 private:
  bool with_store_ = false;
  bool had_xdg_ = false;
  std::string old_xdg_;
};

}  // namespace jobs_test
