#pragma once
// A second process that holds the single-instance lock, for tests of what a
// second start sees.

#include <QProcess>
#include <QString>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

namespace pixorant::testsupport {

class LockHolder {
 public:
  // Starts the holder on `lock_path`; held() tells whether it took the lock.
  explicit LockHolder(const QString& lock_path) {
    process_.setProgram(QStringLiteral(PIXORANT_LOCK_HOLDER));
    process_.setArguments({lock_path});
    process_.start();
    if (process_.waitForStarted(10000) && process_.waitForReadyRead(10000))
      held_ = process_.readLine().trimmed() == "locked";
  }
  ~LockHolder() {
    if (process_.state() != QProcess::NotRunning) {
      process_.closeWriteChannel();
      if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }
  bool held() const { return held_; }
  // Ends the holder the hard way: no chance to remove its lock file.
  void kill_hard() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(10000);
  }

 private:
  QProcess process_;
  bool held_ = false;
};

}  // namespace pixorant::testsupport
