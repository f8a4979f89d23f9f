#pragma once
// The fixture of the end-to-end engine tests: a gallery under a root of the test's
// own, scanned by real scan jobs on the installation's models, and what a scan job
// reports.

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

#include "engine_scan_support.h"
#include "engine_support.h"
#include "jobs/folder_scanner.h"
#include "settings/setting_manager.h"
#include "test_support.h"

namespace jobs_test {

struct ScanRecorder {
  std::vector<pixorant::ordered_json> progress;
  std::vector<pixorant::ordered_json> finished;
  std::vector<std::string> errors;
  void attach(pixorant::FolderScanner& s) {
    using pixorant::FolderScanner;
    using pixorant::ordered_json;
    QObject::connect(&s, &FolderScanner::add_folder_process, [this](const ordered_json& r) { progress.push_back(r); });
    QObject::connect(&s, &FolderScanner::add_folder_finish, [this](const ordered_json& r) { finished.push_back(r); });
    QObject::connect(&s, &FolderScanner::folder_scan_error_msg,
                     [this](const QString& m) { errors.push_back(m.toStdString()); });
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(install_dir().empty());
    prepare_real_scans(env);
    gallery = env.gallery("gallery");
  }
  void TearDown() override { release_real_scans(env); }

  std::string index_path() { return pixorant::SettingsManager::instance().get_category_index_path(gallery); }

  EngineRoot env{"e2e"};
  std::string gallery;
};

}  // namespace jobs_test
