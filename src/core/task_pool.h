#pragma once
// A thread pool that its owner never waits on for long. The destructor drops the
// queued tasks, waits a short while for the running ones, and, when one still runs
// (a stuck read, a long copy), leaves the pool to finish on its own: it is deleted
// once its last task has ended, or goes with the process. Every task therefore owns
// or shares what it uses, and reaches its owner only through a QPointer that is
// taken on the owner's thread and checked there (see post_to).

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QThreadPool;

namespace pixorant {

class TaskPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{250};

  explicit TaskPool(int max_threads = 1, std::chrono::milliseconds limit = kDefaultLimit);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void start(std::function<void()> task);
  // Drops the tasks that have not started yet.
  void clear();
  // Waits for every task (-1: without a limit); true when none runs any more.
  bool waitForDone(int ms = -1);
  int activeThreadCount() const;
  void setMaxThreadCount(int n);

  // How many pools were left running by their owner and have not ended yet.
  static int left_running();

 private:
  QThreadPool* pool_;
  std::chrono::milliseconds limit_;
};

// Runs `fn` on the GUI thread when `target` still exists by then; any thread may
// call it. The QPointer must have been taken on the target's own thread.
template <class T, class F>
void post_to(const QPointer<T>& target, F&& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [target, fn = std::forward<F>(fn)]() mutable {
        if (target) fn(target.data());
      },
      Qt::QueuedConnection);
}

}  // namespace pixorant
