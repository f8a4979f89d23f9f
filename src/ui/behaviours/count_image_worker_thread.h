#pragma once
// The figures of a list of galleries, counted in the background: for each folder in
// turn the picture files on disk (in a count process of its own, which can be ended
// when its walk hangs) and the folder's records in the picture table. One report per
// folder, in list order, crosses to the receiver as a queued signal.

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"
#include "jobs/scan_messages.h"

namespace pixorant {

class AppLog;
class ChildProcess;
class SQLiteSQLAL;

class CountImageWorkerThread : public QThread {
  Q_OBJECT

 public:
  // `sql` is lent for the run (it may be null: the run then ends at its first folder
  // with one error line). No endings, or none at all: the standard picture endings.
  CountImageWorkerThread(std::shared_ptr<SQLiteSQLAL> sql, QStringList folder_need_count_list,
                         std::vector<std::string> image_formats = {}, QObject* parent = nullptr);
  // Ends the count (as end_count) and waits for the thread.
  ~CountImageWorkerThread() override;

  // Folders no walk goes into (the data root).
  void set_skipped_folders(std::vector<std::string> folders) { skipped_folders_ = std::move(folders); }
  // Ends the running count process and the run: no further report and no error line.
  // Returns at once; any thread.
  void end_count();

 signals:
  // A counted folder (its text as listed) and its figures: image_total,
  // inventory_image, pending_image, indexed_image, exception_image (null where a
  // count failed).
  void finished_signal(const QString& folder, const pixorant::ordered_json& gallery_info);

 protected:
  void run() override;

 private:
  // The folder's picture count from its count process; nullopt (logged) when the
  // process ended without one. Throws when the process cannot be started.
  std::optional<std::int64_t> count_in_child(const std::string& folder);

  std::shared_ptr<SQLiteSQLAL> sql;
  const QStringList folder_need_count_list;
  const std::vector<std::string> image_formats;
  std::vector<std::string> skipped_folders_;
  AppLog& logger;
  std::mutex process_mutex_;
  std::shared_ptr<ChildProcess> process;  // the running (or last) count process
  std::atomic<bool> ending_{false};
};

}  // namespace pixorant
