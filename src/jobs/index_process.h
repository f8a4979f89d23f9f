#pragma once
// Index rebuild jobs: one gallery's vector index rebuilt on request in a process of
// its own (this program with the hidden "index" role), one gallery at a time,
// later requests waiting in a queue, the build's progress relayed as Qt signals
// and the indexed count stored in the gallery record at the end.
//
// A rebuild is never stopped from here and outlives the window: its reports are
// dropped once nobody reads them.

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/child_process.h"
#include "jobs/progress_thread.h"
#include "jobs/gallery_gate.h"
#include "jobs/progress_queue.h"
#include "jobs/scan_messages.h"

namespace pixorant {

struct ChildContext;

inline constexpr std::string_view kIndexRole = "index";

// The body of a rebuild process: opens the settings store's img.db with a pool of 2
// connections and runs the gallery's index build, which puts its reports on
// `progress_queue`, the last of them the job's final report with the gallery's
// failed pictures counted (also for a gallery with nothing to build). A build that
// fails, and a database that cannot be opened, put the failure's text on the queue.
// True when the build succeeded.
bool index_build(const std::string& folder, ProgressQueue& progress_queue, ordered_json progress_info);

// The "index" role: reads {"folder": ..., "progress_info": {...}} from the control
// input and runs index_build. Stop messages and the window's end change nothing.
int index_role_main(ChildContext& ctx);

class IndexProcess : public QObject {
  Q_OBJECT

 public:
  // Stores a finished rebuild's indexed count in the gallery record.
  using IndexCompleteFn = std::function<void(const ordered_json& progress_info)>;

  // On the process's settings store.
  explicit IndexProcess(QObject* parent = nullptr);
  explicit IndexProcess(IndexCompleteFn save_category_index_complete, QObject* parent = nullptr);
  // Ends the relays (never the rebuild processes, which finish on their own).
  ~IndexProcess() override;

  // Starts a rebuild of `folder` now when none runs, else queues it.
  void start_or_queue_folder(const std::string& folder);
  // Starts a rebuild of `folder` now, whatever runs.
  void start_build_index(const std::string& folder);
  // The end of the current rebuild with its last report.
  void on_process_finished(const pixorant::ordered_json& progress_info);
  // For a gallery that is going: its waiting rebuilds leave the queue. A running one
  // is not stopped (a rebuild always runs to its end).
  void drop_gallery(const std::string& folder);
  // Whether the current rebuild is of the gallery and still running.
  bool runs_gallery(const std::string& folder) const;

  std::deque<std::string> folder_queue;
  // Requests for the galleries it holds are skipped; none when null.
  std::shared_ptr<const GalleryGate> gate;
  std::string current_folder;  // of the current rebuild
  std::shared_ptr<ChildProcess> current_process;
  ProgressThread* current_thread = nullptr;  // owned here, released once its thread has ended

  // Relays not yet released (tests).
  std::size_t relay_count() const { return relays_.size(); }

 public slots:
  void handle_progress_update(const pixorant::ordered_json& progress_info);
  void handle_error_msg(const QString& msg);
  void handle_finished(const pixorant::ordered_json& progress_info);

 signals:
  void progress_updated(const pixorant::ordered_json& progress_info);
  void finished(const pixorant::ordered_json& progress_info);
  void error_msg(const QString& msg);

 private:
  void finish_of(ProgressThread* relay, const ordered_json& progress_info);
  void relay_ended(ProgressThread* relay);
  // The next queued folder, or idle.
  void advance();
  // True (and logged) when the gate holds the folder.
  bool held(const std::string& folder) const;

  IndexCompleteFn save_category_index_complete_;
  std::vector<std::unique_ptr<ProgressThread>> relays_;
};

}  // namespace pixorant
