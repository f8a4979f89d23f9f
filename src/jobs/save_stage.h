#pragma once
// The save stage of a scan job: it does all of the job's database writes. It first
// deletes the stored rows of the pictures that are read again, then takes the
// batches of picture records from the features queue, stores each record (row and
// thumbnail; one transaction per batch) with a full progress report after it, and,
// once every picture of the job is handled or the end marker came, counts the
// gallery's failed pictures and builds the gallery's index. The job's stop event
// ends it early; what was stored until then is still built into the index.
//
// It runs on a thread of the scan process with a database pool of its own. The
// queue between the two stages is bounded, because records carry decoded pictures:
// a slow save holds the feature stage back instead of filling memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/blocking_queue.h"
#include "jobs/progress_queue.h"
#include "jobs/scan_messages.h"
#include "jobs/stop_event.h"
#include "pipeline/picture_record.h"
#include "pipeline/save_data2sql.h"
#include "search/index_builder.h"

namespace pixorant {

class SQLiteSQLAL;

// One item of the features queue: the records of one loader batch, or the end
// marker that follows the last batch.
struct FeaturesItem {
  bool end = false;
  std::vector<ImageFeatureRecord> records;

  static FeaturesItem batch(std::vector<ImageFeatureRecord> r) { return {false, std::move(r)}; }
  static FeaturesItem end_marker() { return {true, {}}; }
};

// Batches that may wait between the stages.
inline constexpr std::size_t kFeaturesQueueBatches = 2;

// The queue from the feature stage (its only writer) to the save stage (its only
// reader). The reader closes it when it ends, so a writer never waits for a reader
// that has gone.
class FeaturesQueue {
 public:
  explicit FeaturesQueue(std::size_t capacity = kFeaturesQueueBatches) : q_(capacity) {}

  // Waits while the queue is full; false once the save stage has ended (the item is
  // dropped).
  bool put(FeaturesItem item) { return q_.put(std::move(item)); }
  bool put_end_marker() { return put(FeaturesItem::end_marker()); }

  // The next item, waiting at most `timeout`; nullopt when none came (or closed).
  std::optional<FeaturesItem> take_for(std::chrono::milliseconds timeout) { return q_.take_for(timeout); }

  // The reader has gone: waiting and later puts give false, queued items are dropped.
  void close() { q_.close(); }
  bool closed() const { return q_.closed(); }
  std::size_t size() const { return q_.size(); }
  std::size_t capacity() const { return q_.capacity(); }

 private:
  BlockingQueue<FeaturesItem> q_;
};

// How a save stage ended.
enum class SaveEnd {
  ByCount,      // every picture of the job was handled; the index was built
  ByEndMarker,  // the end marker came; the index was built
  Stopped,      // the stop event ended it; what it stored was built into the index
  Failed,       // a failure ended it (reported, stop event set); no index build, or a failed one
};

struct SaveOutcome {
  SaveEnd end = SaveEnd::Stopped;
  std::string error;                                 // why it failed
  ordered_json progress_info = ordered_json::object();  // the last report (the build's, when it ran)
  std::int64_t processed_items = 0;
  std::int64_t records_received = 0;
  std::int64_t exception_image = 0;  // this run's failed saves; the gallery's failures after a build
  std::int64_t failed_saves = 0;     // records of this run that were not stored
  bool index_built = false;
};

// The text the window shows when a save stage fails.
inline constexpr const char* kSaveFailedPrefix = "保存图片数据失败: ";
inline constexpr const char* kIndexFailedPrefix = "更新可搜索图片失败: ";

class SaveStage {
 public:
  struct Options {
    // How long one wait for an item lasts before "Timeout waiting for data." is logged.
    std::chrono::milliseconds wait_timeout{10000};
    // The index build's paths and thumbnail deletion (defaults: the settings store).
    IndexBuilder::Options index_options;
    // The record writer's choices.
    SaveData2Sql::Options writer_options;
    // Stores one record; null: SaveData2Sql on the stage's picture table.
    std::function<ExecuteResult(const ImageFeatureRecord&)> save_record;
  };

  // `sql` is lent for the stage's life.
  explicit SaveStage(SQLiteSQLAL& sql);
  SaveStage(SQLiteSQLAL& sql, Options options);

  // Runs the stage to its end (see SaveEnd). `processed_items` counts the job's
  // pictures already done (left as stored), `image_total` all of them; the rows of
  // `del_image` in gallery `folder` are deleted before anything is written.
  // A failure is logged, put on the progress queue as a text item and sets the stop
  // event, which also ends the feature stage. Never throws.
  // `first_report` (the feature stage's first full report) is the last report until
  // a record comes, so a job with nothing to read still ends on a full report.
  // A record that could not be stored (row or thumbnail) is a failure of the job,
  // reported after the index build of what was stored.
  SaveOutcome save_data(StopEvent& stop_signal, FeaturesQueue& features_output_queue, ProgressQueue& progress_queue,
                        std::int64_t processed_items, std::int64_t image_total,
                        const std::vector<std::string>& del_image, std::string folder,
                        const ProgressInfo& first_report = ProgressInfo::object());

 private:
  // Builds the gallery's index with the last report; the build's error text on failure.
  std::optional<std::string> build_index(StopEvent& stop_signal, ProgressQueue& progress_queue,
                                         const std::string& folder, ordered_json& progress_info);

  // After a stop: builds the index of what was stored, whether or not anybody still
  // reads the reports; a failed build is logged and leaves the job stopped.
  void build_after_stop(ProgressQueue& progress_queue, const std::string& folder, ordered_json& progress_info,
                        SaveOutcome& out);

  // Stores the records of one batch (one transaction), each with its result; the
  // results stop short at a record that came after the stop event.
  std::vector<ExecuteResult> store_batch(const std::vector<ImageFeatureRecord>& records, StopEvent& stop_signal);

  // Takes the entries of these ids out of the gallery's and the all-galleries index
  // files (failures are logged; the stage goes on).
  void remove_replaced_entries(const std::string& folder, const std::vector<int64_t>& ids);

  SQLiteSQLAL& sql_;
  Options options_;
  SaveData2Sql save_sql_;
};

// The remaining time of a report: whole seconds as "H:MM:SS" (days in front).
std::string remaining_time_text(double seconds);

// The save stage on a thread of its own, with its own pool of 10 connections on the
// data index folder's img.db. The thread closes the features queue when it ends.
class SaveThread {
 public:
  struct Options {
    // The database file; nullopt: the settings store's data_index_folder + "/img.db".
    std::optional<std::string> db_path;
    int max_conn = 10;
    SaveStage::Options stage;
  };

  SaveThread() = default;
  ~SaveThread();
  SaveThread(const SaveThread&) = delete;
  SaveThread& operator=(const SaveThread&) = delete;

  // Starts the thread; the queue and the progress queue must outlive it (join()).
  void start(std::shared_ptr<StopEvent> stop_signal, FeaturesQueue& features_output_queue,
             ProgressQueue& progress_queue, std::int64_t processed_items, std::int64_t image_total,
             std::vector<std::string> del_image, std::string folder, Options options,
             ProgressInfo first_report = ProgressInfo::object());
  bool started() const { return thread_.joinable(); }
  // Waits for the thread's end; the outcome afterwards.
  void join();
  const SaveOutcome& outcome() const { return outcome_; }

 private:
  std::thread thread_;
  SaveOutcome outcome_;
};

// The gallery's database for a job process: data_index_folder + "/img.db" of the
// process's settings store; empty when no data index folder is set.
std::string job_database_path();

}  // namespace pixorant
