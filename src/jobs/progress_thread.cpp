#include "jobs/progress_thread.h"

#include <signal.h>
#include <string.h>

#include "core/logger.h"
#include "jobs/child_roles.h"
#include "jobs/save_stage.h"

namespace pixorant {

namespace {
// How long one cycle blocks on the child's output when nothing comes.
constexpr int kWaitMs = 200;
}  // namespace

QString child_died_text(const ChildExit& how, RelayedJob job) {
  QString what;
  if (how.exited) {
    what = QStringLiteral("退出码 %1").arg(how.code);
  } else if (how.signal != 0) {
    const char* name = ::sigabbrev_np(how.signal);
    what = name ? QStringLiteral("信号 SIG%1").arg(QString::fromLatin1(name)) : QStringLiteral("信号 %1").arg(how.signal);
  } else {
    what = QStringLiteral("原因不明");
  }
  if (job == RelayedJob::Rebuild)
    return QString::fromUtf8(kIndexFailedPrefix) + QStringLiteral("更新进程意外结束（%1），本次更新未完成").arg(what);
  return QStringLiteral("扫描进程意外结束（%1），本次扫描未完成").arg(what);
}

QString job_without_report_text(RelayedJob job) {
  if (job == RelayedJob::Rebuild)
    return QString::fromUtf8(kIndexFailedPrefix) + QStringLiteral("更新进程结束时没有报告结果，本次更新未完成");
  return QStringLiteral("扫描进程结束时没有报告扫描结果，本次扫描未完成");
}

RelayEnd relay_child_output(ChildProcess& child, const std::atomic<bool>& running, int wait_ms,
                            const std::function<bool(const std::string&)>& relay) {
  while (running.load()) {
    std::string line;
    const ChildProcess::Read r = child.read_line(line, wait_ms);
    if (r == ChildProcess::Read::Line) {
      if (!relay(line)) return RelayEnd::Refused;
      continue;
    }
    if (r == ChildProcess::Read::Interrupted) continue;
    // Nothing waiting. With the pipe closed nothing more can come: wait for the end.
    if (r == ChildProcess::Read::Eof) child.wait_for_exit(wait_ms);
    if (child.alive()) continue;
    // The child has ended: what it put just before is still to be relayed.
    while (running.load() && child.read_line(line, 0) == ChildProcess::Read::Line) {
      if (!relay(line)) return RelayEnd::Refused;
    }
    return running.load() ? RelayEnd::ChildGone : RelayEnd::Stopped;
  }
  return RelayEnd::Stopped;
}

ProgressThread::ProgressThread(std::shared_ptr<ChildProcess> save_process, std::shared_ptr<StopEvent> stop_signal,
                               RelayedJob job, QObject* parent)
    : QThread(parent),
      save_process_(std::move(save_process)),
      stop_signal_(std::move(stop_signal)),
      job_can_stop_(stop_signal_ != nullptr),
      job_(job) {
  register_job_metatypes();
  if (!stop_signal_) stop_signal_ = std::make_shared<StopEvent>();
}

ProgressThread::~ProgressThread() {
  // Also when run() has just returned: the thread may still be finishing.
  stop();
}

void ProgressThread::stop() {
  is_running.store(false);
  if (save_process_) save_process_->interrupt_read();
  quit();
  wait();
}

void ProgressThread::end_with_error(const QString& text) {
  app_log().error("ProgressThread " + text.toStdString());
  ended_with_error_.store(true);
  is_running.store(false);
  stop_signal_->set();
  emit error_msg(text);
}

bool ProgressThread::relay_item(const std::string& line, ordered_json& last) {
  ProgressItem item = decode_progress_line(line);
  if (item.is_text) {
    // A text is a fatal error of the job: nothing after it is relayed.
    end_with_error(QString::fromStdString(item.text));
    return false;
  }
  last = item.report;
  emit progress_updated(item.report);
  return true;
}

void ProgressThread::run() {
  ordered_json last = ordered_json::object();
  try {
    if (!save_process_) throw std::runtime_error("no job process to watch");
    const RelayEnd end = relay_child_output(*save_process_, is_running, kWaitMs,
                                            [&](const std::string& line) { return relay_item(line, last); });
    if (end == RelayEnd::ChildGone) {
      app_log().info("ProgressThread Done ...");
      const ChildExit how = save_process_->exit_status().value_or(ChildExit{});
      // The job's own processes set their stop event (a failure of the save process).
      if (job_can_stop_ && how.exited && how.code == kChildExitStopped) stop_signal_->set();
      if (!stop_signal_->is_set()) {
        if (how.exited && how.code == kChildExitOk && is_final_report(last)) {
          app_log().info("ProgressThread Done set...");
          emit finished(last);
        } else if (how.exited && how.code == kChildExitOk) {
          // A job program that did nothing (an old or broken one), or one that ended
          // part-way, ends as cleanly as one that did it all: only the job's final
          // report tells them apart.
          app_log().error("ProgressThread the job process ended without its report; last: " + json_dumps(last));
          end_with_error(job_without_report_text(job_));
        } else {
          // Ended before it could finish (a crash, an out-of-memory end): the job
          // did not complete, and nothing may be stored as if it had.
          end_with_error(child_died_text(how, job_));
        }
      }
      is_running.store(false);
    }
  } catch (const std::exception& e) {
    end_with_error(QString::fromStdString(e.what()));
  } catch (...) {
    end_with_error(QStringLiteral("unknown failure"));
  }
}

}  // namespace pixorant
