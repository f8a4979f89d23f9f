#pragma once
// The front door of scan jobs: turns the gallery page's requests (import a new
// gallery, rescan one or all, re-identify failed pictures) into jobs, runs one at a
// time, keeps the rest first in first out, stores each normally ended job's outcome
// in its gallery record, and hands the running job's progress on as Qt signals.

#include <QObject>
#include <QString>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "jobs/gallery_gate.h"
#include "jobs/gallery_store.h"
#include "jobs/scan_folder.h"
#include "jobs/scan_messages.h"

namespace pixorant {

// The error text of an import whose gallery record could not be stored: this, then
// the folder.
inline constexpr const char* kRecordNotStoredPrefix = "图库记录保存失败（详见日志），未开始扫描: ";

class FolderScanner : public QObject {
  Q_OBJECT

 public:
  // `setting` is the process's settings store (the path matters only when this
  // builds it first).
  explicit FolderScanner(const std::string& setting_path = "Setting.ini", QObject* parent = nullptr);
  explicit FolderScanner(std::shared_ptr<GalleryStore> setting, QObject* parent = nullptr);
  ~FolderScanner() override;

  // Runs the job now, or queues it while another one runs. The map is handed
  // over; the shared form lets the caller see the keys added to it.
  void add_folder_to_library(JobParam recognition_param);
  void add_folder_to_library(std::shared_ptr<JobParam> recognition_param);
  void scan_one_folder(const std::string& folder);
  void scan_all_folder();
  void scan_exception_images_in_library(const std::string& folder,
                                        const std::vector<std::string>& exception_image_list);
  // Stops the running job; waiting jobs stay queued and do not start now.
  void stop_scan_folder();
  // Stops the running job and lets the waiting jobs go on in order: the next starts
  // once the stopped one has ended. Returns at once; does nothing when no job runs.
  void stop_running_job();
  // For a gallery that is going: its waiting jobs leave the queue, and a running job
  // of it is stopped (the next job starts once it has ended).
  void drop_gallery(const std::string& folder);
  // Whether a job of the gallery runs, a stopped one included until it has ended.
  bool runs_gallery(const std::string& folder) const;
  // Whether a scan of the gallery began and never ended normally (in this run of the
  // program or an earlier one: closed, stopped, killed).
  bool scan_unfinished(const std::string& folder) const;

  // The running job's normal end (its final report).
  void scan_finished(const pixorant::ordered_json& progress_info);
  // Starts one job. Its process starts once the process of a job stopped before
  // has ended.
  void start_scan_folder(std::shared_ptr<JobParam> recognition_param);

  bool currently_scanning() const { return currently_scanning_; }
  // The runner of the running job, or of the last one that ran.
  ScanFolder* add_folder_thread() const { return add_folder_thread_.get(); }
  const std::deque<std::shared_ptr<JobParam>>& folder_queue() const { return folder_queue_; }

  std::shared_ptr<GalleryStore> setting;
  // Requests for the galleries it holds are skipped; none when null.
  std::shared_ptr<const GalleryGate> gate;

 signals:
  void folder_scan_error_msg(const QString& msg);
  void scan_folder_tips(const QString& text);
  void add_folder_process(const pixorant::ordered_json& progress_info);
  void add_folder_finish(const pixorant::ordered_json& progress_info);
  // An import that did not start because its gallery record could not be stored.
  void gallery_not_recorded(const QString& folder);
  // A job of `folder` is over, once: `finished` when its final report came (then
  // right after that report), else once its processes have ended (stopped, failed,
  // killed).
  void job_ended(const QString& folder, bool finished);
  // The running job of `folder` failed: its error follows on folder_scan_error_msg at
  // once, and job_ended once its processes have ended.
  void job_failed(const QString& folder);

 private:
  void process(const ordered_json& progress_info);
  // True (and said on the console) when the job's gallery is held by the gate.
  bool held(const JobParam& job) const;
  void show_error_msg(const QString& msg);
  void on_runner_finished(ScanFolder* runner, const ordered_json& progress_info);
  void on_runner_ended(ScanFolder* runner);
  void store_outcome(const ordered_json& progress_info);
  void mark_unfinished(const std::string& folder, bool unfinished) const;
  void advance_queue();
  void retire(std::unique_ptr<ScanFolder> runner);
  bool previous_job_running() const;
  void start_waiting_runner();

  bool currently_scanning_ = false;
  std::unique_ptr<ScanFolder> add_folder_thread_;
  std::deque<std::shared_ptr<JobParam>> folder_queue_;
  // Runners replaced while their threads or processes still ran.
  std::vector<std::unique_ptr<ScanFolder>> retiring_;
};

}  // namespace pixorant
