/*
 * Runs Worker tasks on Qt's global thread pool and checks which signals come back, in what order
 * and with what content. run_task connects recording slots, starts the task and keeps this
 * thread's event loop turning until finished has arrived. The last test goes without slots and
 * looks only at whether the function ran.
 */
#include "core/worker.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pixorant;

namespace {

// The argument variables are static like the application itself, because Qt keeps referring to
// them for as long as it lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "worker_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// A signal that did not come leaves its field at the default, so only order can tell a missing
// result from an empty one.
struct Outcome {
  QStringList order;
  QVariant result;
  WorkerError error;
};

Outcome run_task(Worker::Fn fn) {
  app();
  Outcome out;
  auto* task = new Worker(std::move(fn));
  QObject receiver;  // lives on this (the "GUI") thread: slots run here, in order
  QObject::connect(task->worker_signals, &WorkerSignals::result, &receiver, [&](const QVariant& v) {
    out.order << "result";
    out.result = v;
  });
  QObject::connect(task->worker_signals, &WorkerSignals::error, &receiver, [&](const WorkerError& e) {
    out.order << "error";
    out.error = e;
  });
  QObject::connect(task->worker_signals, &WorkerSignals::progress, &receiver, [&](int) { out.order << "progress"; });
  QObject::connect(task->worker_signals, &WorkerSignals::finished, &receiver, [&] { out.order << "finished"; });
  // The task may emit as soon as it starts, so the connections have to be in place before this.
  QThreadPool::globalInstance()->start(task);
  // The queued slots run on this thread: wait until the last one has run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return out.order.contains("finished"); }, 5000));
  return out;
}

}  // namespace

TEST(Worker, ReturnsResultThenFinished) {
  const auto out = run_task([] { return QVariant(42); });
  EXPECT_EQ(out.order, QStringList({"result", "finished"}));
  EXPECT_EQ(out.result.toInt(), 42);
}

TEST(Worker, EmptyResultIsStillSent) {
  const auto out = run_task([] { return QVariant(); });
  EXPECT_EQ(out.order, QStringList({"result", "finished"}));
  EXPECT_FALSE(out.result.isValid());
}

TEST(Worker, FailureSendsErrorThenFinished) {
  testing::internal::CaptureStderr();
  const auto out = run_task([]() -> QVariant { throw std::invalid_argument("no such gallery"); });
  const std::string err = testing::internal::GetCapturedStderr();
  // No result entry may appear here: a failed task sends error in its place.
  EXPECT_EQ(out.order, QStringList({"error", "finished"}));
  EXPECT_EQ(out.error.type, "std::invalid_argument");
  EXPECT_EQ(out.error.message, "no such gallery");
  EXPECT_NE(err.find("no such gallery"), std::string::npos);
  EXPECT_TRUE(out.error.trace.contains("no such gallery"));
}

TEST(Worker, UnconnectedTaskStillRuns) {
  app();
  std::atomic<bool> ran{false};
  auto* task = new Worker([&] {
    ran = true;
    return QVariant();
  });
  QThreadPool::globalInstance()->start(task);
  // The task writes to a local variable, so the test has to wait here before it reads the flag and
  // returns.
  QThreadPool::globalInstance()->waitForDone(5000);
  EXPECT_TRUE(ran);
}
