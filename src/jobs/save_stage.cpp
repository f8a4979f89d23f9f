#include "jobs/save_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "core/crash_points.h"
#include "core/logger.h"
#include "core/thumbnail.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "jobs/thumbnail_leftovers.h"
#include "search/index_files.h"
#include "search/index_manager.h"
#include "search/search_settings.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Console lines of the stage; standard output is the report channel in a job
// process, where it is sent to the error stream.
void console(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Puts the failure's text for the window; a queue that is gone changes nothing.
void report_failure(ProgressQueue& progress_queue, const std::string& text) {
  try {
    progress_queue.put_text(text);
  } catch (const std::exception& e) {
    app_log().error(std::string("save_data: the failure could not be reported: ") + e.what());
  }
}

// Passes reports on and drops them once the reader has gone.
class LenientProgressQueue : public ProgressQueue {
 public:
  explicit LenientProgressQueue(ProgressQueue& to) : to_(to) {}
  using ProgressQueue::put;
  void put(const ProgressItem& item) override {
    try {
      to_.put(item);
    } catch (const std::exception& e) {
      app_log().warning(std::string("save_data: a report was not delivered: ") + e.what());
    }
  }

 private:
  ProgressQueue& to_;
};

std::string index_failure_text(const std::string& error) {
  // The damaged-file text is written for the user already.
  if (error == kIndexDamagedMessage) return error;
  return kIndexFailedPrefix + error;
}

}  // namespace

std::string remaining_time_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  return duration_text_seconds(std::trunc(seconds));
}

SaveStage::SaveStage(SQLiteSQLAL& sql) : SaveStage(sql, Options{}) {}

SaveStage::SaveStage(SQLiteSQLAL& sql, Options options)
    : sql_(sql), options_(std::move(options)), save_sql_(sql, options_.writer_options) {}

std::optional<std::string> SaveStage::build_index(StopEvent& stop_signal, ProgressQueue& progress_queue,
                                                  const std::string& folder, ordered_json& progress_info) {
  IndexBuilder::Options o = options_.index_options;
  IndexBuilder builder(
      sql_, folder, [&progress_queue](const ordered_json& report) { progress_queue.put(report); }, progress_info,
      [&stop_signal] { return stop_signal.is_set(); }, std::move(o));
  if (!builder.ok()) return builder.error();
  return std::nullopt;
}

void SaveStage::remove_replaced_entries(const std::string& folder, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  const IndexBuilder::Options& o = options_.index_options;
  const std::string all_path = o.all_index_path ? *o.all_index_path : category_index_path(std::nullopt);
  const std::optional<std::string> gallery_path = o.index_path;
  if (all_path.empty()) return;
  IndexManager manager(all_path, [gallery_path](const std::string& category) {
    return gallery_path ? *gallery_path : category_index_path(category);
  });
  std::string error;
  if (manager.load_index(folder, &error)) {
    manager.remove(ids);
    if (!manager.save_index(&error)) app_log().error("save_data: the gallery index keeps replaced entries: " + error);
  } else if (!error.empty()) {
    app_log().error("save_data: the gallery index keeps replaced entries: " + error);
  }
  error.clear();
  if (manager.load_all_index(&error)) {
    manager.remove_all(ids);
    if (!manager.save_all_index(&error)) app_log().error("save_data: the index of all galleries keeps replaced entries: " + error);
  } else if (!error.empty()) {
    app_log().error("save_data: the index of all galleries keeps replaced entries: " + error);
  }
}

std::vector<ExecuteResult> SaveStage::store_batch(const std::vector<ImageFeatureRecord>& records,
                                                  StopEvent& stop_signal) {
  const auto stopped = [&stop_signal] { return stop_signal.is_set(); };
  if (!options_.save_record) {
    // The batch's thumbnails are written before its rows commit: a kill in between
    // leaves thumbnails of rows that never were, listed for the next scan to clear.
    const auto first = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.filled; });
    if (first == records.end() || first->thumbnail_folder.empty()) return save_sql_.save_batch(records, stopped);
    ThumbnailBatchList list(first->thumbnail_folder, first->folder);
    std::vector<std::string> paths;
    for (const ImageFeatureRecord& r : records)
      if (r.filled) paths.push_back(r.path);
    std::string why;
    if (!list.begin(paths, &why)) app_log().warning("save_data: the batch's thumbnails are not listed: " + why);
    std::vector<ExecuteResult> results = save_sql_.save_batch(records, stopped);
    // Only a batch whose every row is stored leaves no thumbnail without one. Else the
    // transaction may have written thumbnails before it was rolled back: those of
    // pictures without a row go now, and the list stays for the next scan when the
    // rows cannot be looked up.
    if (std::all_of(results.begin(), results.end(), [](const ExecuteResult& r) { return r.ok(); }))
      list.end();
    else
      list.clear_leftover(sql_);
    return results;
  }
  std::vector<ExecuteResult> results;
  for (const ImageFeatureRecord& record : records) {
    if (stopped()) break;
    results.push_back(options_.save_record(record));
  }
  return results;
}

SaveOutcome SaveStage::save_data(StopEvent& stop_signal, FeaturesQueue& features_output_queue,
                                 ProgressQueue& progress_queue, std::int64_t processed_items,
                                 std::int64_t image_total, const std::vector<std::string>& del_image,
                                 std::string folder, const ProgressInfo& first_report) {
  AppLog& logger = app_log();
  SaveOutcome out;
  out.processed_items = processed_items;

  const auto fail = [&](const std::string& why, const std::string& user_text) {
    logger.error("Error during data saving: " + why);
    out.end = SaveEnd::Failed;
    out.error = why;
    report_failure(progress_queue, user_text);
    stop_signal.set();
  };

  // Thumbnails a killed run of this gallery wrote for rows that were rolled back.
  {
    ThumbnailBatchList leftover(thumbnail_folder(), folder);
    leftover.clear_leftover(sql_);
  }

  // The rows of pictures that are read again go first, and their old vectors with
  // them: the build only adds the new rows, so the old entries would stay in the
  // index files for ever under ids that no longer name a picture.
  std::vector<int64_t> replaced_ids;
  for (const std::string& path : del_image) {
    const QueryResult ids = sql_.select_ids_of_path(folder, path);
    if (ids.flag)
      for (const Row& row : ids.res)
        if (auto id = row.empty() ? std::nullopt : db_int(row[0])) replaced_ids.push_back(*id);
    const ExecuteResult r = sql_.del_data_path(folder, path);
    if (!r.ok()) logger.warning("del_data_path " + path + ": " + r.error_msg);
  }
  remove_replaced_entries(folder, replaced_ids);

  std::int64_t time_items = 0;
  std::int64_t exception_image = 0;
  std::int64_t all = 0;
  const auto start_time = Clock::now();
  ordered_json progress_info = first_report.is_object() ? first_report : ordered_json::object();
  // Records that were not stored: the first one's error, and whether a batch was lost whole.
  std::int64_t failed_saves = 0;
  std::string first_save_error;
  bool batch_lost = false;

  // The last report, with the gallery's failure count, goes to the index build.
  const auto finish_with_build = [&](SaveEnd how) -> bool {
    console("save_data: saving took " + float_repr(seconds_since(start_time)) + " s");
    if (const auto failures = sql_.count_category_failure(folder)) {
      exception_image = *failures;
    } else {
      logger.error("save_data: the failed pictures of " + folder + " could not be counted");
    }
    progress_info["exception_image"] = exception_image;
    out.exception_image = exception_image;
    crash_point("save.before_build");
    if (auto error = build_index(stop_signal, progress_queue, folder, progress_info)) {
      fail("index build: " + *error, index_failure_text(*error));
      return false;
    }
    out.index_built = true;
    // A gallery without rows builds nothing and so reports nothing: the job's final
    // report is then sent here.
    const bool build_reported = is_final_report(progress_info);
    if (!build_reported) {
      progress_info["indexed_image"] = 0;
      progress_info[kFinalReportKey] = true;
    }
    // What was stored is searchable now; what was not must not pass for stored.
    if (failed_saves > 0 || batch_lost) {
      std::string why = batch_lost ? "a batch of pictures was dropped for lack of memory"
                                   : std::to_string(failed_saves) + " pictures were not stored: " + first_save_error;
      if (batch_lost && failed_saves > 0)
        why += "; " + std::to_string(failed_saves) + " pictures were not stored: " + first_save_error;
      fail(why, kSaveFailedPrefix + why);
      return false;
    }
    if (!build_reported) progress_queue.put(progress_info);
    out.end = how;
    return true;
  };

  for (;;) {
    if (stop_signal.is_set()) {
      if (out.end != SaveEnd::Failed) out.end = SaveEnd::Stopped;
      break;
    }
    try {
      console("features queue size: " + std::to_string(features_output_queue.size()));
      std::optional<FeaturesItem> item = features_output_queue.take_for(options_.wait_timeout);
      console("features queue size: " + std::to_string(features_output_queue.size()));
      if (!item) {
        logger.info("Timeout waiting for data.");
        continue;
      }
      if (item->end) {
        finish_with_build(SaveEnd::ByEndMarker);
        break;
      }

      all += static_cast<std::int64_t>(item->records.size());
      out.records_received = all;
      console("save_data: a batch of " + std::to_string(item->records.size()) + " records, " + std::to_string(all) +
              " in all");
      const std::vector<ExecuteResult> results = store_batch(item->records, stop_signal);
      for (std::size_t i = 0; i < item->records.size(); ++i) {
        const ImageFeatureRecord& record = item->records[i];
        if (i >= results.size()) {
          logger.info("save_data stopped by signal.");
          break;
        }
        ++time_items;
        ++processed_items;
        out.processed_items = processed_items;
        console("processed_items " + std::to_string(processed_items));
        const double elapsed_time = seconds_since(start_time);
        const double estimated_time_remaining =
            elapsed_time / static_cast<double>(time_items) * static_cast<double>(image_total - processed_items);

        const ExecuteResult& saved = results[i];
        if (saved.flag != 1) ++exception_image;
        // A row or thumbnail that could not be written (an id stored already is not
        // that: its row is there).
        if (saved.flag < 0) {
          if (failed_saves++ == 0) first_save_error = saved.error_msg;
          out.failed_saves = failed_saves;
        }
        out.exception_image = exception_image;

        // The record that stood for a batch that could not be handled at all has
        // no gallery: nothing can be reported for it, and the job must end.
        if (!record.filled) throw std::runtime_error("a record without \"folder\"");
        folder = record.folder;
        FullReportFields f;
        f.processed_items = processed_items;
        f.image_total = image_total;
        f.folder = folder;
        f.main_body = record.main_body;
        f.estimated_time_remaining = remaining_time_text(estimated_time_remaining);
        f.exception_image = exception_image;
        f.scan_or_in = record.scan_or_in;
        progress_info = full_report(f);
        progress_queue.put(progress_info);
      }
      console("processed_items " + std::to_string(processed_items) + " of " + std::to_string(image_total));
      if (processed_items >= image_total) {
        finish_with_build(SaveEnd::ByCount);
        break;
      }
    } catch (const std::bad_alloc&) {
      // The rest of the batch in hand is dropped; the end marker still ends the stage,
      // and the job then ends as failed.
      logger.error("Error during data saving: MemoryError");
      batch_lost = true;
    } catch (const std::exception& e) {
      fail(e.what(), kSaveFailedPrefix + std::string(e.what()));
    } catch (...) {
      fail("unknown failure", kSaveFailedPrefix + std::string("unknown failure"));
    }
  }
  if (out.end == SaveEnd::Stopped && time_items > 0) build_after_stop(progress_queue, folder, progress_info, out);
  out.progress_info = progress_info;
  return out;
}

void SaveStage::build_after_stop(ProgressQueue& progress_queue, const std::string& folder,
                                 ordered_json& progress_info, SaveOutcome& out) {
  // What a stopped job stored is searchable at once: the build reads rows, never a
  // picture, so it ends in a time bounded by the gallery's rows. The window may have
  // gone meanwhile (closed during the scan): a report nobody reads is no failure.
  console("save_data: stopped; the stored pictures are made searchable");
  crash_point("save.before_stop_build");
  StopEvent never;
  LenientProgressQueue reports(progress_queue);
  if (auto error = build_index(never, reports, folder, progress_info)) {
    // The job is stopped, not failed: the next scan of the gallery builds again.
    app_log().error("save_data: the stored pictures of the stopped scan are not searchable yet: " + *error);
    return;
  }
  out.index_built = true;
}

// ---- the save thread ----

std::string job_database_path() {
  const QVariant v = SettingsManager::instance().get_value(QStringLiteral("data_index_folder"));
  const std::string folder = v.toString().toStdString();
  if (folder.empty()) return {};
  return folder + "/img.db";
}

SaveThread::~SaveThread() { join(); }

void SaveThread::join() {
  if (thread_.joinable()) thread_.join();
}

void SaveThread::start(std::shared_ptr<StopEvent> stop_signal, FeaturesQueue& features_output_queue,
                       ProgressQueue& progress_queue, std::int64_t processed_items, std::int64_t image_total,
                       std::vector<std::string> del_image, std::string folder, Options options,
                       ProgressInfo first_report) {
  join();
  thread_ = std::thread([this, stop_signal = std::move(stop_signal), &features_output_queue, &progress_queue,
                         processed_items, image_total, del_image = std::move(del_image), folder = std::move(folder),
                         options = std::move(options), first_report = std::move(first_report)]() mutable {
    SaveOutcome result;
    const auto fail = [&](const std::string& why) {
      app_log().error("Error during data saving: " + why);
      result.end = SaveEnd::Failed;
      result.error = why;
      report_failure(progress_queue, kSaveFailedPrefix + why);
      stop_signal->set();
    };
    try {
      const std::string db_path = options.db_path ? *options.db_path : job_database_path();
      if (db_path.empty()) {
        fail("no data index folder is set");
      } else {
        auto pool = std::make_shared<ConnPool>(db_path, options.max_conn);
        std::string error;
        std::unique_ptr<SQLiteSQLAL> sql = pool->ok() ? SQLiteSQLAL::create(pool, &error) : nullptr;
        if (!pool->ok()) error = pool->open_error().empty() ? "the database cannot be opened" : pool->open_error();
        if (!sql) {
          fail(db_path + ": " + error);
        } else {
          SaveStage stage(*sql, std::move(options.stage));
          result = stage.save_data(*stop_signal, features_output_queue, progress_queue, processed_items, image_total,
                                   del_image, std::move(folder), first_report);
        }
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown failure");
    }
    // Nothing reads the queue any more: a feature stage that waits to put is let go.
    features_output_queue.close();
    outcome_ = std::move(result);
  });
}

}  // namespace pixorant
