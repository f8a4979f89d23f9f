/*
 * Runs SQL text on one borrowed SQLite connection and hands failures back as result values. The
 * public calls come down to run_statement, which prepares, binds, steps and finalizes a single
 * statement; the layers above it add the lock, the rollback after a failure and the commit. The
 * constructor only borrows the connection, so an empty error text means something only after
 * check_usable has run. query, execute and transaction share one non-recursive mutex, held for the
 * whole of a transaction body, so the body has to work through the Transaction it is given:
 * calling the runner there would lock the mutex twice on one thread.
 */
#include "db/statement_runner.h"

#include <sqlcipher/sqlite3.h>

#include <cctype>
#include <exception>

namespace pixorant {

namespace {

constexpr const char* kClosedMessage = "Cannot operate on a closed database.";

// Only blanks, ';' and comments after the first statement.
bool only_trailing_noise(const char* p, const char* end) {
  // Of "; DELETE" the ';' and the blank are passed over, then the D answers false.
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isspace(c) || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      // Stepping over the opening mark first keeps its star from also serving as the star of the
      // closing mark. An unclosed comment runs to the end of the text.
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = p + 1 < end ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

struct RunOutcome {
  bool ok = false;
  int code = SQLITE_OK;  // primary result code of a failure
  std::string error;
};

// `rows` may be null when the caller wants no rows; the statement is still stepped to its end. It
// is finalized before the function returns, so the caller's COMMIT or ROLLBACK does not meet it
// half finished.
RunOutcome run_statement(sqlite3* conn, std::string_view sql, const std::vector<DbValue>& args, Rows* rows) {
  RunOutcome out;
  if (!conn) {
    out.code = SQLITE_MISUSE;
    out.error = kClosedMessage;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    // The low byte is the primary code: an extended 2067 (unique violation) gives 2067 - 8 * 256 =
    // 19, SQLITE_CONSTRAINT, which failure() compares with.
    out.code = rc & 0xff;
    out.error = sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    return out;
  }
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } fin{stmt};
  // Checked before the first step, so text holding a second statement fails without the first
  // having run.
  if (tail && !only_trailing_noise(tail, sql.data() + sql.size())) {
    out.code = SQLITE_MISUSE;
    out.error = "You can only execute one statement at a time.";
    return out;
  }
  if (!stmt) {  // nothing but blanks or comments
    out.ok = true;
    return out;
  }
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (wanted != static_cast<int>(args.size())) {
    out.code = SQLITE_RANGE;
    out.error = "Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                ", and there are " + std::to_string(args.size()) + " supplied.";
    return out;
  }
  for (int i = 0; i < wanted; ++i) {
    const DbValue& v = args[static_cast<size_t>(i)];
    // SQLite numbers parameters from 1, `args` from 0. Text is bound with its length, and
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    if (const auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(stmt, i + 1, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, i + 1, *d);
    else if (const auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else rc = sqlite3_bind_null(stmt, i + 1);
    if (rc != SQLITE_OK) {
      out.code = rc & 0xff;
      out.error = sqlite3_errmsg(conn);
      return out;
    }
  }
  const int ncol = sqlite3_column_count(stmt);
  while (true) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out.code = rc & 0xff;
      out.error = sqlite3_errmsg(conn);
      // Rows read before the failure are dropped, so a partial result cannot pass for a whole one.
      if (rows) rows->clear();
      return out;
    }
    if (!rows) continue;
    Row row;
    row.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default: {
          // Texts and blobs both arrive here as bytes. SQLite gives a null pointer for an empty
          // blob, which becomes an empty string and so stays distinct from the monostate of NULL.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          const int n = sqlite3_column_bytes(stmt, c);
          row.emplace_back(std::string(p ? p : "", p ? static_cast<size_t>(n) : 0));
        }
      }
    }
    rows->push_back(std::move(row));
  }
  out.ok = true;
  return out;
}

// Autocommit is off while a transaction is open. Some failures make SQLite roll back by itself,
// and the test then spares a ROLLBACK with nothing to end.
void rollback_if_open(sqlite3* conn) {
  if (conn && !sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

ExecuteResult failure(const RunOutcome& r, const std::string& prefix) {
  // The primary code covers NOT NULL and CHECK violations as well as duplicates, so those also get
  // flag 0 and the prefix.
  if (r.code == SQLITE_CONSTRAINT) return {0, prefix + r.error};
  return {-1, r.error};
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

QueryResult Transaction::query(std::string_view sql, const std::vector<DbValue>& args) {
  QueryResult q;
  const RunOutcome r = run_statement(conn_, sql, args, &q.res);
  q.flag = r.ok;
  if (!r.ok) q.error_msg = r.error;
  return q;
}

// A failure here rolls nothing back itself: the body receives it, and the result the body returns
// decides whether transaction() commits the earlier statements.
ExecuteResult Transaction::execute(std::string_view sql, const std::vector<DbValue>& args) {
  const RunOutcome r = run_statement(conn_, sql, args, nullptr);
  if (r.ok) return {1, {}};
  return failure(r, prefix_);
}

bool Transaction::open() const { return conn_ && !sqlite3_get_autocommit(conn_); }

StatementRunner::StatementRunner(std::string table_name, std::shared_ptr<ConnPool> conn_pool,
                                 std::string duplicate_prefix)
    : pool_(std::move(conn_pool)), table_name_(std::move(table_name)), duplicate_prefix_(std::move(duplicate_prefix)) {
  if (pool_) conn_ = pool_->get_connection();
}

StatementRunner::~StatementRunner() {
  if (pool_) pool_->release_connection(conn_);
}

bool StatementRunner::check_usable() {
  if (!pool_) {
    error_ = "no connection pool";
  } else if (!conn_) {
    // A pool without a single connection reports why opening failed; otherwise the connections are
    // there but lent out.
    error_ = pool_->capacity() == 0 && !pool_->open_error().empty()
                 ? pool_->open_error()
                 : std::string("no free connection in the pool of ") + pool_->db_name();
  } else if (!is_plain_identifier(table_name_)) {
    error_ = "not a table name: " + table_name_;
  } else {
    std::string err;
    if (!check_readable(conn_, &err)) error_ = err;
  }
  return error_.empty();
}

QueryResult StatementRunner::query_unlocked(std::string_view sql, const std::vector<DbValue>& args) {
  QueryResult q;
  try {
    const RunOutcome r = run_statement(conn_, sql, args, &q.res);
    q.flag = r.ok;
    if (!r.ok) {
      q.error_msg = r.error;
      rollback_if_open(conn_);
    }
  } catch (const std::exception& e) {
    // Gathering rows can throw, for instance when memory runs out; the whole result is replaced,
    // so no rows read so far remain in it.
    q = QueryResult{false, {}, e.what()};
    rollback_if_open(conn_);
  }
  return q;
}

ExecuteResult StatementRunner::execute_unlocked(std::string_view sql, const std::vector<DbValue>& args) {
  try {
    const RunOutcome r = run_statement(conn_, sql, args, nullptr);
    if (!r.ok) {
      rollback_if_open(conn_);
      return failure(r, duplicate_prefix_);
    }
    // A statement that opened a transaction is committed at once, as every change is.
    if (!sqlite3_get_autocommit(conn_)) {
      const RunOutcome c = run_statement(conn_, "COMMIT", {}, nullptr);
      if (!c.ok) {
        // A COMMIT that fails, as on a busy database, can leave the transaction open, and later
        // statements would then join it.
        rollback_if_open(conn_);
        return failure(c, duplicate_prefix_);
      }
    }
    return {1, {}};
  } catch (const std::exception& e) {
    rollback_if_open(conn_);
    return {-1, e.what()};
  }
}

QueryResult StatementRunner::query(std::string_view sql, const std::vector<DbValue>& args) {
  std::lock_guard<std::mutex> g(lock_);
  return query_unlocked(sql, args);
}

ExecuteResult StatementRunner::execute(std::string_view sql, const std::vector<DbValue>& args) {
  std::lock_guard<std::mutex> g(lock_);
  return execute_unlocked(sql, args);
}

bool StatementRunner::is_exist(const std::string& table_name) {
  const QueryResult q = query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {table_name});
  if (!q.flag || q.res.empty() || q.res[0].empty()) return false;
  const auto n = db_int(q.res[0][0]);
  return n && *n > 0;
}

ExecuteResult StatementRunner::transaction(const std::function<ExecuteResult(Transaction&)>& body) {
  std::lock_guard<std::mutex> g(lock_);
  if (!conn_) return {-1, kClosedMessage};
  // Taking the write lock at the start means that what the body reads cannot be changed by another
  // connection before the body writes.
  RunOutcome b = run_statement(conn_, "BEGIN IMMEDIATE", {}, nullptr);
  if (!b.ok) {
    rollback_if_open(conn_);
    return failure(b, duplicate_prefix_);
  }
  Transaction tx(conn_, duplicate_prefix_);
  ExecuteResult result;
  try {
    result = body(tx);
  } catch (const std::exception& e) {
    // An exception must not leave this function with the transaction open, so it becomes a failed
    // result and takes the rollback path below.
    result = {-1, e.what()};
  } catch (...) {
    result = {-1, "unknown error"};
  }
  if (!result.ok()) {
    rollback_if_open(conn_);
    return result;
  }
  // If the engine has already ended the transaction, COMMIT fails for want of one, so the caller
  // gets a failure even though the body reported success.
  const RunOutcome c = run_statement(conn_, "COMMIT", {}, nullptr);
  if (!c.ok) {
    rollback_if_open(conn_);
    return failure(c, duplicate_prefix_);
  }
  return result;
}

}  // namespace pixorant
