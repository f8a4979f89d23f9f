#pragma once
// A thread-pool task: runs one call and reports how it ended through signals.

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <functional>

namespace pixorant {

// The failure triple: its type name, its message, and the trace text.
struct WorkerError {
  QString type;
  QString message;
  QString trace;
};

class WorkerSignals : public QObject {
  Q_OBJECT
 signals:
  void finished();
  void error(const pixorant::WorkerError& err);
  void result(const QVariant& value);
  void progress(int value);
};

class Worker : public QRunnable {
 public:
  using Fn = std::function<QVariant()>;
  // `fn` holds the callable with its arguments bound.
  explicit Worker(Fn fn);
  ~Worker() override;
  void run() override;
  // Owned by the task but released later than it, so signals already sent still arrive.
  WorkerSignals* worker_signals;  // "signals" is a Qt keyword

 private:
  Fn fn_;
};

}  // namespace pixorant

Q_DECLARE_METATYPE(pixorant::WorkerError)
