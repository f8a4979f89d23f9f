#include "db/conn_pool.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/settings.h"
#include "db/db_output.h"

namespace pixorant {

sqlite3* open_connection(const std::string& path, int busy_timeout_ms, std::string* error) {
  std::string key;
  try {
    key = Settings::instance().SQL_KEY();
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot read the database key: ") + e.what();
    return nullptr;
  }
  sqlite3* db = nullptr;
  // FULLMUTEX: a connection may move between threads; our own locks keep one
  // statement at a time on it.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, std::max(0, busy_timeout_ms));
  // Raises the limit where the build allows it; a build with a lower ceiling keeps
  // its own (callers ask bound_parameter_limit).
  if (sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1) < kWantedBoundParameters)
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kWantedBoundParameters);
  return db;
}

bool check_readable(sqlite3* conn, std::string* error) {
  if (!conn) {
    if (error) *error = "no connection";
    return false;
  }
  char* msg = nullptr;
  const int rc = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return true;
  if (error) *error = msg ? msg : sqlite3_errmsg(conn);
  sqlite3_free(msg);
  return false;
}

int bound_parameter_limit(sqlite3* conn) {
  return conn ? sqlite3_limit(conn, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
}

std::string inuse_lock_path(const std::string& db_path) { return db_path + ".inuse"; }

namespace {
// A database in memory or behind a URI has no folder to guard.
bool has_lock_file(const std::string& db_path) {
  return !db_path.empty() && db_path != ":memory:" && db_path.rfind("file:", 0) != 0;
}
}  // namespace

ConnPool::ConnPool(std::string db_name, int max_conn, int busy_timeout_ms)
    : max_conn_(std::max(0, max_conn)), db_name_(std::move(db_name)), busy_timeout_ms_(busy_timeout_ms) {
  if (max_conn_ > 0 && has_lock_file(db_name_)) {
    const std::string lock_path = inuse_lock_path(db_name_);
    inuse_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int rc = -1;
    if (inuse_fd_ >= 0) {
      do rc = ::flock(inuse_fd_, LOCK_SH);
      while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) db_detail::print_line("Sqlite Lock File Failed: " + lock_path + " " + std::strerror(errno));
  }
  init_conn();
}

ConnPool::~ConnPool() {
  destroy_pool();
  if (inuse_fd_ >= 0) ::close(inuse_fd_);
}

void ConnPool::init_conn() {
  bool checked = false;
  for (int i = 0; i < max_conn_; ++i) {
    std::string err;
    sqlite3* conn = open_connection(db_name_, busy_timeout_ms_, &err);
    if (!conn) {
      db_detail::print_line("Get Sqlite Connection Failed: " + std::to_string(i) + " " + err);
      continue;
    }
    // One read proves the key against the file; the other connections share key
    // and file, and checking each would repeat the key derivation for nothing.
    if (!checked) {
      checked = true;
      if (!check_readable(conn, &err)) {
        open_error_ = err;
        db_detail::print_line("Sqlite Database Unreadable: " + db_name_ + " " + err);
      }
      parameter_limit_ = bound_parameter_limit(conn);
    }
    conn_list_.push_back(conn);
    free_conn_.fetch_add(1);
  }
  capacity_ = free_conn_.load();
  sem_count_ = sem_bound_ = capacity_;
  if (capacity_ == 0 && max_conn_ > 0 && open_error_.empty()) open_error_ = "no database connection opened";
}

sqlite3* ConnPool::get_connection() {
  if (free_conn_.load() == 0) return nullptr;
  {
    std::unique_lock<std::mutex> s(sem_mutex_);
    sem_cv_.wait(s, [&] { return sem_count_ > 0; });
    --sem_count_;
  }
  sqlite3* conn = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!conn_list_.empty()) {
      conn = conn_list_.back();
      conn_list_.pop_back();
      free_conn_.fetch_sub(1);
    }
  }
  if (!conn) {
    // The list emptied meanwhile (destroy_pool): give the slot back.
    std::lock_guard<std::mutex> s(sem_mutex_);
    ++sem_count_;
    sem_cv_.notify_one();
  }
  return conn;
}

bool ConnPool::release_connection(sqlite3* conn) {
  if (!conn) return false;
  bool over = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::lock_guard<std::mutex> s(sem_mutex_);
    if (sem_count_ >= sem_bound_ ||
        std::find(conn_list_.begin(), conn_list_.end(), conn) != conn_list_.end()) {
      // More give-backs than borrows. A connection given twice must not be lent twice,
      // and one beyond the capacity would leave the list longer than the semaphore's
      // count: keep neither in the free list (a foreign one is closed here).
      over = true;
      if (std::find(conn_list_.begin(), conn_list_.end(), conn) == conn_list_.end()) sqlite3_close_v2(conn);
    } else {
      conn_list_.push_back(conn);
      free_conn_.fetch_add(1);
      ++sem_count_;
      sem_cv_.notify_one();
    }
  }
  if (over) db_detail::print_line("超出计数器上限.");
  return true;
}

void ConnPool::destroy_pool() {
  std::lock_guard<std::mutex> g(lock_);
  if (conn_list_.empty()) return;
  for (sqlite3* conn : conn_list_) sqlite3_close_v2(conn);
  conn_list_.clear();
  free_conn_.store(0);
}

}  // namespace pixorant
