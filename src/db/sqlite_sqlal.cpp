/*
 * Stores and reads picture rows in feature_table, and walks large results page by page through
 * PageSequence. Statements run through conn_pool_ on their own, or through a Transaction the
 * caller passes in when several changes must stand or fall together. Galleries are matched by the
 * text gallery_key() makes, so rows are written with that same form. Bulk operations split their
 * ids or paths into groups to bound the parameters of a statement or the size of a transaction.
 * Space freed by deletes and cleared features is given back by a vacuum, either at once or when
 * the free share is large enough.
 */
#include "db/sqlite_sqlal.h"

#include <algorithm>

#include "core/crash_points.h"
#include "core/text_forms.h"
#include "core/utils.h"
#include "db/db_output.h"
#include "db/gallery_key.h"

namespace pixorant {

namespace {

// An absent or empty category means the whole table. The test has to come before gallery_key(),
// which would turn an empty text into the current folder.
bool given(const std::optional<std::string>& category) { return category && !category->empty(); }

// For n = 3 this gives "?,?,?". The caller must bind exactly n values.
std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

// ---- PageSequence ----

PageSequence::PageSequence(SQLiteSQLAL* owner, const char* columns, int64_t batch_size,
                           std::optional<std::string> category)
    : owner_(owner), columns_(columns), batch_size_(batch_size) {
  // The key is resolved once, so all pages use the same gallery even if the current folder changes
  // during the walk.
  if (given(category)) key_ = gallery_key(*category);
  // SQLite reads a negative LIMIT as no limit, so a size of zero or less ends the sequence before
  // it runs a query.
  if (batch_size_ <= 0) done_ = true;
}

// Continues after the last id seen instead of counting an offset, so rows deleted between two
// pages do not shift the position. With a batch size of 2 and ids 1, 4, 9, the first page holds 1
// and 4, the second asks for id > 4 and holds 9, and the third is empty and ends the walk. False
// means the end or a failure; the failure also sets failed_ and error_.
bool PageSequence::next(Rows& page) {
  page.clear();
  if (done_) return false;
  std::string sql = std::string("SELECT ") + columns_ + " FROM feature_table";
  std::vector<DbValue> args;
  if (key_) {
    sql += " WHERE category = ?";
    args.emplace_back(*key_);
  }
  // Values are appended in the same order as their question marks: gallery, last id, then limit. A
  // new condition must keep the two in step.
  if (last_id_) {
    sql += key_ ? " AND id > ?" : " WHERE id > ?";
    args.emplace_back(*last_id_);
  }
  sql += " ORDER BY id LIMIT ?";
  args.emplace_back(batch_size_);
  QueryResult q = owner_->conn_pool_.query(sql, args);
  if (!q.flag) {
    done_ = failed_ = true;
    error_ = q.error_msg;
    return false;
  }
  // A page shorter than the batch size does not end the walk; only an empty one does, at the price
  // of one more query.
  if (q.res.empty()) {
    done_ = true;
    return false;
  }
  // The id must be the first selected column and the rows sorted by it, or the next page would
  // skip or repeat rows.
  last_id_ = db_int(q.res.back()[0]);
  if (!last_id_) {  // cannot happen for an INTEGER PRIMARY KEY; never loop on it
    done_ = failed_ = true;
    error_ = "row without an integer id";
    return false;
  }
  page = std::move(q.res);
  return true;
}

// ---- SQLiteSQLAL ----

SQLiteSQLAL::SQLiteSQLAL(std::shared_ptr<ConnPool> _global_conn_pool, std::string _table_name)
    : table_name_(std::move(_table_name)), conn_pool_(table_name_, std::move(_global_conn_pool)) {
  db_detail::print_line("sqlite 启动");
}

// Turns the constructor's failure state into a null result: the message is copied out before the
// unusable object is destroyed on return.
std::unique_ptr<SQLiteSQLAL> SQLiteSQLAL::create(std::shared_ptr<ConnPool> pool, std::string* error,
                                                 std::string table_name) {
  auto obj = std::make_unique<SQLiteSQLAL>(std::move(pool), std::move(table_name));
  if (!obj->ok()) {
    if (error) *error = obj->error();
    return nullptr;
  }
  return obj;
}

namespace {

constexpr const char* kInsertRowSql =
    "INSERT INTO feature_table (id, file_name, path, category, image_info, main_body, updates, img_feature) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Statements about one picture look it up by its path, never by its gallery: the
// unary plus keeps the engine off the gallery's indexes, which it would otherwise
// take without statistics (visiting every row of the gallery for each picture, so
// that a scan's cost grew with the square of the gallery). A path names very few rows.
constexpr const char* kDeleteOtherRowsSql = "DELETE FROM feature_table WHERE path = ? AND +category = ? AND id <> ?";
constexpr const char* kDeletePathSql = "DELETE FROM feature_table WHERE path = ? AND +category = ?";
constexpr const char* kSelectPathIdsSql = "SELECT id FROM feature_table WHERE path = ? AND +category = ?";

}  // namespace

// The order must match the column list of kInsertRowSql, as the eight values are bound by
// position.
std::vector<DbValue> SQLiteSQLAL::insert_args(const PictureRecord& data) const {
  std::vector<DbValue> args;
  args.reserve(8);
  args.emplace_back(data.id);
  args.emplace_back(data.file_name);
  args.emplace_back(data.path);
  // Stored in the form the gallery lookups compare with; a raw folder text could miss them.
  args.emplace_back(gallery_key(data.folder));
  // A missing image_info must be stored as NULL and not as an empty text, since
  // select_image_info() and count_category_failure() pick rows by IS NOT NULL.
  if (data.image_info) args.emplace_back(*data.image_info);
  else args.emplace_back(std::monostate{});
  args.emplace_back(int64_t{data.main_body ? 1 : 0});
  args.emplace_back(update());
  args.emplace_back(data.img_feature);
  return args;
}

ExecuteResult SQLiteSQLAL::add_data(const PictureRecord& data) { return conn_pool_.execute(kInsertRowSql, insert_args(data)); }

// Runs inside the caller's transaction, so the row lasts only if that transaction commits.
ExecuteResult SQLiteSQLAL::add_data(Transaction& tx, const PictureRecord& data) {
  return tx.execute(kInsertRowSql, insert_args(data));
}

// SQLite refuses VACUUM inside an open transaction, so this must not be called from within one. It
// rewrites the whole database and can take long on a large file.
bool SQLiteSQLAL::vacuum_database() {
  const QueryResult q = conn_pool_.query("VACUUM;");
  if (q.flag) db_detail::print_line("Database vacuumed successfully.");
  else db_detail::print_line("Failed to vacuum database: " + q.error_msg);
  return q.flag;
}

bool SQLiteSQLAL::vacuum_when_it_pays(double free_share) {
  auto pragma = [&](const char* sql) -> std::optional<int64_t> {
    const QueryResult q = conn_pool_.query(sql);
    if (!q.flag || q.res.empty() || q.res.front().empty()) return std::nullopt;
    return db_int(q.res.front().front());
  };
  const auto pages = pragma("PRAGMA page_count;");
  const auto free_pages = pragma("PRAGMA freelist_count;");
  const auto page_size = pragma("PRAGMA page_size;");
  if (!pages || !free_pages || !page_size || *pages <= 0) return false;
  if (static_cast<double>(*free_pages) < free_share * static_cast<double>(*pages)) return false;
  if (*free_pages * *page_size < vacuum_minimum_bytes_) return false;
  return vacuum_database();
}

ExecuteResult SQLiteSQLAL::del_data_path(const std::string& folder, const std::string& path) {
  return timed_call("del_data_path", [&] {
    return conn_pool_.execute(kDeletePathSql, {path, folder});
  });
}

ExecuteResult SQLiteSQLAL::del_data_category(const std::string& category) {
  // No vacuum here: the window deletes galleries, and a vacuum rewrites the whole
  // database. The freed pages take the next rows, and the next index build of a job
  // gives them back when they are a real share of the file.
  return timed_call("del_data_category", [&] {
    return conn_pool_.execute("DELETE FROM feature_table WHERE category = ?", {gallery_key(category)});
  });
}

ExecuteResult SQLiteSQLAL::del_data_ids(const std::vector<int64_t>& ids) {
  return timed_call("del_data_ids", [&] {
    // Typed integers only: one statement however many there are, beyond any
    // bound-parameter limit.
    std::string sql = "DELETE FROM feature_table WHERE id IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) sql += ',';
      sql += std::to_string(ids[i]);
    }
    sql += ')';
    return conn_pool_.execute(sql);
  });
}

// Matches by path alone, so rows of that path go in whichever gallery they are. Each batch is a
// statement of its own: a failed one makes the result false but neither stops the later batches
// nor undoes the earlier ones.
bool SQLiteSQLAL::del_data_paths_batch(const std::vector<std::string>& paths, size_t batch_size) {
  return timed_call("del_data_paths_batch", [&] {
    bool all_ok = true;
    // At least 1, because a step of 0 would never advance the loop. Five paths with a batch size
    // of 2 give batches at 0, 2 and 4 with 2, 2 and 1 paths.
    const size_t step = std::max<size_t>(batch_size, 1);
    for (size_t i = 0; i < paths.size(); i += step) {
      const size_t n = std::min(step, paths.size() - i);
      std::vector<DbValue> args(paths.begin() + static_cast<std::ptrdiff_t>(i),
                                paths.begin() + static_cast<std::ptrdiff_t>(i + n));
      const ExecuteResult r =
          conn_pool_.execute("DELETE FROM feature_table WHERE path IN (" + placeholders(n) + ")", args);
      if (r.ok()) {
        db_detail::print_line("Successfully deleted batch starting at index " + std::to_string(i));
      } else {
        all_ok = false;
        db_detail::print_line("Error deleting batch starting at index " + std::to_string(i) + ": " + r.error_msg);
      }
    }
    // Runs even after a failed batch, and its own outcome does not change the returned value.
    vacuum_database();
    return all_ok;
  });
}

// Keeps the rows and empties their features to NULL, the state
// count_category_data_feature_is_none() counts. The result is that of the UPDATE, whatever the
// vacuum does.
ExecuteResult SQLiteSQLAL::clear_feature_by_category(const std::string& category) {
  return timed_call("clear_feature_by_category", [&] {
    ExecuteResult r =
        conn_pool_.execute("UPDATE feature_table SET img_feature = NULL WHERE category = ?", {gallery_key(category)});
    vacuum_database();
    return r;
  });
}

// Clears the features group by group and stops at the first group that fails; groups committed
// before it stay cleared. With to_read_again the column becomes an empty text instead of NULL, a
// difference select_stored_state() reports in its last column.
ExecuteResult SQLiteSQLAL::clear_feature_by_ids(const std::vector<int64_t>& ids, size_t group, bool to_read_again) {
  return timed_call("clear_feature_by_ids", [&] {
    // The texts go once the index files hold the same vectors, which those files keep
    // in the clear: zeroing every freed overflow page (this library's default secure
    // delete) writes and journals each of them for nothing, 22 s of a 20,000-picture
    // scan. "FAST" still zeroes what is cleared on the pages that are written anyway.
    const QueryResult was = conn_pool_.query("PRAGMA secure_delete;");
    // True only if the setting was plain ON (1) and the switch worked. A connection that is OFF
    // (0) or already FAST (2) keeps its setting, and the restoring step below is skipped for it.
    const bool fast = was.flag && !was.res.empty() && !was.res.front().empty() &&
                      db_int(was.res.front().front()).value_or(0) == 1 &&
                      conn_pool_.query("PRAGMA secure_delete = FAST;").flag;
    // One transaction a group: the journal holds one group's pages at a time. A kill
    // between groups leaves rows that still have their texts, which the next build
    // reads again into the entries the files already hold.
    const size_t step = group == 0 ? std::max<size_t>(ids.size(), 1) : group;
    const std::string cleared = to_read_again ? "''" : "NULL";
    ExecuteResult out{1, {}};
    for (size_t start = 0; start < ids.size() && out.ok(); start += step) {
      const size_t end = std::min(ids.size(), start + step);
      out = conn_pool_.transaction([&](Transaction& tx) -> ExecuteResult {
        constexpr size_t kStatement = 900;  // within the bound-parameter limit
        // Splits a group further without splitting its transaction: 2000 ids become statements of
        // 900, 900 and 200.
        for (size_t i = start; i < end; i += kStatement) {
          const size_t n = std::min(kStatement, end - i);
          const std::vector<DbValue> args(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                          ids.begin() + static_cast<std::ptrdiff_t>(i + n));
          const ExecuteResult r =
              tx.execute("UPDATE feature_table SET img_feature = " + cleared + " WHERE id IN (" + placeholders(n) + ")", args);
          if (!r.ok()) return r;
        }
        return ExecuteResult{1, {}};
      });
      // Reached after the transaction has returned success, so this group's texts are already gone
      // from the table at this point.
      if (out.ok()) crash_point("index.texts_cleared");
    }
    // Runs after a failed group as well, because the setting belongs to the connection and would
    // otherwise outlast this call.
    if (fast) conn_pool_.query("PRAGMA secure_delete = ON;");
    vacuum_when_it_pays();
    return out;
  });
}

QueryResult SQLiteSQLAL::select_path(int64_t id) {
  return conn_pool_.query("SELECT path, main_body FROM feature_table WHERE id = ?", {id});
}

QueryResult SQLiteSQLAL::select_feature(int64_t id) {
  return conn_pool_.query("SELECT path, img_feature FROM feature_table WHERE id = ?", {id});
}

// Collects what can be read: a failed batch is reported and skipped, and the rows of the others
// are still returned. Rows need not follow the order of `ids`, an id without a row is simply
// absent, and an id repeated within one batch yields one row. Callers that need completeness must
// pass `error`.
Rows SQLiteSQLAL::select_paths(const std::vector<int64_t>& ids, size_t batch_size, std::string* error) {
  Rows out;
  const size_t step = std::max<size_t>(batch_size, 1);
  const int limit = bound_parameter_limit(conn_pool_.connRAII());
  for (size_t i = 0; i < ids.size(); i += step) {
    const size_t n = std::min(step, ids.size() - i);
    std::string sql = "SELECT id, path, main_body FROM feature_table WHERE id IN (";
    std::vector<DbValue> args;
    // Compares the size of this group, not of the whole list: with a limit of 999, a group of 1000
    // ids is written out as numbers while a last group of 200 is still bound.
    if (static_cast<int64_t>(n) <= limit) {
      sql += placeholders(n);
      args.assign(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    } else {
      // The engine takes fewer parameters than a group holds: the ids are typed
      // integers, written as decimal numbers.
      for (size_t k = 0; k < n; ++k) {
        if (k) sql += ',';
        sql += std::to_string(ids[i + k]);
      }
    }
    sql += ')';
    QueryResult q = conn_pool_.query(sql, args);
    if (!q.flag) {
      db_detail::print_line("查询失败: " + q.error_msg);
      // Keeps the first failure only, which requires the caller to pass in an empty string.
      if (error && error->empty()) *error = q.error_msg.empty() ? "query failed" : q.error_msg;
      continue;
    }
    for (Row& r : q.res) out.push_back(std::move(r));
  }
  return out;
}

// The last two columns tell three states apart: NULL gives 0 and 0, an empty text gives 0 and 1,
// and a stored feature gives 1 and 0. Comparing NULL with '' yields NULL, which CASE treats as not
// true, hence the explicit IS NULL in the first one.
QueryResult SQLiteSQLAL::select_stored_state(const std::string& category) {
  return conn_pool_.query(
      "SELECT id, path, image_info, CASE WHEN img_feature IS NULL OR img_feature = '' THEN 0 ELSE 1 END, "
      "CASE WHEN img_feature = '' THEN 1 ELSE 0 END FROM feature_table WHERE category = ?",
      {gallery_key(category)});
}

// Removes duplicates of one picture within one gallery and spares keep_id. It does not check that
// keep_id exists; if it does not, all rows of that path in the gallery go.
ExecuteResult SQLiteSQLAL::del_other_rows_of_path(const std::string& folder, const std::string& path,
                                                  int64_t keep_id) {
  return conn_pool_.execute(kDeleteOtherRowsSql, {path, gallery_key(folder), keep_id});
}

// The same delete inside the caller's transaction, so that it can be committed together with the
// insert of the row to keep.
ExecuteResult SQLiteSQLAL::del_other_rows_of_path(Transaction& tx, const std::string& folder,
                                                  const std::string& path, int64_t keep_id) {
  return tx.execute(kDeleteOtherRowsSql, {path, gallery_key(folder), keep_id});
}

QueryResult SQLiteSQLAL::select_ids_of_path(const std::string& folder, const std::string& path) {
  return conn_pool_.query(kSelectPathIdsSql, {path, gallery_key(folder)});
}

ExecuteResult SQLiteSQLAL::del_data_id(Transaction& tx, int64_t id) {
  return tx.execute("DELETE FROM feature_table WHERE id = ?", {id});
}

QueryResult SQLiteSQLAL::select_category(const std::string& category) {
  return conn_pool_.query("SELECT id, path FROM feature_table WHERE category = ?", {gallery_key(category)});
}

QueryResult SQLiteSQLAL::select_all_ids() { return conn_pool_.query("SELECT id FROM feature_table"); }

// Three answers: true or false for a lookup that worked, nullopt for a failed one, which must not
// be read as "no row". It looks across all galleries.
std::optional<bool> SQLiteSQLAL::path_has_row(const std::string& path) {
  const QueryResult q = conn_pool_.query("SELECT 1 FROM feature_table WHERE path = ? LIMIT 1", {path});
  if (!q.flag) return std::nullopt;
  return !q.res.empty();
}

// The result column called count holds the category text, so the galleries come in descending
// order of their names and not of their sizes.
QueryResult SQLiteSQLAL::search_category() {
  return conn_pool_.query("SELECT category AS count FROM feature_table GROUP BY category ORDER BY count DESC");
}

std::optional<Rows> SQLiteSQLAL::select_image_info(const std::string& category) {
  return timed_call("select_image_info", [&]() -> std::optional<Rows> {
    QueryResult q = conn_pool_.query(
        "SELECT file_name, path, image_info FROM feature_table WHERE category = ? AND image_info IS NOT NULL",
        {gallery_key(category)});
    if (!q.flag) return std::nullopt;
    // q.res is a member and not a local variable itself, so without the move the return would copy
    // all rows.
    return std::move(q.res);
  });
}

// Builds the optional parts of the WHERE clause: with a gallery and "img_feature IS NULL" it ends
// in "WHERE category = ? AND img_feature IS NULL", with neither it counts the whole table.
// `condition` goes into the statement as written, so it must be fixed SQL text and not outside
// input. nullopt means the count could not be read, as opposed to 0.
std::optional<int64_t> SQLiteSQLAL::count_where(const char* fn_name, const std::optional<std::string>& category,
                                                const char* condition) {
  return timed_call(fn_name, [&]() -> std::optional<int64_t> {
    std::string sql = "SELECT COUNT(*) FROM feature_table";
    std::vector<DbValue> args;
    if (given(category)) {
      sql += " WHERE category = ?";
      args.emplace_back(gallery_key(*category));
      if (condition) sql += std::string(" AND ") + condition;
    } else if (condition) {
      sql += std::string(" WHERE ") + condition;
    }
    const QueryResult q = conn_pool_.query(sql, args);
    if (!q.flag || q.res.empty() || q.res[0].empty()) return std::nullopt;
    return db_int(q.res[0][0]);
  });
}

std::optional<int64_t> SQLiteSQLAL::count_category_data(const std::optional<std::string>& category) {
  return count_where("count_category_data", category, nullptr);
}

// Rows whose feature is an empty text are not counted here, since '' is not NULL in SQLite.
std::optional<int64_t> SQLiteSQLAL::count_category_data_feature_is_none(const std::optional<std::string>& category) {
  return count_where("count_category_data_feature_is_none", category, "img_feature IS NULL");
}

std::optional<int64_t> SQLiteSQLAL::count_category_failure(const std::optional<std::string>& category) {
  return count_where("count_category_failure", category, "image_info IS NOT NULL");
}

// No row is read here: queries start with the first next(), so the measured time covers just the
// setup. The sequence keeps a pointer to this object and must not outlive it. The column list
// starts with id because next() takes its position from there.
PageSequence SQLiteSQLAL::get_data_in_batches(int64_t batch_size, const std::optional<std::string>& category) {
  return timed_call("get_data_in_batches",
                    [&] { return PageSequence(this, "id, path, img_feature", batch_size, category); });
}

PageSequence SQLiteSQLAL::get_path_in_batches(int64_t batch_size, const std::optional<std::string>& category) {
  return timed_call("get_path_in_batches", [&] { return PageSequence(this, "id, path", batch_size, category); });
}

// The surrounding percent signs find the name anywhere in file_name; an empty name becomes "%%"
// and matches all rows whose file_name is not NULL. LIKE ignores case for ASCII letters by
// default.
QueryResult SQLiteSQLAL::like_search(const std::string& name) {
  return timed_call("like_search", [&] {
    return conn_pool_.query("SELECT path FROM feature_table WHERE file_name LIKE ?", {"%" + name + "%"});
  });
}

std::string SQLiteSQLAL::update() const { return now_text(); }

// Acts on the pool itself and not just on this object's connection, so whoever else shares the
// pool is affected too.
void SQLiteSQLAL::close() {
  if (conn_pool_.poolRAII()) conn_pool_.poolRAII()->destroy_pool();
  db_detail::print_line("数据库已关闭");
}

void SQLiteSQLAL::print_database_data() {
  const QueryResult q = conn_pool_.query("SELECT * FROM feature_table ");
  if (!q.flag) return;
  for (const Row& r : q.res) db_detail::print_line(row_text(r));
}

void SQLiteSQLAL::print_table_structure() {
  const QueryResult q = conn_pool_.query("PRAGMA table_info(feature_table)");
  if (!q.flag) return;
  for (const Row& r : q.res) db_detail::print_line(row_text(r));
}

// An empty table and a failed query give the same message. A NULL category is listed as "None".
void SQLiteSQLAL::print_all_categories() {
  const QueryResult q = conn_pool_.query("SELECT DISTINCT category FROM feature_table");
  if (!q.flag || q.res.empty()) {
    db_detail::print_line("No categories found or query failed.");
    return;
  }
  db_detail::print_line("All Categories:");
  for (const Row& r : q.res) db_detail::print_line(db_text(r[0]).value_or("None"));
}

}  // namespace pixorant
