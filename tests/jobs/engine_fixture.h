#pragma once
// The fixture of the end-to-end engine tests: a gallery under a root of the test's
// own, the program's executable as the scan process on the installation's models,
// and what a scan job reports.

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/thumbnail.h"
#include "engine_scan_support.h"
#include "engine_support.h"
#include "jobs/child_roles.h"
#include "jobs/folder_scanner.h"
#include "jobs/job_process_setup.h"
#include "jobs/scan_services.h"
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
    app();
    // The scan process is the program itself; it opens this test's settings file
    // and the installation's keys, which the installed models are encrypted with.
    pixorant::set_child_program((install_dir() / "Lumivane").string());
    pixorant::set_job_process_arguments_provider(nullptr);
    pixorant::reset_scan_services();
    pixorant::Settings::set_key_file(install_dir() / "keys.ini");
    env.make_store();
    pixorant::install_settings_thumbnail_folder();
    env.open_table();
    gallery = env.gallery("gallery");
  }
  void TearDown() override {
    pixorant::set_thumbnail_folder_provider({});
    pixorant::set_job_process_arguments_provider([] { return std::vector<std::string>{}; });
    env.sql.reset();
    env.pool.reset();
  }

  std::string index_path() { return pixorant::SettingsManager::instance().get_category_index_path(gallery); }

  EngineRoot env{"e2e"};
  std::string gallery;
};

}  // namespace jobs_test
