#pragma once
// The runner of one scan job in the window's process: completes the job map, owns
// the job's stop event, starts the scan process and relays its reports as Qt
// signals of its own. One runner serves exactly one job.

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "jobs/child_process.h"
#include "jobs/progress_thread.h"
#include "jobs/scan_messages.h"
#include "jobs/stop_event.h"

namespace pixorant {

// After a stop, drains what a job process still writes and waits for its end;
// past the grace time it ends the process (the last resort).
class ChildReaper : public QThread {
  Q_OBJECT

 public:
  ChildReaper(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds grace, QObject* parent = nullptr);
  ~ChildReaper() override;
  // Gives up waiting (the owner is going away); returns once run() has returned.
  void stop();

 protected:
  void run() override;

 private:
  std::shared_ptr<ChildProcess> child_;
  std::chrono::milliseconds grace_;
  std::atomic<bool> running_{true};
};

class ScanFolder : public QObject {
  Q_OBJECT

 public:
  // Keeps the very map it is given and adds "thumbnail_folder" to it.
  explicit ScanFolder(std::shared_ptr<JobParam> recognition_param, QObject* parent = nullptr);
  ~ScanFolder() override;

  // Starts the job; connect to the signals first. A failure to start comes as
  // error_msg (and then ended).
  void start_scan();
  // Sets the stop event (the scan process gets the stop message) and ends the
  // relay; returns once the relay thread has ended. The scan process ends by
  // itself, or is ended after the stop grace time.
  void request_stop();

  std::shared_ptr<JobParam> recognition_param;
  std::string folder;
  std::shared_ptr<StopEvent> stop_signal;
  ProgressThread* progress_thread() const { return progress_thread_.get(); }

  bool started() const { return started_; }
  bool stop_requested() const { return stop_requested_; }
  // The job's final report has been handed on (finished was emitted).
  bool finish_delivered() const { return finish_delivered_; }
  // No process of this job runs (none was started, the start failed, or it ended).
  bool processes_ended() const;
  // No thread of this runner runs any more.
  bool can_release() const;

  // How long a stopped job's process may take to end before it is ended.
  static void set_stop_grace(std::chrono::milliseconds grace);
  static std::chrono::milliseconds stop_grace();

 public slots:
  void handle_progress_update(const pixorant::ordered_json& progress_info);
  void handle_finished(const pixorant::ordered_json& progress_info);
  void handle_error_msg(const QString& msg);

 signals:
  void progress_updated(const pixorant::ordered_json& progress_info);
  void finished(const pixorant::ordered_json& progress_info);
  void error_msg(const QString& msg);
  // The job is over and its processes have ended, however it ended: normally,
  // stopped, failed, or not started. Comes after the closing signal, if any.
  void ended();

 private:
  void on_relay_ended();
  void emit_ended_later();

  std::shared_ptr<ChildProcess> child_;
  std::unique_ptr<ProgressThread> progress_thread_;
  std::unique_ptr<ChildReaper> reaper_;
  bool started_ = false;
  bool stop_requested_ = false;
  bool finish_delivered_ = false;
  bool ended_ = false;
};

}  // namespace pixorant
