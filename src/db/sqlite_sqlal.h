#pragma once
// The picture table's access object: one per process that reads or changes picture
// records, on a pool of its own. All statements run through one ConnPoolRAII, so
// statements of different threads on one object never overlap. Values from callers
// reach SQL only as bound parameters (lists of ids as typed integers).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/conn_pool.h"
#include "db/conn_pool_raii.h"
#include "db/db_types.h"

namespace pixorant {

// The fields of a picture record that the picture table stores.
struct PictureRecord {
  int64_t id = 0;
  std::string file_name;
  std::string path;
  std::string folder;                     // the gallery folder, in any spelling
  std::optional<std::string> image_info;  // the read or embedding error; nullopt when none
  bool main_body = false;                 // stored as "1" / "0"
  std::string img_feature;                // the feature JSON text
};

class SQLiteSQLAL;

// Pages of one gallery's rows (or the whole table's), taken in order of `id` so that
// rows added or deleted between pages neither shift nor repeat the others. Nothing
// runs before the first next(); each next() runs one query. The object it came
// from must outlive it.
class PageSequence {
 public:
  // True with a page of 1..batch_size rows. False when the rows are exhausted or the
  // query failed (failed() then tells, error() says why); later calls stay false.
  bool next(Rows& page);
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  friend class SQLiteSQLAL;
  PageSequence(SQLiteSQLAL* owner, const char* columns, int64_t batch_size, std::optional<std::string> category);
  SQLiteSQLAL* owner_;
  const char* columns_;
  int64_t batch_size_;
  std::optional<std::string> key_;  // gallery key; nullopt for the whole table
  std::optional<int64_t> last_id_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
};

class SQLiteSQLAL {
 public:
  // Builds the holder (which creates or upgrades the table) and prints "sqlite 启动".
  // Never throws: check ok(); create() is the checked form.
  explicit SQLiteSQLAL(std::shared_ptr<ConnPool> _global_conn_pool, std::string _table_name = "feature_table");
  // The object, or nullptr with `error` set when its holder cannot serve (no free
  // connection, wrong key, not a database).
  static std::unique_ptr<SQLiteSQLAL> create(std::shared_ptr<ConnPool> pool, std::string* error = nullptr,
                                             std::string table_name = "feature_table");
  bool ok() const { return conn_pool_.ok(); }
  const std::string& error() const { return conn_pool_.error(); }

  // Inserts one record (all eight values bound; `category` its gallery key, `updates`
  // the time now). (0, duplicate message) for an id already stored.
  ExecuteResult add_data(const PictureRecord& data);
  // The same statements inside a transaction of conn_pool().transaction(), where
  // many records share one commit (the others of this object must not be called there).
  ExecuteResult add_data(Transaction& tx, const PictureRecord& data);
  ExecuteResult del_other_rows_of_path(Transaction& tx, const std::string& folder, const std::string& path,
                                       int64_t keep_id);
  ExecuteResult del_data_id(Transaction& tx, int64_t id);
  // "VACUUM;": prints "Database vacuumed successfully." or "Failed to vacuum database: msg".
  bool vacuum_database();
  // Vacuums only when the free pages are at least `free_share` of the file and hold
  // at least the vacuum minimum (kVacuumMinimumBytes unless set): a vacuum rewrites the whole database (12.6 s
  // for the 20,000 stored vectors of one large gallery, 0.34 s for 664 photographs,
  // a tenth of their scan), while free pages take the next scan's rows, so a file
  // never grows past what its largest scan stored. False when it did not vacuum (or
  // the vacuum failed).
  bool vacuum_when_it_pays(double free_share = 0.25);
  // The free space from which a vacuum pays: 256 MiB (stored vectors of about 40,000
  // pictures). Tests set it lower.
  static constexpr int64_t kVacuumMinimumBytes = int64_t{256} << 20;
  void set_vacuum_minimum_bytes(int64_t bytes) { vacuum_minimum_bytes_ = bytes; }
  // Rows whose category equals `folder` as given and whose path equals `path`.
  ExecuteResult del_data_path(const std::string& folder, const std::string& path);
  // Every row of the gallery. It does not vacuum (the window calls it).
  ExecuteResult del_data_category(const std::string& category);
  // One statement for all ids (an empty list deletes nothing and succeeds).
  ExecuteResult del_data_ids(const std::vector<int64_t>& ids);
  // Deletes by path in groups of `batch_size` (printing a line per group), then
  // vacuums. True when every group succeeded.
  bool del_data_paths_batch(const std::vector<std::string>& paths, size_t batch_size = 999);
  // Sets img_feature NULL for the gallery, then vacuums.
  ExecuteResult clear_feature_by_category(const std::string& category);
  // Clears the stored vectors of just these rows (those an index build has written),
  // `group` rows a transaction (all in one when 0; crash point "index.texts_cleared"
  // after each), the statements within the bound-parameter limit, then vacuums when
  // it pays. With `to_read_again` the texts become empty instead of NULL: rows whose
  // stored text did not read, which are pictures to read again, not pictures whose
  // vectors the index files hold (select_stored_state tells the two apart).
  ExecuteResult clear_feature_by_ids(const std::vector<int64_t>& ids, size_t group = 0, bool to_read_again = false);
  // Rows (path, main_body) / (path, img_feature) of one id.
  QueryResult select_path(int64_t id);
  QueryResult select_feature(int64_t id);
  // Rows (id, path, main_body) of the ids, looked up in groups of `batch_size`; a
  // failing group prints "查询失败: msg" and is left out; `error` (when given) then
  // holds the first failure's message, so that missing rows are not taken for absent.
  Rows select_paths(const std::vector<int64_t>& ids, size_t batch_size = 1000, std::string* error = nullptr);
  // Rows (id, path) of the gallery.
  QueryResult select_category(const std::string& category);
  // Rows (id) of the whole table, every gallery's: what an index file may hold.
  QueryResult select_all_ids();
  // Whether any row (of any gallery) has this path: a thumbnail is named by the path
  // alone. nullopt when the lookup fails.
  std::optional<bool> path_has_row(const std::string& path);
  // Rows (id, path, image_info, 1 when img_feature holds a text else 0, 1 when it is
  // an empty text else 0) of the gallery. A picture that did not fail and whose text
  // is empty is one whose stored text did not read: it is to be read again.
  QueryResult select_stored_state(const std::string& category);
  // Rows (id) of the gallery (any spelling of its folder) whose path is `path`.
  QueryResult select_ids_of_path(const std::string& folder, const std::string& path);
  // Deletes the gallery's rows of `path` other than `keep_id`: a picture has one row.
  ExecuteResult del_other_rows_of_path(const std::string& folder, const std::string& path, int64_t keep_id);
  // One row per distinct gallery folder (column `count`), descending.
  QueryResult search_category();
  // Rows (file_name, path, image_info) of the gallery's failed pictures; nullopt on failure.
  std::optional<Rows> select_image_info(const std::string& category);
  // Row counts of a gallery (nullopt or empty: the whole table); nullopt on failure.
  std::optional<int64_t> count_category_data(const std::optional<std::string>& category = std::nullopt);
  std::optional<int64_t> count_category_data_feature_is_none(const std::optional<std::string>& category = std::nullopt);
  std::optional<int64_t> count_category_failure(const std::optional<std::string>& category = std::nullopt);
  // Page sequences of (id, path, img_feature) rows, for the index build, which so
  // reads a page's stored texts in one query / of (id, path) rows.
  PageSequence get_data_in_batches(int64_t batch_size, const std::optional<std::string>& category = std::nullopt);
  PageSequence get_path_in_batches(int64_t batch_size, const std::optional<std::string>& category = std::nullopt);
  // Rows (path) whose file_name contains `name` (LIKE, '%' and '_' keep their meaning).
  QueryResult like_search(const std::string& name);
  // The local time now, "%Y-%m-%d %H:%M:%S".
  std::string update() const;
  // Closes the pool's free connections; this object keeps its own until destroyed.
  void close();
  void print_database_data();
  void print_table_structure();
  void print_all_categories();

  ConnPoolRAII& conn_pool() { return conn_pool_; }
  const std::string& table_name() const { return table_name_; }

 private:
  friend class PageSequence;
  std::vector<DbValue> insert_args(const PictureRecord& data) const;
  std::optional<int64_t> count_where(const char* fn_name, const std::optional<std::string>& category,
                                     const char* condition);
  std::string table_name_;
  ConnPoolRAII conn_pool_;
  int64_t vacuum_minimum_bytes_ = kVacuumMinimumBytes;
};

}  // namespace pixorant
