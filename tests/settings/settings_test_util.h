#pragma once
// Fixtures for the settings-store tests: a temporary folder per test holding the
// settings file, the user's data home (XDG_DATA_HOME) and a key file; the manager
// and its caches are reset around each test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QSettings>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"

#include "support/temp_dir.h"

namespace pixorant::test {

namespace fs = std::filesystem;

inline fs::path unique_dir(const std::string& tag) { return testsupport::unique_temp_dir("settings-" + tag); }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An observer of the search choices that keeps every value it is handed, in order,
// and runs `on_update` (when set) on each.
class Recorder : public SettingObserver {
 public:
  void update_param(const QVariant& value) override {
    seen.push_back(value);
    if (on_update) on_update(value);
  }
  std::vector<QVariant> seen;
  std::function<void(const QVariant&)> on_update;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = unique_dir("store");
    Settings::set_key_file(root / "keys.ini");
    xdg = root / "xdg";
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg = old, had_xdg = true;
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    SettingsManager::reset_for_testing();
  }
  void TearDown() override {
    SettingsManager::reset_for_testing();
    if (had_xdg) setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  QString ini() const { return QString::fromStdString((root / "Setting.ini").string()); }
  fs::path ini_path() const { return root / "Setting.ini"; }
  SettingsManager& manager() { return SettingsManager::instance(ini()); }
  // A settings file as an earlier run left it: plain entries are texts.
  void write_plain_ini(const std::string& entries) { std::ofstream(ini_path()) << "[General]\n" << entries; }
  // Entries written by another process: made on a file of its own, then copied in,
  // so this process has no cached copy of their types.
  void write_ini_elsewhere(const std::vector<std::pair<QString, QVariant>>& entries) {
    const fs::path other = root / "other.ini";
    {
      QSettings s(QString::fromStdString(other.string()), QSettings::IniFormat);
      for (const auto& [k, v] : entries) s.setValue(k, v);
      s.sync();
    }
    const bool fresh = !fs::exists(ini_path());
    std::ofstream out(ini_path(), std::ios::app);
    if (fresh) out << "[General]\n";
    out << read_file(other).substr(std::string("[General]\n").size());
  }
  // A settings file with the four data folders under this test's folder.
  void write_folders_ini() {
    write_plain_ini("all_data_folder=" + (root / "data").string() + "\nthumbnail_folder=" +
                    (root / "data/thumbnail_folder").string() + "\ndata_index_folder=" +
                    (root / "data/data_index_folder").string() + "\ntemp_folder=" +
                    (root / "data/temp_folder").string() + "\n");
  }

  fs::path root, xdg;
  std::string old_xdg;
  bool had_xdg = false;
};

}  // namespace pixorant::test
