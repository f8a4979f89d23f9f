#include "search/index_builder.h"

#include <faiss/IndexIDMap.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/crash_points.h"
#include "core/logger.h"
#include "core/settings.h"
#include "db/sqlite_sqlal.h"
#include "search/index_build_support.h"
#include "search/search_settings.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace fs = std::filesystem;
using index_build::aside_name;
using index_build::console;
using index_build::file_gone;
using index_build::log_unusable;
using index_build::parse_vectors;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string path_or(const std::optional<std::string>& given, const std::optional<std::string>& category) {
  return given ? *given : category_index_path(category);
}

// The gallery folder is there, is a folder and holds something. An offline drive or
// share answers no, and so does its empty mount point: asked only for a gallery that
// has stored pictures, an empty folder is far more likely a drive not mounted than
// every picture deleted, and then no picture of the gallery may count as deleted.
bool folder_reachable(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(folder), ec) || ec) return false;
  fs::directory_iterator it(fs::path(folder), ec);
  return !ec && it != fs::directory_iterator();
}

// Removes what writers killed mid-write left in the index folder ("<file>.tmp-<n>").
// Every writer writes its temporary files with the writers' lock held, so with the
// lock held here, any that exist belong to nobody.
void remove_stale_temp_files(const std::string& index_folder) {
  std::error_code ec;
  const fs::path folder = index_folder.empty() ? fs::path(".") : fs::path(index_folder);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".index.tmp-") != std::string::npos) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) {
    std::error_code rm;
    if (fs::remove(p, rm)) app_log().warning("removed a temporary index file left by an interrupted write: " + p.string());
  }
}

}  // namespace

bool clear_feature_by_ids(SQLiteSQLAL& sql, const std::vector<int64_t>& ids, std::string* error, size_t group,
                          bool to_read_again) {
  const ExecuteResult r = sql.clear_feature_by_ids(ids, group, to_read_again);
  if (!r.ok() && error) *error = r.error_msg;
  return r.ok();
}

IndexBuilder::IndexBuilder(SQLiteSQLAL& sql_, std::string category_, ProgressPut progress_queue,
                           ordered_json& progress_info, StopSignal stop_signal, int64_t batch_size_)
    : IndexBuilder(sql_, std::move(category_), std::move(progress_queue), progress_info, std::move(stop_signal),
                   Options{batch_size_, std::nullopt, std::nullopt, {}}) {}

IndexBuilder::IndexBuilder(SQLiteSQLAL& sql_, std::string category_, ProgressPut progress_queue,
                           ordered_json& progress_info, StopSignal stop_signal, Options options)
    : emb_size(Settings::instance().EMB_SIZE()),
      sql(sql_),
      category(std::move(category_)),
      batch_size(options.batch_size),
      index_path(path_or(options.index_path, category)),
      all_index_path(path_or(options.all_index_path, std::nullopt)),
      all_(all_index_path, emb_size),
      progress_queue_(std::move(progress_queue)),
      stop_signal_(std::move(stop_signal)),
      del_thumbnail_path_(options.del_thumbnail_path ? std::move(options.del_thumbnail_path)
                                                     : std::function<void(const std::vector<std::string>&)>(
                                                           delete_thumbnails)),
      rebuild_(options.rebuild) {
  try {
    run(progress_info);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

bool IndexBuilder::fail(std::string message) {
  app_log().error("IndexBuilder " + category + ": " + message);
  error_ = std::move(message);
  return false;
}

std::pair<bool, std::string> IndexBuilder::remove_db_ids(const std::vector<int64_t>& ids) {
  std::string line = "remove_db_ids [";
  for (size_t i = 0; i < ids.size(); ++i) line += (i ? ", " : "") + std::to_string(ids[i]);
  console(line + "]");
  const ExecuteResult r = sql.del_data_ids(ids);
  if (r.ok()) return {true, ""};
  return {false, r.error_msg};
}

std::pair<IndexPtr, IndexPtr> IndexBuilder::load_index(std::string* error) {
  IndexPtr index = load_gallery_index(error);
  if (!index) return {nullptr, nullptr};
  IndexPtr all = all_.load(error);
  if (!all) return {nullptr, nullptr};
  app_log().info("load indexes and all indexes " + std::to_string(index->ntotal) + ", " +
                 std::to_string(all->ntotal));
  return {std::move(index), std::move(all)};
}

IndexPtr IndexBuilder::load_gallery_index(std::string* error) {
  gallery_file_missing_ = false;
  auto read = read_index_file(index_path, emb_size);
  if (read.ok()) return std::move(read.index);
  if (read.status == IndexReadStatus::Missing) {
    gallery_file_missing_ = true;
    return new_index(emb_size);
  }
  log_unusable(index_path, read);
  if (read.status == IndexReadStatus::Damaged) set_damaged_file_aside(index_path);
  if (error) *error = read.message;
  return nullptr;
}

void IndexBuilder::set_damaged_file_aside(const std::string& path) {
  // Kept whole for whoever looks into it; the next build starts this gallery's file
  // afresh from the index over all galleries and the stored vectors.
  const auto aside = aside_name(path);
  if (aside && std::rename(path.c_str(), aside->c_str()) == 0) {
    app_log().warning(path + " is damaged; kept as " + *aside + ", the next build makes it again");
    index_build::drop_older_asides(path, *aside);
  } else {
    app_log().error(path + " is damaged and could not be set aside: " + std::strerror(errno));
  }
}

bool IndexBuilder::write_index(const faiss::IndexIDMap& index, const std::vector<int64_t>& written_ids,
                               std::string* error) {
  if (!write_files(index, error)) return false;
  std::string why;
  if (!clear_feature_by_ids(sql, written_ids, &why, static_cast<size_t>(std::max<int64_t>(batch_size, 1))))
    app_log().error("clear img_feature of " + category + ": " + why);
  return true;
}

bool IndexBuilder::write_files(const faiss::IndexIDMap& index, std::string* error) {
  const auto t0 = Clock::now();
  // The file over all galleries gets only the entries of the ids this build changed
  // (kept beside it until they grow), so adding a small gallery to a large library
  // writes about what it adds; it is read whole only when they must be folded in.
  std::optional<PreparedIndexWrite> all_write;
  if (all_.changed()) {
    all_write = all_.prepare_write(error);
    if (!all_write) return false;
  }
  const std::string tmp = write_index_temp(index, index_path, error);
  if (tmp.empty()) {
    if (all_write) discard_index_write(*all_write);
    return false;
  }
  const auto t1 = Clock::now();
  if (!commit_index_temp(tmp, index_path, error)) {
    if (all_write) discard_index_write(*all_write);
    return false;
  }
  app_log().info("indexes " + std::to_string(index.ntotal) + ", index time: " + float_repr(seconds_since(t0)));
  crash_point("index.gallery_file_written");
  if (all_write && !commit_index_write(*all_write, error)) return false;
  crash_point("index.both_files_written");
  app_log().info("indexes " + std::to_string(all_.ids().size()) + ",all index time: " + float_repr(seconds_since(t1)));
  return true;
}

void IndexBuilder::run(ordered_json& progress_info) {
  if (index_path.empty() || all_index_path.empty()) {
    // A record that could not be read is damage, not a gallery without an index.
    std::string why;
    if (index_path.empty()) category_index_path(category, &why);
    fail(why.empty() ? "no index file path for gallery " + category : why);
    return;
  }
  // One writer at a time for the files of this folder, from reading them to writing them.
  IndexWriteLock lock(index_folder_of(all_index_path));
  if (!lock.locked()) {
    fail("index lock: " + lock.error());
    return;
  }
  remove_stale_temp_files(index_folder_of(all_index_path));
  std::string load_error;
  IndexPtr index = load_gallery_index(&load_error);
  if (!index) {
    fail(load_error);
    return;
  }
  if (!all_.open(&load_error)) {
    fail(load_error);
    return;
  }
  app_log().info("load indexes and all indexes " + std::to_string(index->ntotal) + ", " +
                 std::to_string(all_.ids().size()));

  int64_t batch_number = 0;
  int64_t count_add_ids_len = 0;
  int64_t processed_items = 0;
  const std::optional<int64_t> counted = sql.count_category_data(category);
  if (!counted) {
    fail("cannot count the rows of gallery " + category);
    return;
  }
  const int64_t count = *counted;
  app_log().info("category: " + category + ", 总数: " + std::to_string(count));
  if (count == 0) {
    app_log().info("category: " + category + ", 总数: " + std::to_string(count) + ", 退出建立索引");
    return;
  }
  if (!folder_reachable(category)) {
    fail("图库文件夹无法访问: " + category);
    return;
  }

  std::vector<int64_t> not_exist_ids;
  std::vector<std::string> not_exist_path;
  // Rows whose vectors (or lack of usable ones) are now in both indexes in memory.
  std::vector<int64_t> written_ids;
  written_ids.reserve(static_cast<size_t>(count));
  // Every row of the gallery: the entries of the index files must be theirs.
  std::unordered_set<int64_t> row_ids;
  // Rows whose stored text does not read.
  std::vector<int64_t> lost_ids;

  PageSequence pages = sql.get_data_in_batches(batch_size, category);
  Rows batch;
  while (pages.next(batch)) {
    app_log().debug("batch_size: " + std::to_string(batch_size) + ", process: " + std::to_string(batch_number) +
                    ", len: " + std::to_string(batch.size()));
    std::vector<int64_t> ids;
    std::vector<std::vector<float>> data;
    std::vector<int64_t> batch_rows;  // rows read whole in this batch
    for (const Row& row : batch) {
      try {
        if (row.empty()) throw std::runtime_error("row without id");
        const auto id = db_int(row[0]);
        if (!id) throw std::runtime_error("row id is not a number");
        row_ids.insert(*id);
        if (row.size() < 3) throw std::runtime_error("row " + std::to_string(*id) + " without its path and text");
        const std::optional<std::string> path = db_text(row[1]);
        const std::optional<std::string> text = db_text(row[2]);
        if (!path) throw std::runtime_error("no path of row " + std::to_string(*id));
        const bool gone = file_gone(path);
        if (gone) {
          not_exist_ids.push_back(*id);
          not_exist_path.push_back(*path);
        }
        if (!text || text->empty()) {
          console("index_builder feature is None");
          continue;
        }
        size_t held = 0;
        bool reads = true;
        std::vector<std::vector<float>> vectors;
        try {
          vectors = parse_vectors(*id, *text, emb_size, &held);
        } catch (const std::exception& e) {
          reads = false;
          app_log().debug(std::to_string(*id) + ": " + e.what());
        }
        if (vectors.empty()) {
          // Only a text that reads and holds no vector is read, with nothing to search
          // (a face gallery's picture without a face): it stays, so that the row is
          // neither searchable nor taken for one whose entries both files lost. A text
          // that does not read (or holds no usable vector) is lost: it goes, and the
          // next rescan reads the picture again.
          if (reads && held == 0) continue;
          lost_ids.push_back(*id);
          continue;
        }
        for (auto& v : vectors) {
          ids.push_back(*id);
          data.push_back(std::move(v));
        }
        if (!gone) batch_rows.push_back(*id);
      } catch (const std::exception& e) {
        app_log().debug(std::string("建立索引时报错： ") + e.what());
      }
    }
    console("索引数量：" + std::to_string(ids.size()) + " " + std::to_string(data.size()));
    count_add_ids_len += static_cast<int64_t>(ids.size());
    bool added = true;
    if (!ids.empty()) {
      const auto s = Clock::now();
      // An id goes out before it goes in: a build that ran before, up to a point where
      // it was killed, may have put it in one file or both already.
      remove_ids_from_index(*index, ids);
      // The rows still to read (this batch's with them) likely add as many entries a
      // row as this batch did: both indexes make room for them once.
      const int64_t rows_left = count - processed_items;
      const auto expected = static_cast<int64_t>(
          static_cast<double>(ids.size()) * static_cast<double>(rows_left) / static_cast<double>(batch.size()));
      reserve_entries(*index, static_cast<int64_t>(ids.size()), expected);
      const int64_t before = index->ntotal;
      std::string why;
      added = make_index_ip(*index, ids, data, &why);
      const auto s1 = Clock::now();
      // The file over all galleries takes these entries from the gallery index when it
      // is written: one copy of the gallery's vectors serves both files.
      if (added && !all_.take_from_gallery(*index, ids, &why)) {
        // Both or neither: take the batch back out of the gallery index.
        truncate_index(*index, before);
        added = false;
      }
      if (added) {
        app_log().info("add index and all index time: " +
                       float_repr(std::chrono::duration<double>(s1 - s).count()) + ", " +
                       float_repr(seconds_since(s1)));
      } else {
        app_log().error("add index error: " + why);
      }
    }
    if (added) {
      written_ids.insert(written_ids.end(), batch_rows.begin(), batch_rows.end());
    }
    processed_items += static_cast<int64_t>(batch.size());
    progress_info["sqlite"] = false;
    progress_info["title"] = "更新可搜索图片中...";
    progress_info["indexed_image"] = count;
    progress_info["processed_items"] = processed_items;
    progress_info["processed_total_items"] = count + 1;
    progress_info["estimated_time_remaining"] = "";
    if (progress_queue_) progress_queue_(progress_info);
    ++batch_number;
  }
  if (pages.failed()) {
    // Rows left unread would count as not there: nothing is written or cleared.
    fail("get_data_in_batches " + category + ": " + pages.error());
    return;
  }
  std::string why;
  const int64_t reconciled = reconcile(*index, row_ids, &why);
  if (reconciled < 0) {
    if (ok()) fail("index files of " + category + ": " + why);
    return;
  }

  std::string line = "not_exist_path [";
  for (size_t i = 0; i < not_exist_path.size(); ++i) line += (i ? ", '" : "'") + not_exist_path[i] + "'";
  console(line + "]");
  if (!not_exist_path.empty()) {
    // Checked again: the drive may have gone while the rows were read.
    if (!folder_reachable(category)) {
      fail("图库文件夹无法访问: " + category);
      return;
    }
    remove_ids_from_index(*index, not_exist_ids);
    all_.remove(not_exist_ids);
    del_thumbnail_path_(not_exist_path);
    remove_db_ids(not_exist_ids);
  }
  // What is searchable: the pictures the files hold (both hold the same of the
  // gallery's rows now), not the rows.
  progress_info["indexed_image"] =
      static_cast<int64_t>(std::unordered_set<int64_t>(index->id_map.begin(), index->id_map.end()).size());
  if (count_add_ids_len > 0 || !not_exist_path.empty() || reconciled > 0 || gallery_file_missing_ ||
      all_.remade()) {
    if (!write_files(*index, &why)) {
      fail("write index: " + why);
      return;
    }
    // Both files hold the vectors now: the build's copy goes before the database
    // clears their texts, which takes memory of its own.
    index.reset();
    if (!clear_feature_by_ids(sql, written_ids, &why, static_cast<size_t>(std::max<int64_t>(batch_size, 1))))
      app_log().error("clear img_feature of " + category + ": " + why);
  }
  if (!lost_ids.empty()) {
    // Without their text these rows are pictures that no file holds and that did not
    // fail, which the next rescan reads again; their empty text tells them from rows
    // whose entries both files lost.
    app_log().warning(category + ": the stored vectors of " + std::to_string(lost_ids.size()) +
                      " pictures do not read; the next rescan reads them again");
    if (!clear_feature_by_ids(sql, lost_ids, &why, 0, true)) app_log().error("clear img_feature of " + category + ": " + why);
  }
  lock.unlock();
  progress_info["processed_items"] = processed_items + 1;
  progress_info[kFinalReportKey] = true;
  if (progress_queue_) progress_queue_(progress_info);
  console("IndexBuilder Done......");
}

}  // namespace pixorant
