/*
 * Runs one update on a worker thread: check the package, close the main program, apply the
 * package, start the program again. The run's result gathers in outcome_ and outcome_line_, which
 * the worker writes without a lock, so another thread may read them only after the run is over.
 * Errors go out through fail(), and finished() follows on every path, including a caught
 * exception.
 */
#include "updater/update_thread.h"

#include <QDir>
#include <QProcess>

#include "platform/close_software.h"
#include "updater/install.h"
#include "updater/package.h"

namespace pixorant::updater {

ProgramControl system_program_control() {
  ProgramControl c;
  c.close = [](const QString& program, QString* error) {
    auto r = platform::close_software(program.toStdString());
    if (!r.ok && error) *error = QString::fromStdString(r.error);
    return r.ok;
  };
  // Detached, so the started program lives on when the updater exits.
  c.start = [](const QString& program, const QString& folder) {
    return QProcess::startDetached(program, {}, folder);
  };
  return c;
}

// The folder is made absolute once, here, so a default of "." keeps its meaning even if the
// working folder changes later.
UpdateThread::UpdateThread(QString zip, QString exe, QString installation, Pacing pacing, ProgramControl control,
                           std::shared_ptr<FileOps> ops)
    : QThread(nullptr),
      zip_file(std::move(zip)),
      exe_file_name(std::move(exe)),
      installation_(QDir(installation).absolutePath()),
      pacing_(pacing),
      control_(std::move(control)),
      ops_(std::move(ops)) {}

// run_time(0, 10) emits 1 to 10, about one second at 100 ms a step; when start is not below end,
// nothing is emitted.
void UpdateThread::run_time(int start, int end) {
  for (int i = start; i < end; ++i) {
    emit update_progress_signal(i + 1);
    if (pacing_.step_ms > 0) QThread::msleep(static_cast<unsigned long>(pacing_.step_ms));
  }
}

// The pause holds back finished(), and with it the exit of the updater, so the message stays on
// screen for that time. It leaves the outcome alone; callers set that themselves.
void UpdateThread::fail(const QString& msg) {
  emit error_signal(msg);
  if (pacing_.error_pause_ms > 0) QThread::msleep(static_cast<unsigned long>(pacing_.error_pause_ms));
}

// Call this after the outcome is set: a failed start turns even Installed into Failed and appends
// its reason to the line, which a later assignment would wipe out.
void UpdateThread::restart_software() {
  const QString program = QDir(installation_).filePath(exe_file_name);
  if (!control_.start(program, installation_)) {
    outcome_ = UpdateOutcome::Failed;
    outcome_line_ += QStringLiteral("; cannot start ") + program;
    fail(QStringLiteral("cannot start ") + program);
  }
}

void UpdateThread::run() {
  try {
    const QString program = QDir(installation_).filePath(exe_file_name);
    // Everything that can refuse the package runs while the main program still runs.
    PreflightResult checked = preflight(installation_.toStdString(), QDir(installation_).filePath(zip_file).toStdString());
    QString error;
    // The program has not been touched yet at this point, so this branch needs no restart.
    if (!checked.ok) {
      outcome_ = UpdateOutcome::Unchanged;
      outcome_line_ = QStringLiteral("not installed: ") + QString::fromStdString(checked.error);
      fail(QString::fromStdString(checked.error));
    } else if (!control_.close(program, &error)) {
      outcome_ = UpdateOutcome::Unchanged;
      outcome_line_ = QStringLiteral("not installed: ") + error;
      fail(error);
      // Whatever did end of the program comes back; a window that survived refuses
      // a second one itself.
      restart_software();
    } else {
      run_time(0, 10);
      // The lambda runs the same stepping for the ranges apply_update passes, continuing the bar
      // after the first 10.
      InstallResult r = apply_update(checked.plan, *ops_, [this](int s, int e) { run_time(s, e); });
      switch (r.outcome) {
        case InstallOutcome::Installed:
          outcome_ = UpdateOutcome::Installed;
          outcome_line_ = QStringLiteral("installed");
          for (const auto& w : r.warnings) outcome_line_ += QStringLiteral("; ") + QString::fromStdString(w);
          break;
        case InstallOutcome::Unchanged:
        case InstallOutcome::RolledBack:
          outcome_ = UpdateOutcome::Unchanged;
          outcome_line_ = QStringLiteral("not installed, the installation is unchanged: ") +
                          QString::fromStdString(r.error);
          fail(QString::fromStdString(r.error));
          break;
        case InstallOutcome::RollbackFailed:
          outcome_ = UpdateOutcome::Failed;
          // Line breaks in the failure text become "; " because outcome_line() promises a single
          // line; the signal below keeps them.
          outcome_line_ = QStringLiteral("not installed, the rollback failed, the backup stays: ") +
                          QString::fromStdString(failure_text(r)).replace('\n', QStringLiteral("; "));
          fail(QString::fromStdString(failure_text(r)));
          break;
      }
      // The new version after a success, the earlier one after a rollback.
      restart_software();
    }
  } catch (const std::exception& e) {
    outcome_ = UpdateOutcome::Failed;
    outcome_line_ = QStringLiteral("failed: ") + QString::fromStdString(e.what());
    emit error_signal(QString::fromStdString(e.what()));
  }
  // Emitted from inside run(), so the thread is still running for a moment when a receiver hears
  // of it; wait() closes that gap.
  emit finished();
}

}  // namespace pixorant::updater
