#pragma once
// What the update dialogs' tests share: recorded warnings and program starts, a wait
// that keeps the event loop running, and a probe of the event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/dialogs/dialog_services.h"

namespace pixorant::uitest {

struct Warning {
  QString title, text;
};

struct Recorder {
  std::vector<Warning> warnings;
  WarningSink sink() {
    return [this](QWidget*, const QString& title, const QString& text) { warnings.push_back({title, text}); };
  }
};

class RecordingLauncher : public ProcessLauncher {
 public:
  struct Start {
    QString program;
    QStringList arguments;
    QString folder;
  };
  explicit RecordingLauncher(bool succeed = true) : succeed_(succeed) {}
  bool start_detached(const QString& program, const QStringList& arguments, const QString& folder) override {
    starts.push_back({program, arguments, folder});
    return succeed_;
  }
  std::vector<Start> starts;

 private:
  bool succeed_;
};

// Runs the event loop until `done` holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Fires every 10 ms while it lives and keeps the longest gap between two ticks: a
// GUI thread that blocks shows as a long gap.
class ProbeTimer {
 public:
  ProbeTimer() {
    clock_.start();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      longest_gap_ = std::max(longest_gap_, now - last_);
      last_ = now;
      ++ticks_;
    });
    timer_.start();
  }
  qint64 longest_gap_ms() const { return longest_gap_; }
  int ticks() const { return ticks_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_gap_ = 0;
  int ticks_ = 0;
};

}  // namespace pixorant::uitest
