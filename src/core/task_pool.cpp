/*
 * Wraps a QThreadPool so that destroying the owner waits no longer than a set limit. The other
 * methods forward to the pool; the destructor either deletes it or hands it to a timer that
 * deletes it once idle. A global counter tracks the pools handed over this way.
 */
#include "core/task_pool.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>

#include "core/logger.h"

namespace pixorant {

namespace {

std::atomic<int> g_left_running{0};

}  // namespace

TaskPool::TaskPool(int max_threads, std::chrono::milliseconds limit) : pool_(new QThreadPool), limit_(limit) {
  pool_->setMaxThreadCount(max_threads);
}

TaskPool::~TaskPool() {
  pool_->clear();
  // Deleting a QThreadPool waits for its running tasks without a limit, so it is deleted here only
  // once they have ended.
  if (pool_->waitForDone(static_cast<int>(limit_.count()))) {
    delete pool_;
    return;
  }
  app_log().warning("a background task still runs after its owner closed; it ends on its own");
  QThreadPool* pool = pool_;
  ++g_left_running;
  if (!QCoreApplication::instance()) return;  // no event loop to reap it: the process takes it
  auto* reaper = new QTimer;
  reaper->setInterval(100);
  // Captures the pool pointer and not this, since the TaskPool is gone when the timer fires. The
  // timer needs an event loop on the thread that ran the destructor.
  QObject::connect(reaper, &QTimer::timeout, reaper, [pool, reaper] {
    if (pool->activeThreadCount() > 0) return;
    pool->waitForDone();
    delete pool;
    --g_left_running;
    reaper->deleteLater();
  });
  reaper->start();
}

void TaskPool::start(std::function<void()> task) { pool_->start(std::move(task)); }

void TaskPool::clear() { pool_->clear(); }

bool TaskPool::waitForDone(int ms) { return pool_->waitForDone(ms); }

int TaskPool::activeThreadCount() const { return pool_->activeThreadCount(); }

void TaskPool::setMaxThreadCount(int n) { pool_->setMaxThreadCount(n); }

int TaskPool::left_running() { return g_left_running.load(); }

}  // namespace pixorant
