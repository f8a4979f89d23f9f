/*
 * Runs UpdateThread against a temporary installation and checks its signals, outcome and files.
 * run_thread replaces closing and starting the program with recorders, lets the thread run to its
 * end and returns all it saw in a Run. Together the tests fix the order of a run: the package is
 * checked, the program is closed, progress begins, files change and the program is started again,
 * also after a failed install.
 */
#include "updater/update_thread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "updater/updater_support.h"

using namespace pixorant::updater;
using namespace pixorant::testsupport;

namespace {

// Runs a thread with recording program control and no pauses; collects what it emits.
struct Run {
  std::vector<int> progress;
  std::vector<QString> errors;
  int finished = 0;
  std::vector<QString> closed, started;
  UpdateOutcome outcome = UpdateOutcome::Unchanged;
};

Run run_thread(const fs::path& install, const QString& zip, bool close_ok = true, bool start_ok = true) {
  Run r;
  ProgramControl control;
  // Captures r by reference, as the other callbacks do, so r must outlive the thread.
  control.close = [&](const QString& program, QString* error) {
    r.closed.push_back(program);
    if (!close_ok) *error = QStringLiteral("1 process(es) did not end");
    return close_ok;
  };
  control.start = [&](const QString& program, const QString& folder) {
    r.started.push_back(program + " in " + folder);
    return start_ok;
  };
  UpdateThread thread(zip, QStringLiteral("Lumivane"), QString::fromStdString(install.string()), Pacing{0, 0},
                      control);
  // No receiver object is given, so these lambdas run directly in the emitting thread and need no
  // event loop here. They write to r without a lock, which holds only because r is not read until
  // wait() has returned.
  QObject::connect(&thread, &UpdateThread::update_progress_signal, [&](int v) { r.progress.push_back(v); });
  QObject::connect(&thread, &UpdateThread::error_signal, [&](const QString& m) { r.errors.push_back(m); });
  QObject::connect(&thread, &UpdateThread::finished, [&] { ++r.finished; });
  thread.start();
  thread.wait();
  r.outcome = thread.outcome();
  return r;
}

}  // namespace

// The start value itself is left out, so 11 to 15 gives 12, 13, 14, 15. An end at or below the
// start emits nothing. run_time is called directly, without starting the thread.
TEST(RunTime, EmitsFromStartPlusOneToEnd) {
  struct Case {
    int start, end;
    std::vector<int> values;
  };
  const Case cases[] = {
      {0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {11, 15, {12, 13, 14, 15}},
      {7, 7, {}},
      {9, 3, {}},
  };
  for (const auto& c : cases) {
    UpdateThread thread(QStringLiteral("p.zip"), QStringLiteral("Lumivane"), QStringLiteral("."), Pacing{0, 0});
    std::vector<int> got;
    QObject::connect(&thread, &UpdateThread::update_progress_signal, [&](int v) { got.push_back(v); });
    thread.run_time(c.start, c.end);
    EXPECT_EQ(got, c.values) << c.start << ".." << c.end;
  }
}

TEST(UpdateThread, AFullRunEmits95ValuesThenRestartsAndFinishes) {
  InstallFixture f;
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new", S_IFREG | 0755}, {"deleted_files.txt", "readme.txt\n"}}));
  auto r = run_thread(f.root, QStringLiteral("update_zip_folder/pkg.zip"));
  EXPECT_EQ(r.outcome, UpdateOutcome::Installed);
  ASSERT_EQ(r.progress.size(), 95u);
  for (std::size_t i = 1; i < r.progress.size(); ++i) EXPECT_LT(r.progress[i - 1], r.progress[i]);
  // A range that starts one past the end of the last one leaves a gap: 0 to 10 followed by 11 to
  // 15 goes from 10 straight to 12. Five such gaps in 1 to 100 leave the 95 values.
  for (int missing : {11, 16, 31, 81, 91})
    EXPECT_EQ(std::count(r.progress.begin(), r.progress.end(), missing), 0) << missing;
  EXPECT_EQ(r.progress.front(), 1);
  EXPECT_EQ(r.progress.back(), 100);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.finished, 1);
  const QString root = QString::fromStdString(f.root.string());
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0], root + "/Lumivane in " + root);
  EXPECT_EQ(read_file(f.root / "Lumivane"), "new");
}

TEST(UpdateThread, StopsBeforeAnyChangeWhenThePackageIsRefusedOrTheProgramWillNotEnd) {
  struct Case {
    const char* what;
    bool zip;
    bool close_ok;
    std::size_t closed;   // a refused package leaves the program running
    std::size_t started;  // what did end of it comes back
  };
  const Case cases[] = {
      {"a refused package", false, true, 0, 0},
      {"a program that will not end", true, false, 1, 1},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    // The else belongs to if (c.zip), because ASSERT_TRUE expands to a statement that already has
    // its own else.
    if (c.zip) ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new"}, {"deleted_files.txt", ""}}));
    else write_file(f.package(), "not a zip");
    const Snapshot before = snapshot(f.root);
    auto r = run_thread(f.root, QStringLiteral("update_zip_folder/pkg.zip"), c.close_ok);
    EXPECT_EQ(r.outcome, UpdateOutcome::Unchanged) << c.what;
    EXPECT_EQ(r.closed.size(), c.closed) << c.what;
    EXPECT_EQ(r.started.size(), c.started) << c.what;
    // Progress starts only once the package is accepted and the program has ended, so both cases
    // stop before the first value.
    EXPECT_TRUE(r.progress.empty()) << c.what;
    EXPECT_EQ(r.errors.size(), 1u) << c.what;
    EXPECT_EQ(r.finished, 1) << c.what;
    EXPECT_EQ(snapshot(f.root), before) << c.what;
  }
}

TEST(UpdateThread, AFailedInstallIsRolledBackReportedAndTheOldProgramStarted) {
  InstallFixture f;
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new", S_IFREG | 0755},
                                      {"big.bin", "DAMAGE-ME-PLEASE-0123456789", S_IFREG | 0644, false, true},
                                      {"deleted_files.txt", ""}}));
  // The damage gets past the check of the package and shows only when big.bin is read during the
  // install. That is why progress has already reached 15, where a refused package would emit none.
  ASSERT_TRUE(damage_file(f.package(), "DAMAGE-ME"));
  const Snapshot before = snapshot(f.root);
  auto r = run_thread(f.root, QStringLiteral("update_zip_folder/pkg.zip"));
  EXPECT_EQ(r.outcome, UpdateOutcome::Unchanged);
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back(), 15);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].contains(QStringLiteral("big.bin"))) << r.errors[0].toStdString();
  // One start call, although the install failed: the program was closed for the update and has to
  // come back.
  EXPECT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.finished, 1);
  EXPECT_EQ(snapshot(f.root), before);
}

TEST(UpdateThread, AProgramThatCannotBeStartedIsReportedAndTheRunStillFinishes) {
  InstallFixture f;
  ASSERT_TRUE(write_zip(f.package(), {{"x.txt", "x"}, {"deleted_files.txt", ""}}));
  auto r = run_thread(f.root, QStringLiteral("update_zip_folder/pkg.zip"), true, false);
  // Failed, not Unchanged: the new files are in place and progress reached 100, and a start that
  // fails does not roll them back.
  EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
  EXPECT_EQ(r.progress.back(), 100);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].contains(QStringLiteral("Lumivane")));
  EXPECT_EQ(r.finished, 1);
  EXPECT_EQ(read_file(f.root / "x.txt"), "x");
}
