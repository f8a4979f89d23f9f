#include "jobs/index_process.h"

#include <QMetaObject>

#include <algorithm>

#include "core/logger.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "jobs/child_roles.h"
#include "jobs/job_process_setup.h"
#include "jobs/save_stage.h"
#include "jobs/stop_event.h"
#include "jobs/thumbnail_leftovers.h"
#include "search/index_builder.h"
#include "search/index_files.h"
#include "search/search_settings.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace {
std::string index_failure_text(const std::string& error) {
  if (error == kIndexDamagedMessage) return error;
  return kIndexFailedPrefix + error;
}

// The final report of a rebuild that built nothing: the gallery, nothing searchable,
// the whole of nothing done.
void put_final_report(ProgressQueue& progress_queue, const std::string& folder, ordered_json progress_info) {
  progress_info["folder"] = folder;
  progress_info["title"] = "更新可搜索图片中...";
  progress_info["indexed_image"] = 0;
  progress_info["processed_items"] = 1;
  progress_info["processed_total_items"] = 1;
  progress_info["estimated_time_remaining"] = "";
  progress_info[kFinalReportKey] = true;
  progress_queue.put(progress_info);
}
}  // namespace

// ---- the rebuild process ----

bool index_build(const std::string& folder, ProgressQueue& progress_queue, ordered_json progress_info) {
  const auto failed = [&](const std::string& why) {
    app_log().error("index_build " + folder + ": " + why);
    try {
      progress_queue.put_text(index_failure_text(why));
    } catch (const std::exception& e) {
      app_log().error(std::string("index_build: the failure could not be reported: ") + e.what());
    }
    return false;
  };
  // A folder that is no gallery (its record is gone) has nothing to rebuild; a record
  // that cannot be read is damage, and the rebuild fails on it.
  std::string record_error;
  if (category_index_path(folder, &record_error).empty()) {
    if (!record_error.empty()) return failed(record_error);
    app_log().warning("index_build: " + folder + " has no gallery record; nothing to rebuild");
    put_final_report(progress_queue, folder, std::move(progress_info));
    return true;
  }
  const std::string db_name = job_database_path();
  if (db_name.empty()) return failed("no data index folder is set");
  auto pool = std::make_shared<ConnPool>(db_name, 2);
  if (!pool->ok()) return failed(db_name + ": " + pool->open_error());
  std::string error;
  auto sql = SQLiteSQLAL::create(pool, &error);
  if (!sql) return failed(db_name + ": " + error);
  // The gallery record's failure count goes with the build's reports, counted as a
  // scan counts it before its build: the re-reads since the last scan change it.
  if (const auto failures = sql->count_category_failure(folder)) {
    progress_info["exception_image"] = *failures;
  } else {
    app_log().error("index_build: the failed pictures of " + folder + " could not be counted");
  }
  // A rebuild has a stop event of its own that nothing sets: it runs to its end.
  StopEvent stop_signal;
  IndexBuilder::Options options;
  options.rebuild = true;
  IndexBuilder builder(
      *sql, folder, [&progress_queue](const ordered_json& report) { progress_queue.put(report); }, progress_info,
      [&stop_signal] { return stop_signal.is_set(); }, std::move(options));
  if (!builder.ok()) return failed(builder.error());
  // A gallery without rows builds nothing and so reports nothing: its final report,
  // nothing searchable, is sent here.
  if (!is_final_report(progress_info)) put_final_report(progress_queue, folder, std::move(progress_info));
  return true;
}

int index_role_main(ChildContext& ctx) {
  // The window may close while the build runs: its reports are then dropped.
  if (auto* line_queue = dynamic_cast<LineProgressQueue*>(&ctx.progress)) line_queue->set_outlive_reader(true);
  std::string error;
  if (!apply_job_process_arguments(ctx.argc, ctx.argv, &error)) {
    app_log().error("The index process cannot start: " + error);
    ctx.progress.put_text(index_failure_text(error));
    return kChildExitBadStart;
  }
  install_settings_thumbnail_folder();
  remove_thumbnail_temporaries_of_ended_jobs();
  auto job = ctx.control.read_job(&error);
  if (!job) {
    app_log().error("The index process got no job: " + error);
    return kChildExitBadStart;
  }
  const auto f = job->find("folder");
  if (f == job->end() || !f->is_string()) {
    app_log().error("The index process got no gallery folder");
    return kChildExitBadStart;
  }
  ordered_json progress_info = ordered_json::object();
  if (auto p = job->find("progress_info"); p != job->end() && p->is_object()) progress_info = *p;
  return index_build(f->get<std::string>(), ctx.progress, std::move(progress_info)) ? kChildExitOk
                                                                                     : kChildExitFailed;
}

// ---- the job object ----

IndexProcess::IndexProcess(QObject* parent)
    : IndexProcess([](const ordered_json& report) { SettingsManager::instance().save_category_index_complete(report); },
                   parent) {
  SettingsManager::instance();
}

IndexProcess::IndexProcess(IndexCompleteFn save_category_index_complete, QObject* parent)
    : QObject(parent), save_category_index_complete_(std::move(save_category_index_complete)) {
  register_job_metatypes();
}

IndexProcess::~IndexProcess() {
  // The relays go; the rebuild processes finish by themselves.
  for (auto& relay : relays_) {
    if (relay->isRunning()) relay->stop();
  }
}

bool IndexProcess::held(const std::string& folder) const {
  if (!gate || folder.empty() || !gate->held(folder)) return false;
  app_log().info("The gallery " + folder + " is being deleted; its rebuild is skipped.");
  return true;
}

void IndexProcess::start_or_queue_folder(const std::string& folder) {
  if (held(folder)) return;
  if (!current_process || !current_process->alive()) {
    start_build_index(folder);
  } else {
    folder_queue.push_back(folder);
  }
}

void IndexProcess::start_build_index(const std::string& folder) {
  if (held(folder)) return;
  ordered_json progress_info = ordered_json::object();
  progress_info["sqlite"] = false;
  progress_info["folder"] = folder;
  ordered_json job = ordered_json::object();
  job["folder"] = folder;
  job["progress_info"] = progress_info;

  std::string error;
  std::shared_ptr<ChildProcess> child;
  try {
    child = start_child_role(kIndexRole, job_process_arguments(), {}, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!child) {
    app_log().error("start_build_index: " + error);
    current_process = nullptr;
    current_thread = nullptr;
    emit error_msg(QString::fromStdString(error));
    return;
  }
  child->send_line(json_dumps(job));
  // Nothing more goes to the rebuild: the window closing must not end it.
  child->close_input();
  current_process = child;
  current_folder = folder;

  // No stop event: a rebuild is never stopped, and every end but its finish is an error.
  auto relay = std::make_unique<ProgressThread>(child, nullptr, RelayedJob::Rebuild);
  ProgressThread* r = relay.get();
  connect(r, &ProgressThread::progress_updated, this, &IndexProcess::handle_progress_update);
  connect(r, &ProgressThread::error_msg, this, &IndexProcess::handle_error_msg);
  connect(r, &ProgressThread::finished, this,
          [this, r](const ordered_json& report) { finish_of(r, report); });
  // The thread's own end, which is not the relay's finished(dict).
  connect(r, &QThread::finished, this, [this, r] { relay_ended(r); }, Qt::QueuedConnection);
  relays_.push_back(std::move(relay));
  r->start();
  current_thread = r;
}

void IndexProcess::on_process_finished(const ordered_json& progress_info) { finish_of(current_thread, progress_info); }

void IndexProcess::drop_gallery(const std::string& folder) {
  const std::string key = gallery_key(folder);
  std::erase_if(folder_queue, [&](const std::string& f) { return gallery_key(f) == key; });
}

bool IndexProcess::runs_gallery(const std::string& folder) const {
  return current_process && current_process->alive() && gallery_key(current_folder) == gallery_key(folder);
}

void IndexProcess::finish_of(ProgressThread* relay, const ordered_json& progress_info) {
  if (progress_info.is_object() && progress_info.contains("folder") && progress_info.contains("indexed_image")) {
    try {
      save_category_index_complete_(progress_info);
    } catch (const std::exception& e) {
      app_log().error(std::string("on_process_finished: ") + e.what());
    }
  }
  emit finished(progress_info);
  // The end of an earlier rebuild whose place a newer one has taken leaves the
  // newer one and the queue alone: the newer one's end moves the queue on.
  if (relay == current_thread) advance();
}

void IndexProcess::advance() {
  while (!folder_queue.empty() && held(folder_queue.front())) folder_queue.pop_front();
  if (!folder_queue.empty()) {
    const std::string next = folder_queue.front();
    folder_queue.pop_front();
    start_build_index(next);
  } else {
    current_process = nullptr;
    current_thread = nullptr;
  }
}

void IndexProcess::relay_ended(ProgressThread* relay) {
  const auto it = std::find_if(relays_.begin(), relays_.end(), [relay](const auto& p) { return p.get() == relay; });
  if (it == relays_.end()) return;
  // A rebuild that ended with an error has no finish; the folders waiting behind it
  // are not left waiting for a request that may never come.
  const bool advance_now = relay == current_thread && relay->ended_with_error();
  relay->wait();
  std::unique_ptr<ProgressThread> done = std::move(*it);
  relays_.erase(it);
  if (current_thread == done.get()) current_thread = nullptr;
  done.release()->deleteLater();
  if (advance_now) advance();
}

void IndexProcess::handle_progress_update(const ordered_json& progress_info) { emit progress_updated(progress_info); }
void IndexProcess::handle_error_msg(const QString& msg) { emit error_msg(msg); }
void IndexProcess::handle_finished(const ordered_json& progress_info) { emit finished(progress_info); }

}  // namespace pixorant
