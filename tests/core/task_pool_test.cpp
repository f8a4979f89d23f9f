// A pool whose owner goes while a task is stuck: the owner does not wait for it,
// the task ends on its own later, and a reply to an owner that went is dropped.
#include "core/task_pool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using namespace pixorant;
using namespace std::chrono_literals;

namespace {

// QCoreApplication keeps references to argc and argv, so they are static like the object itself.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "task_pool_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// Polls until the condition holds, handling Qt events between checks so that posted work can
// arrive; gives false once more than `ms` milliseconds have passed.
bool run_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

TEST(TaskPool, AStuckTaskDoesNotHoldItsOwnerAndIsReapedWhenItEnds) {
  app();
  // The task outlives the block that owns the pool, so its flags are shared pointers captured by
  // value.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const int before = TaskPool::left_running();
  QElapsedTimer clock;
  {
    TaskPool pool(1, 50ms);
    pool.start([release, started, ended] {
      started->store(true);
      while (!release->load()) QThread::msleep(2);
      ended->store(true);
    });
    // The task must be running before the pool goes, or it would merely be a queued one.
    ASSERT_TRUE(run_until([&] { return started->load(); }));
    // Started as the last step of the block, so the clock measures the pool's destructor.
    clock.start();
  }
  // Stuck for ever as far as the owner knows: it went all the same.
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_FALSE(ended->load());
  EXPECT_EQ(TaskPool::left_running(), before + 1);
  release->store(true);
  EXPECT_TRUE(run_until([&] { return TaskPool::left_running() == before; }));
  EXPECT_TRUE(ended->load());
}

// With one thread the first task blocks and the other four stay queued. After the pool goes and
// the first is released, the count must still be 1.
TEST(TaskPool, QueuedTasksOfAGoneOwnerNeverStart) {
  app();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  const int before = TaskPool::left_running();
  {
    TaskPool pool(1, 20ms);
    for (int i = 0; i < 5; ++i)
      pool.start([release, runs] {
        runs->fetch_add(1);
        while (!release->load()) QThread::msleep(2);
      });
    ASSERT_TRUE(run_until([&] { return runs->load() == 1; }));
  }
  release->store(true);
  ASSERT_TRUE(run_until([&] { return TaskPool::left_running() == before; }));
  EXPECT_EQ(runs->load(), 1);
}

TEST(TaskPool, AReplyReachesALiveOwnerOnlyOnItsThread) {
  app();
  struct Case {
    const char* name;
    bool owner_goes;
  };
  for (const Case c : {Case{"alive", false}, Case{"gone", true}}) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_unique<QObject>();
    // The task takes a copy of this guarded pointer, which turns null when the owner is deleted.
    QPointer<QObject> target(owner.get());
    std::atomic<bool> posted{false};
    bool replied = false;
    bool on_gui = false;
    TaskPool pool(1);
    pool.start([&, target] {
      post_to(target, [&](QObject*) {
        replied = true;
        on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
      });
      posted = true;
    });
    // Waiting here makes sure the reply is already posted and the task no longer uses the locals
    // it captured by reference.
    ASSERT_TRUE(pool.waitForDone(5000));
    ASSERT_TRUE(posted.load());
    // Deleted between the posting and the event loop, so the reply is still pending when its
    // target goes.
    if (c.owner_goes) owner.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(replied, !c.owner_goes);
    if (!c.owner_goes) EXPECT_TRUE(on_gui);
  }
}

}  // namespace
