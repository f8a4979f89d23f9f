#pragma once
// Shared pieces of the job tests: the Qt application, temporary folders, the
// host program of the job processes, and waiting on signals.

#include <QCoreApplication>
#include <QTest>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "jobs/child_roles.h"
#include "jobs/job_process_setup.h"
#include "jobs/scan_services.h"

#include "support/temp_dir.h"

namespace jobs_test {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "jobs_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

inline std::string thumbnails_for_tests() {
  return (std::filesystem::temp_directory_path() / "pixorant-jobs-thumbnails").string();
}

// The test host of the job roles (tests/jobs/test_child_host.cpp). Runners read a
// thumbnail folder of the tests' own instead of the user's settings.
inline void use_test_host() {
  app();
  pixorant::set_child_program(JOBS_TEST_HOST);
  pixorant::scan_services().thumbnail_folder = [] { return thumbnails_for_tests(); };
  // The scripted job processes use no settings store.
  pixorant::set_job_process_arguments_provider([] { return std::vector<std::string>{}; });
}

using TempDir = pixorant::testsupport::TempDir;

// A small file at `p`, with the folders above it.
inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Runs the event loop until `done` holds or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  return QTest::qWaitFor(done, timeout_ms);
}

// Runs the event loop for `ms` (to show that something does not happen).
inline void settle(int ms) { QTest::qWait(ms); }

}  // namespace jobs_test
