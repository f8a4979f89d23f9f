/*
 * Counts the pictures of each listed folder on a worker thread. For one folder, run() gets the
 * disk total from a child process, then asks the database for its counts and emits the figures as
 * one signal. The ending_ flag and the child pointer, which is guarded by process_mutex_, are
 * shared with the thread that calls end_count(). The skipped folders have no lock, so they must be
 * set before start().
 */
#include "ui/behaviours/count_image_worker_thread.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "core/logger.h"
#include "db/sqlite_sqlal.h"
#include "jobs/child_process.h"
#include "jobs/child_roles.h"
#include "jobs/folder_count.h"

namespace pixorant {

namespace {

constexpr int kPollMs = 500;

// A missing count becomes JSON null, so a failed query cannot be mistaken for a count of 0.
ordered_json figure(const std::optional<std::int64_t>& count) { return count ? ordered_json(*count) : ordered_json(); }

}  // namespace

CountImageWorkerThread::CountImageWorkerThread(std::shared_ptr<SQLiteSQLAL> sql_access, QStringList folders,
                                               std::vector<std::string> endings, QObject* parent)
    : QThread(parent),
      sql(std::move(sql_access)),
      folder_need_count_list(std::move(folders)),
      image_formats(std::move(endings)),
      logger(app_log()) {
  register_job_metatypes();
}

CountImageWorkerThread::~CountImageWorkerThread() {
  // Ending first keeps the wait short: a QThread must not be destroyed while run() is active, and
  // this wait has no time limit.
  end_count();
  wait();
}

void CountImageWorkerThread::end_count() {
  // The flag is set before the process is looked at, while count_in_child stores the process first
  // and then reads the flag. Whichever thread comes first, one of them kills the child.
  ending_ = true;
  std::lock_guard lk(process_mutex_);
  if (process) {
    process->kill_tree();
    process->interrupt_read();
  }
}

void CountImageWorkerThread::run() {
  try {
    for (const QString& listed : folder_need_count_list) {
      if (ending_) return;
      std::cout << "CountImageWorkerThread" << std::endl;
      const std::string folder = listed.toStdString();
      if (!sql) throw std::runtime_error("There is no picture database to count the records of " + folder);
      const std::optional<std::int64_t> total = count_in_child(folder);
      if (ending_) return;
      if (!total) continue;
      ordered_json gallery_info = ordered_json::object();
      gallery_info["image_total"] = *total;
      // Kept in a variable because pending_image is derived from it: 120 files and 100 records
      // give 20, 90 files and 100 records give 0 rather than -10, and no record count gives null.
      const std::optional<std::int64_t> stored = sql->count_category_data(folder);
      gallery_info["inventory_image"] = figure(stored);
      // What a scan has still to read: with it the figures add up (stored + pending =
      // all) also for a gallery whose scan did not finish.
      gallery_info["pending_image"] = stored ? ordered_json(std::max<std::int64_t>(0, *total - *stored)) : ordered_json();
      gallery_info["indexed_image"] = figure(sql->count_category_data_feature_is_none(folder));
      gallery_info["exception_image"] = figure(sql->count_category_failure(folder));
      std::cout << json_dumps(gallery_info) << std::endl;
      emit finished_signal(listed, gallery_info);
    }
  } catch (const std::exception& e) {
    // The try block encloses the whole loop, so an exception also drops the folders still to come.
    logger.error(e.what());
  } catch (...) {
    logger.error("The picture count failed.");
  }
}

std::optional<std::int64_t> CountImageWorkerThread::count_in_child(const std::string& folder) {
  std::string error;
  std::shared_ptr<ChildProcess> child = start_child_role(kCountRole, {}, {}, &error);
  if (!child) throw std::runtime_error("The count process could not be started: " + error);
  {
    std::lock_guard lk(process_mutex_);
    process = child;
  }
  if (ending_) child->kill_tree();  // the close came while it started
  child->send_line(count_job_line(folder, image_formats, skipped_folders_));
  child->close_input();

  // The number counts only once the process has ended: a process that dies after a
  // line of half a number must not give that half.
  std::optional<std::int64_t> total;
  bool malformed = false;
  for (std::string line;;) {
    const ChildProcess::Read r = child->read_line(line, kPollMs);
    if (r == ChildProcess::Read::Line) {
      // A second line or an unreadable one spoils the result for good. The test of total comes
      // first, so an extra line never overwrites the number already read.
      if (total || !(total = parse_count_line(line))) malformed = true;
    } else if (r != ChildProcess::Read::Timeout) {
      break;
    }
  }
  while (!child->wait_for_exit(kPollMs))
    if (ending_) child->kill_tree();
  const auto how = child->exit_status();
  const bool clean = how && how->exited && how->code == kChildExitOk;
  if (total && clean && !malformed) return total;
  if (!ending_)
    logger.error("The picture count of " + folder + " ended without its number (" +
                 (how ? how->describe() : std::string("unknown end")) + ")");
  return std::nullopt;
}

}  // namespace pixorant
