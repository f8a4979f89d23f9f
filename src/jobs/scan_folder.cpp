#include "jobs/scan_folder.h"

#include <QMetaObject>

#include "core/logger.h"
#include "jobs/child_roles.h"
#include "jobs/job_process_setup.h"
#include "jobs/scan_services.h"

namespace pixorant {

namespace {
// A stopped job gets this long to end by itself: the scan, save and loader
// processes look at the stop event between pictures and batches, and an index
// build under way is let finish.
std::atomic<long long> g_stop_grace_ms{120000};
constexpr int kWaitMs = 200;
}  // namespace

// ---- ChildReaper ----

ChildReaper::ChildReaper(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds grace, QObject* parent)
    : QThread(parent), child_(std::move(child)), grace_(grace) {}

ChildReaper::~ChildReaper() { stop(); }

void ChildReaper::stop() {
  running_.store(false);
  if (child_) child_->interrupt_read();
  wait();
}

void ChildReaper::run() {
  if (!child_) return;
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  try {
    while (running_.load()) {
      std::string discarded;
      // Keep reading, so a process that still writes is never stuck on a full pipe.
      const auto r = child_->read_line(discarded, kWaitMs);
      if (!child_->alive()) return;
      if (r == ChildProcess::Read::Eof) child_->wait_for_exit(kWaitMs);
      if (!child_->alive()) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        app_log().warning("The scan process (pid " + std::to_string(child_->pid()) +
                          ") did not end after the stop; ending it.");
        child_->kill_tree();
        child_->wait_for_exit(10000);
        return;
      }
    }
  } catch (const std::exception& e) {
    app_log().error(std::string("ChildReaper ") + e.what());
    child_->kill_tree();
    child_->wait_for_exit(10000);
  }
}

// ---- ScanFolder ----

void ScanFolder::set_stop_grace(std::chrono::milliseconds grace) { g_stop_grace_ms.store(grace.count()); }
std::chrono::milliseconds ScanFolder::stop_grace() { return std::chrono::milliseconds(g_stop_grace_ms.load()); }

ScanFolder::ScanFolder(std::shared_ptr<JobParam> job, QObject* parent)
    : QObject(parent), recognition_param(std::move(job)), stop_signal(std::make_shared<StopEvent>()) {
  register_job_metatypes();
  if (!recognition_param) recognition_param = std::make_shared<JobParam>(JobParam::object());
  if (!recognition_param->is_object()) *recognition_param = JobParam::object();
  if (auto it = recognition_param->find("folder"); it != recognition_param->end() && it->is_string())
    folder = it->get<std::string>();
  // The job carries the thumbnail folder to its processes: every record is
  // written with it, and the thumbnails go there.
  (*recognition_param)["thumbnail_folder"] = scan_services().thumbnail_folder();
}

ScanFolder::~ScanFolder() {
  if (progress_thread_) progress_thread_->stop();
  if (reaper_) reaper_->stop();
  // Dropping the child closes its input: a job process that still runs takes
  // that as its stop.
}

bool ScanFolder::processes_ended() const { return !child_ || !child_->alive(); }

bool ScanFolder::can_release() const {
  return !(progress_thread_ && progress_thread_->isRunning()) && !(reaper_ && reaper_->isRunning());
}

void ScanFolder::emit_ended_later() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (ended_) return;
        ended_ = true;
        emit ended();
      },
      Qt::QueuedConnection);
}

void ScanFolder::start_scan() {
  if (started_) return;
  started_ = true;
  std::string error;
  const auto fail = [&](const std::string& why) {
    app_log().error("start_scan: " + why);
    emit error_msg(QString::fromStdString(why));
    if (!progress_thread_ || !progress_thread_->isRunning()) {
      if (child_ && child_->alive()) {
        // Started but not watched: it must not run on alone.
        stop_signal->set();
        child_->send_line(stop_message_line());
        reaper_ = std::make_unique<ChildReaper>(child_, stop_grace());
        connect(reaper_.get(), &QThread::finished, this, [this] { emit_ended_later(); });
        reaper_->start();
      } else {
        emit_ended_later();
      }
    }
  };
  try {
    if (folder.empty()) {
      fail("the job has no gallery folder");
      return;
    }
    child_ = start_child_role(kScanRole, job_process_arguments(), {}, &error);
    if (!child_) {
      fail(error);
      return;
    }
    // The scan process gets its own copy of the job; nothing it does flows back.
    child_->send_line(json_dumps(*recognition_param));
    std::weak_ptr<ChildProcess> weak = child_;
    stop_signal->on_set([weak] {
      if (auto c = weak.lock()) c->send_line(stop_message_line());
    });
    progress_thread_ = std::make_unique<ProgressThread>(child_, stop_signal);
    connect(progress_thread_.get(), &ProgressThread::progress_updated, this, &ScanFolder::handle_progress_update);
    connect(progress_thread_.get(), &ProgressThread::error_msg, this, &ScanFolder::handle_error_msg);
    connect(progress_thread_.get(), &ProgressThread::finished, this, &ScanFolder::handle_finished);
    // The thread's own end, which is not the relay's finished(dict).
    connect(progress_thread_.get(), &QThread::finished, this, &ScanFolder::on_relay_ended);
    progress_thread_->start();
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void ScanFolder::on_relay_ended() {
  if (child_ && child_->alive()) {
    // Stopped, or ended by a text item: the job's processes are still winding down.
    reaper_ = std::make_unique<ChildReaper>(child_, stop_grace());
    connect(reaper_.get(), &QThread::finished, this, [this] { emit_ended_later(); });
    reaper_->start();
    return;
  }
  emit_ended_later();
}

void ScanFolder::request_stop() {
  stop_requested_ = true;
  stop_signal->set();
  app_log().info("Stop requested.");
  if (progress_thread_ && progress_thread_->isRunning()) {
    progress_thread_->stop();
    progress_thread_->wait();
  }
}

void ScanFolder::handle_progress_update(const ordered_json& progress_info) { emit progress_updated(progress_info); }
void ScanFolder::handle_finished(const ordered_json& progress_info) {
  finish_delivered_ = true;
  emit finished(progress_info);
}
void ScanFolder::handle_error_msg(const QString& msg) { emit error_msg(msg); }

}  // namespace pixorant
