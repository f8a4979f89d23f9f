#pragma once
// The relay of a running job, a scan or an index rebuild: reads the job's reports
// from its child process and turns them into Qt signals, and watches the child's
// end. A child that ends cleanly has done its job only when its last report is the
// job's final one. It blocks on the child's output with a short time-out between
// its checks; it never spins.

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "jobs/child_process.h"
#include "jobs/scan_messages.h"
#include "jobs/stop_event.h"

namespace pixorant {

// The jobs a relay watches; they differ only in the texts the window shows.
enum class RelayedJob { Scan, Rebuild };

// The window's text for a job process that ended before it could finish its job.
QString child_died_text(const ChildExit& how, RelayedJob job = RelayedJob::Scan);
// The window's text for a job process that ended cleanly but without its final report.
QString job_without_report_text(RelayedJob job = RelayedJob::Scan);

// How a relay's read loop over a child's output ended.
enum class RelayEnd {
  Stopped,    // `running` was cleared (stop())
  Refused,    // `relay` returned false for a line (a text item)
  ChildGone,  // the child ended and every line it wrote was relayed
};

// The read loop of the job relays: blocks at most `wait_ms` at a time on the child's
// output (never spins), hands each line to `relay`, and once the child has ended
// relays what it wrote just before its end.
RelayEnd relay_child_output(ChildProcess& child, const std::atomic<bool>& running, int wait_ms,
                            const std::function<bool(const std::string&)>& relay);

class ProgressThread : public QThread {
  Q_OBJECT

 public:
  // `save_process` is the child whose end is the job's end (the scan process, the
  // rebuild process); its output is the job's progress queue. `stop_signal` is the
  // job's, shared with its processes (a scan): once it is set the job was stopped
  // and its end is no error. Without one (a rebuild, which is never stopped) every
  // end but a finish is an error.
  ProgressThread(std::shared_ptr<ChildProcess> save_process, std::shared_ptr<StopEvent> stop_signal,
                 RelayedJob job = RelayedJob::Scan, QObject* parent = nullptr);
  ~ProgressThread() override;

  // Ends the relay without a closing signal; returns once run() has returned.
  void stop();
  // The relay ended with error_msg (a text item, an unfinished end, a failure of its own).
  bool ended_with_error() const { return ended_with_error_.load(); }

  std::atomic<bool> is_running{true};

 signals:
  void progress_updated(const pixorant::ordered_json& progress_info);
  // The job's final report (is_final_report), when the job process ended cleanly
  // after it; not QThread::finished().
  void finished(const pixorant::ordered_json& progress_info);
  void error_msg(const QString& msg);

 protected:
  void run() override;

 private:
  // Relays one item; false when it ended the relay (a text item).
  bool relay_item(const std::string& line, ordered_json& last);
  // error_msg, logged, and the job's stop event set: nothing after it is relayed.
  void end_with_error(const QString& text);

  std::shared_ptr<ChildProcess> save_process_;
  std::shared_ptr<StopEvent> stop_signal_;
  const bool job_can_stop_;
  const RelayedJob job_;
  std::atomic<bool> ended_with_error_{false};
};

}  // namespace pixorant
