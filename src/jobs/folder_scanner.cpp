#include "jobs/folder_scanner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/logger.h"
#include "core/utils.h"
#include "db/gallery_key.h"

namespace pixorant {

namespace {

void console_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_of(const ordered_json& job, const char* key) {
  if (!job.is_object()) return {};
  const auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_text(const ordered_json& job, const char* key) {
  if (!job.is_object()) return false;
  const auto it = job.find(key);
  return it != job.end() && it->is_string();
}

std::string resolved_text(const std::string& folder) { return resolve_path(folder).string(); }

}  // namespace

FolderScanner::FolderScanner(const std::string& setting_path, QObject* parent)
    : FolderScanner(settings_gallery_store(setting_path), parent) {}

FolderScanner::FolderScanner(std::shared_ptr<GalleryStore> store, QObject* parent)
    : QObject(parent), setting(std::move(store)) {
  register_job_metatypes();
}

FolderScanner::~FolderScanner() {
  // The runners stop their relays; a job process that still runs sees its input
  // close and stops by itself.
  add_folder_thread_.reset();
  retiring_.clear();
}

void FolderScanner::add_folder_to_library(JobParam recognition_param) {
  add_folder_to_library(std::make_shared<JobParam>(std::move(recognition_param)));
}

void FolderScanner::add_folder_to_library(std::shared_ptr<JobParam> recognition_param) {
  if (!recognition_param) return;
  if (held(*recognition_param)) return;
  console_line("add_folder_to_library: " + json_dumps(*recognition_param) +
               " currently_scanning=" + (currently_scanning_ ? "True" : "False"));
  if (currently_scanning_) {
    folder_queue_.push_back(std::move(recognition_param));
    return;
  }
  currently_scanning_ = true;
  start_scan_folder(std::move(recognition_param));
}

void FolderScanner::scan_one_folder(const std::string& folder) {
  const std::string resolved = resolved_text(folder);
  JobParam job = setting->get_category_dict(resolved);
  if (!job.is_object()) job = JobParam::object();
  job["scan_or_in"] = std::string(kJobRescan);
  job["folder"] = resolved;
  add_folder_to_library(std::move(job));
}

void FolderScanner::scan_all_folder() {
  for (const std::string& folder : setting->get_category_dict_keys()) scan_one_folder(folder);
}

void FolderScanner::scan_exception_images_in_library(const std::string& folder,
                                                     const std::vector<std::string>& exception_image_list) {
  const std::string resolved = resolved_text(folder);
  JobParam job = setting->get_category_dict(resolved);
  if (!job.is_object()) job = JobParam::object();
  job["folder"] = resolved;
  job["exception_image_list"] = exception_image_list;
  job["scan_or_in"] = std::string(kJobException);
  add_folder_to_library(std::move(job));
}

void FolderScanner::start_scan_folder(std::shared_ptr<JobParam> recognition_param) {
  if (!recognition_param) return;
  JobParam& job = *recognition_param;
  console_line("start_scan_folder: " + json_dumps(job));
  if (!has_text(job, "folder") || !has_text(job, "scan_or_in")) {
    app_log().error("start_scan_folder: a job needs \"folder\" and \"scan_or_in\"; it is skipped: " + json_dumps(job));
    advance_queue();
    return;
  }
  if (held(job)) {
    advance_queue();
    return;
  }
  if (text_of(job, "scan_or_in") == kJobImport) {
    job["old_folder_time"] = "";
    job["image_storage_complete"] = 0;
    bool recorded = false;
    try {
      // A gallery imported again keeps its index file; its pictures are read again
      // and their new rows replace the old ones.
      const JobParam stored = setting->get_category_dict(resolved_text(text_of(job, "folder")));
      recorded = stored.is_object() && !stored.empty() ? setting->save_category_dict_again(job)
                                                       : setting->save_category_dict(job);
    } catch (const std::exception& e) {
      app_log().error(std::string("start_scan_folder: the gallery record was not stored: ") + e.what());
    }
    if (!recorded) {
      // Rows stored without their gallery's record could never be indexed, listed or
      // deleted: the job does not start.
      const std::string folder = text_of(job, "folder");
      app_log().error("start_scan_folder: the gallery record of " + folder + " was not stored; the import stops");
      emit folder_scan_error_msg(QString::fromStdString(std::string(kRecordNotStoredPrefix) + folder));
      emit gallery_not_recorded(QString::fromStdString(folder));
      advance_queue();
      return;
    }
  }
  if (text_of(job, "scan_or_in") != kJobException) mark_unfinished(text_of(job, "folder"), true);

  retire(std::move(add_folder_thread_));
  add_folder_thread_ = std::make_unique<ScanFolder>(recognition_param);
  ScanFolder* runner = add_folder_thread_.get();
  // Said once the runner is the current one: the receiver may ask whose job it is.
  emit scan_folder_tips(QString::fromStdString(folder_title(text_of(job, "folder")) + std::string(kScanningTipsSuffix)));
  connect(runner, &ScanFolder::progress_updated, this, &FolderScanner::process);
  connect(runner, &ScanFolder::error_msg, this, [this, runner](const QString& msg) {
    // An error ends its job: said of the job first, then as the error.
    emit job_failed(QString::fromStdString(runner->folder));
    show_error_msg(msg);
  });
  connect(runner, &ScanFolder::finished, this,
          [this, runner](const ordered_json& info) { on_runner_finished(runner, info); });
  connect(runner, &ScanFolder::ended, this, [this, runner] { on_runner_ended(runner); });

  if (previous_job_running()) {
    // Two jobs never run at once: this one starts when the stopped one has ended.
    app_log().info("The scan of " + runner->folder + " starts once the stopped scan has ended.");
    return;
  }
  runner->start_scan();
}

void FolderScanner::scan_finished(const ordered_json& progress_info) {
  console_line("scan_finished: the scan is complete");
  store_outcome(progress_info);
  if (!folder_queue_.empty()) {
    auto next = std::move(folder_queue_.front());
    folder_queue_.pop_front();
    start_scan_folder(std::move(next));
    return;
  }
  currently_scanning_ = false;
  emit add_folder_finish(progress_info);
}

void FolderScanner::stop_scan_folder() {
  if (add_folder_thread_) add_folder_thread_->request_stop();
  currently_scanning_ = false;
}

void FolderScanner::stop_running_job() {
  ScanFolder* runner = add_folder_thread_.get();
  if (!runner || !currently_scanning_ || runner->stop_requested()) return;
  runner->request_stop();
  advance_queue();
}

bool FolderScanner::held(const JobParam& job) const {
  const std::string folder = text_of(job, "folder");
  if (!gate || folder.empty() || !gate->held(folder)) return false;
  console_line("The gallery " + folder + " is being deleted; its job is skipped.");
  return true;
}

void FolderScanner::drop_gallery(const std::string& folder) {
  const std::string key = gallery_key(folder);
  std::erase_if(folder_queue_, [&](const auto& job) { return job && gallery_key(text_of(*job, "folder")) == key; });
  ScanFolder* runner = add_folder_thread_.get();
  if (runner && currently_scanning_ && !runner->stop_requested() && gallery_key(runner->folder) == key) {
    runner->request_stop();
    advance_queue();
  }
}

bool FolderScanner::runs_gallery(const std::string& folder) const {
  const std::string key = gallery_key(folder);
  const auto runs = [&](const ScanFolder* r) {
    return r && r->started() && !(r->processes_ended() && r->can_release()) && gallery_key(r->folder) == key;
  };
  if (runs(add_folder_thread_.get())) return true;
  for (const auto& r : retiring_)
    if (runs(r.get())) return true;
  return false;
}

bool FolderScanner::scan_unfinished(const std::string& folder) const {
  const std::string mark = setting->unfinished_scan_mark(folder);
  std::error_code ec;
  return !mark.empty() && std::filesystem::exists(mark, ec);
}

void FolderScanner::mark_unfinished(const std::string& folder, bool unfinished) const {
  const std::string mark = setting->unfinished_scan_mark(folder);
  if (mark.empty()) return;
  std::error_code ec;
  // Whatever stands at the mark's path is the mark, a folder too: remove() would
  // leave a folder with something in it, and no file can be written over one.
  if (!unfinished) {
    std::filesystem::remove_all(mark, ec);
    return;
  }
  if (std::filesystem::exists(mark, ec) && !std::filesystem::is_regular_file(mark, ec))
    std::filesystem::remove_all(mark, ec);
  if (!std::ofstream(mark)) {
    app_log().warning("The scan of " + folder + " cannot be marked as under way: " + mark);
  }
}

void FolderScanner::process(const ordered_json& progress_info) { emit add_folder_process(progress_info); }

void FolderScanner::show_error_msg(const QString& msg) { emit folder_scan_error_msg(msg); }

void FolderScanner::store_outcome(const ordered_json& progress_info) {
  if (text_of(progress_info, "folder").empty()) return;
  const ordered_json kind = report_value(progress_info, "scan_or_in");
  if (kind.is_string() && kind.get<std::string>() == kJobException) {
    // Not a scan of the gallery: it stays as complete or unfinished as it was, but
    // the pictures it made whole are searchable and no longer failed.
    try {
      setting->save_category_index_complete(progress_info);
    } catch (const std::exception& e) {
      app_log().error(std::string("scan_finished: the gallery's figures were not stored: ") + e.what());
    }
    return;
  }
  mark_unfinished(text_of(progress_info, "folder"), false);
  try {
    setting->save_category_dict_complete(progress_info);
  } catch (const std::exception& e) {
    app_log().error(std::string("scan_finished: the scan outcome was not stored: ") + e.what());
  }
}

void FolderScanner::on_runner_finished(ScanFolder* runner, const ordered_json& progress_info) {
  // Before the next job starts: it may be of the same gallery.
  emit job_ended(QString::fromStdString(runner->folder), true);
  if (runner == add_folder_thread_.get() && !runner->stop_requested()) {
    scan_finished(progress_info);
    return;
  }
  // A stopped job's report that was already on its way: its outcome is real and
  // is stored, but the queue and the state belong to what came after the stop.
  app_log().info("A stopped scan's final report came late; its outcome is stored.");
  store_outcome(progress_info);
}

void FolderScanner::on_runner_ended(ScanFolder* runner) {
  const QString folder = QString::fromStdString(runner->folder);
  const bool ran = runner->started();
  const bool finished = runner->finish_delivered();
  for (auto it = retiring_.begin(); it != retiring_.end(); ++it) {
    if (it->get() == runner) {
      it->release()->deleteLater();
      retiring_.erase(it);
      break;
    }
  }
  if (runner == add_folder_thread_.get() && runner->started() && !runner->finish_delivered() &&
      !runner->stop_requested() && currently_scanning_) {
    // Ended by a failure (reported on folder_scan_error_msg), a crash, or a failure of
    // its save process: nothing is stored, and the next job goes on.
    app_log().warning("The scan of " + runner->folder + " ended without its final report.");
    advance_queue();
  }
  start_waiting_runner();
  // Last: a receiver may start the next job of the gallery. A job with its final
  // report said so when that came.
  if (ran && !finished) emit job_ended(folder, false);
}

void FolderScanner::advance_queue() {
  if (!folder_queue_.empty()) {
    auto next = std::move(folder_queue_.front());
    folder_queue_.pop_front();
    start_scan_folder(std::move(next));
    return;
  }
  currently_scanning_ = false;
}

void FolderScanner::retire(std::unique_ptr<ScanFolder> runner) {
  if (!runner) return;
  // Nothing of it runs any more: nobody waits for its end.
  if (runner->can_release() && runner->processes_ended()) {
    runner.release()->deleteLater();
    return;
  }
  retiring_.push_back(std::move(runner));
}

bool FolderScanner::previous_job_running() const {
  for (const auto& r : retiring_)
    if (!r->processes_ended()) return true;
  return false;
}

void FolderScanner::start_waiting_runner() {
  ScanFolder* runner = add_folder_thread_.get();
  if (!runner || runner->started() || runner->stop_requested() || !currently_scanning_) return;
  if (previous_job_running()) return;
  runner->start_scan();
}

}  // namespace pixorant
