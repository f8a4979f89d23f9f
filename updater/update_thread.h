#pragma once
// The updater's worker: checks the package, ends the running main program, installs
// the package (rolling back on failure), starts the main program again and reports
// progress, the error and its end through queued signals. It touches no widget.

#include <QString>
#include <QThread>

#include <functional>
#include <memory>

#include "updater/file_ops.h"

namespace pixorant::updater {

// How a run ended, which is also the updater's exit code.
enum class UpdateOutcome {
  Installed = 0,  // the package stands
  Unchanged = 1,  // refused, or rolled back with the earlier version started again
  Failed = 2,     // the rollback or the restart failed
};

// The pauses after each progress value and after an error (0 in tests).
struct Pacing {
  int step_ms = 100;
  int error_pause_ms = 3000;
};

// What the thread does outside its own process: ending and starting the main program.
struct ProgramControl {
  // Ends every process running the program file; false (with the reason) when one
  // survives.
  std::function<bool(const QString& program, QString* error)> close;
  // Starts the program without arguments in the installation folder.
  std::function<bool(const QString& program, const QString& folder)> start;
};
ProgramControl system_program_control();

class UpdateThread : public QThread {
  Q_OBJECT
 public:
  // The package path and the main program's file name, both relative to the
  // installation folder `installation` (the updater's working folder).
  UpdateThread(QString zip_file, QString exe_file_name, QString installation = QStringLiteral("."),
               Pacing pacing = {}, ProgramControl control = system_program_control(),
               std::shared_ptr<FileOps> ops = std::make_shared<FileOps>());

  const QString zip_file;
  const QString exe_file_name;
  const QString backup_directory = QStringLiteral("./backup_/");

  // Emits start + 1 .. end, each followed by the step pause.
  void run_time(int start, int end);

  // Valid once finished() was emitted.
  UpdateOutcome outcome() const { return outcome_; }
  // One line saying how the run ended.
  QString outcome_line() const { return outcome_line_; }

 signals:
  void update_progress_signal(int value);
  void error_signal(const QString& msg);
  // The run is over; the thread's last act.
  void finished();

 protected:
  void run() override;

 private:
  void fail(const QString& msg);
  void restart_software();

  QString installation_;
  Pacing pacing_;
  ProgramControl control_;
  std::shared_ptr<FileOps> ops_;
  UpdateOutcome outcome_ = UpdateOutcome::Unchanged;
  QString outcome_line_;
};

}  // namespace pixorant::updater
