#pragma once
// Brings one gallery's index files up to date with the picture table: every vector
// still stored in a row's img_feature goes into the gallery's file and into
// "0.index" under the row's id, the pictures whose file is gone leave both files
// (with their thumbnails and rows), and a progress report goes out after every batch
// of rows and once at the end. Constructing the builder runs the whole build.
//
// The build holds the writers' lock of the data index folder from reading the files
// to writing them, writes both files completely before putting either in place, and
// clears the stored vectors only of the rows whose vectors are now in both files. Of
// "0.index" it writes only the entries of the ids it changed (kept beside the file,
// see index_changes_path), so its cost follows what changed, not the library.
// A damaged "0.index" is rebuilt from the gallery files rather than stopping every
// gallery's build; a damaged gallery file ends only that gallery's build.
// It never purges a gallery whose folder cannot be reached (an offline drive would
// otherwise look like every picture deleted).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text_forms.h"
#include "search/all_galleries_index.h"
#include "search/index_files.h"

namespace pixorant {

class SQLiteSQLAL;

// Set (true) in the report the build ends with and in no batch report, so that the
// job's end can be told from a build that stopped part-way.
inline constexpr const char* kFinalReportKey = "final_report";

class IndexBuilder {
 public:
  // Puts a copy of one report on the job's progress queue; may throw when the queue
  // is gone (the build then ends with that error).
  using ProgressPut = std::function<void(const ordered_json& report)>;
  // The job's stop event; kept, never consulted (a build runs to its end).
  using StopSignal = std::function<bool()>;

  struct Options {
    int64_t batch_size = 2000;
    // Index file paths; nullopt: from the settings store (the gallery's index_id, 0).
    std::optional<std::string> index_path;
    std::optional<std::string> all_index_path;
    // Deletes the thumbnails of these pictures; unset: the program's thumbnail folder.
    // May throw to end the build.
    std::function<void(const std::vector<std::string>& paths)> del_thumbnail_path;
    // A rebuild on request reads no picture again before it, so entries that what is
    // stored contradicts and cannot settle (two files that each hold a vector of a row
    // the other lacks, a readable picture with no entry left) end it with
    // rescan_needed_text and nothing written. A vector held by two pictures is no such
    // thing: copies and duplicate files hold equal vectors. A scan's build, whose scan
    // has read such pictures again, instead drops what is left of them from both
    // files, so that the next scan reads them.
    bool rebuild = false;
  };

  // Runs the build; see ok() and error() afterwards. `sql` and `progress_info` are the
  // caller's and must outlive the call; `progress_info` is changed in place.
  IndexBuilder(SQLiteSQLAL& sql, std::string category, ProgressPut progress_queue, ordered_json& progress_info,
               StopSignal stop_signal = {}, int64_t batch_size = 2000);
  IndexBuilder(SQLiteSQLAL& sql, std::string category, ProgressPut progress_queue, ordered_json& progress_info,
               StopSignal stop_signal, Options options);

  // False when the build ended early: a damaged index file ("索引文件损坏，请联系客服解决"),
  // an unreachable gallery folder, a failed count, write or queue.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // A problem the build got past, for the user to hear of: "索引文件损坏，请联系客服解决"
  // when the all-galleries file was damaged and has been rebuilt; else empty.
  const std::string& notice() const { return all_.notice(); }

  // The error of a rebuild that met damage it cannot repair from what is stored.
  static std::string rescan_needed_text(const std::string& gallery, size_t pictures);

  // Deletes the rows of these ids: (true, "") or (false, the database's message).
  std::pair<bool, std::string> remove_db_ids(const std::vector<int64_t>& ids);
  // (gallery index, all-galleries index), each read from its file or new and empty;
  // both null with `error` set when a file exists but cannot be read. A damaged
  // all-galleries file is instead kept aside as "<all_index_path>.damaged-<unix time>"
  // and replaced by the union of the gallery files that read correctly (notice() is
  // then set). Call with the writers' lock held.
  std::pair<IndexPtr, IndexPtr> load_index(std::string* error = nullptr);
  // Writes the gallery file `index` and what this build changed of the all-galleries
  // file (both complete before either replaces its file), then clears the stored
  // vectors of `written_ids`. False with `error` when a file cannot be written; then
  // nothing is cleared.
  bool write_index(const faiss::IndexIDMap& index, const std::vector<int64_t>& written_ids,
                   std::string* error = nullptr);

  const int emb_size;
  SQLiteSQLAL& sql;
  const std::string category;
  const int64_t batch_size;
  const std::string index_path;
  const std::string all_index_path;

 private:
  void run(ordered_json& progress_info);
  bool fail(std::string message);
  // Renames a damaged gallery file to "<path>.damaged-<unix time>" (kept whole).
  void set_damaged_file_aside(const std::string& path);
  // The gallery index read from its file or new and empty (gallery_file_missing_
  // then set); null with `error` set when the file exists but cannot be read.
  IndexPtr load_gallery_index(std::string* error);
  // Makes the two indexes agree with the gallery's rows, both ways: ids that name no
  // row of the gallery leave its file, and ids that name no row at all leave the
  // index over all galleries (entries of deleted rows, or ids damage changed); entries
  // of the gallery's rows that its file lacks come back from the other index; then
  // that index holds exactly the gallery file's entries of the gallery's rows. Each
  // repair is logged. The number of entries changed, or -1 with `error`.
  int64_t reconcile(faiss::IndexIDMap& index, const std::unordered_set<int64_t>& row_ids, std::string* error);

  AllGalleriesIndex all_;
  ProgressPut progress_queue_;
  StopSignal stop_signal_;
  std::function<void(const std::vector<std::string>&)> del_thumbnail_path_;
  // The entries of the gallery's rows that can be neither proven nor repaired (see
  // Options::rebuild); empty or -1 with `error` as reconcile.
  int64_t settle_unproven(faiss::IndexIDMap& index, const std::unordered_set<int64_t>& row_ids,
                          std::unordered_set<int64_t> unsettled, std::string* error);

  // Writes both files (see write_index) without clearing a stored vector.
  bool write_files(const faiss::IndexIDMap& index, std::string* error);

  bool rebuild_ = false;
  std::string error_;
  bool gallery_file_missing_ = false;  // no gallery file was found at the load
};

// Sets img_feature to NULL for these rows only (to an empty text with
// `to_read_again`), `group` rows a transaction (all in one when 0; see
// SQLiteSQLAL::clear_feature_by_ids). False, with the reason, when a group failed;
// the groups before it stay cleared.
bool clear_feature_by_ids(SQLiteSQLAL& sql, const std::vector<int64_t>& ids, std::string* error = nullptr,
                          size_t group = 0, bool to_read_again = false);

}  // namespace pixorant
