#pragma once
// Ending a dialog's worker thread object without waiting on the GUI thread.

#include <QObject>
#include <QThread>

namespace pixorant {

// Deletes `thread` now when it is not running, else once it has finished. Its signals
// no longer reach `receiver` (the dialog that is going). A null thread is left alone.
inline void retire_thread(QThread* thread, const QObject* receiver) {
  if (!thread) return;
  QObject::disconnect(thread, nullptr, receiver, nullptr);
  if (!thread->isRunning()) {
    delete thread;
    return;
  }
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // It may have ended between the test and the connection.
  if (thread->isFinished()) thread->deleteLater();
}

}  // namespace pixorant
