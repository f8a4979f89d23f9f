#include "db/conn_pool.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <exception>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/settings.h"
#include "core/crash_points.h"
#include "core/file_facts.h"
#include "core/utils.h"
#include "db/db_output.h"

namespace pixorant {

namespace {

std::string data_key_path(const std::string& db_path) { return db_path + ".key"; }

std::optional<std::string> read_data_key(const std::string& db_path) {
  std::ifstream in(data_key_path(db_path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("SQL_KEY=") && line.size() > 8) return line.substr(8);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DatabaseKey> database_key(const std::string& path, std::string* error) {
  try {
    // The database's own copy, which moves with the data.
    if (auto own = read_data_key(path)) return DatabaseKey{std::move(*own), true};
    // A key is made only for a database that does not exist yet: made for an existing
    // one, it could never read it, and the key that could would be lost for good.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > 0 && !Settings::key_stored("SQL_KEY")) {
      if (error)
        *error = "数据库密钥丢失: " + Settings::key_file().string() + " 中没有 " + path + " 的密钥，请从备份恢复密钥文件";
      return std::nullopt;
    }
    return DatabaseKey{Settings::instance().SQL_KEY(), false};
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot read the database key: ") + e.what();
    return std::nullopt;
  }
}

bool keep_database_key(const std::string& path, const std::string& key, std::string* error) {
  const std::string file = data_key_path(path);
  // A name of this writer's own: two processes opening a new database both keep its
  // key, and one's rename must not take the other's file away.
  const std::string tmp = file + ".tmp-" + unique_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = "SQL_KEY=" + key + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (error) *error = file + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

// A database in memory or behind a URI is no file of its own name.
bool has_database_file(const std::string& db_path) {
  return !db_path.empty() && db_path != ":memory:" && db_path.rfind("file:", 0) != 0;
}

// The engine derives the page key from the passphrase and the salt at the start of
// the file with PBKDF2-HMAC-SHA1 (64000 rounds, 32 bytes): tens of milliseconds for
// every connection of every pool. The same key given raw, with its salt, skips the
// derivation, so each process derives it once per file and passphrase.
constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr int kKdfRounds = 64000;

// The salt of an encrypted file: its first bytes. nullopt for a file that is
// missing, too short, or plain SQLite (which a raw key cannot open).
std::optional<std::string> file_salt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string salt(kSaltBytes, '\0');
  if (!in.read(salt.data(), kSaltBytes)) return std::nullopt;
  if (salt.starts_with("SQLite format 3")) return std::nullopt;
  return salt;
}

// The raw key text ("x'<key><salt>'") of a passphrase for a file's salt, derived once.
std::atomic<int> derivations{0};

std::optional<std::string> raw_key(const std::string& passphrase, const std::string& salt) {
  static std::mutex mutex;
  static std::map<std::string, std::string>* derived = new std::map<std::string, std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  std::string id = salt + passphrase;
  if (auto it = derived->find(id); it != derived->end()) {
    OPENSSL_cleanse(id.data(), id.size());
    return it->second;
  }
  unsigned char key[kKeyBytes];
  const bool made = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                      reinterpret_cast<const unsigned char*>(salt.data()), kSaltBytes, kKdfRounds,
                                      EVP_sha1(), kKeyBytes, key) == 1;
  if (!made) {
    OPENSSL_cleanse(id.data(), id.size());
    return std::nullopt;
  }
  std::string text = "x'" + lower_hex(key, kKeyBytes) +
                     lower_hex(reinterpret_cast<const unsigned char*>(salt.data()), kSaltBytes) + "'";
  OPENSSL_cleanse(key, sizeof key);
  derivations.fetch_add(1);
  derived->emplace(std::move(id), text);
  return text;
}

sqlite3* open_keyed(const std::string& path, const std::string& key, int busy_timeout_ms, std::string* error) {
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
  return db;
}

// A database file that is not there yet, or has not got its first page: the engine
// then keys a connection with a salt of its own making, and whichever connection
// writes the first page first puts its salt in the file. Every other connection keyed
// meanwhile (another process's, or another of the same pool's) holds a key that no
// longer fits: "file is encrypted or is not a database".
bool without_first_page(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 ? errno == ENOENT : (S_ISREG(st.st_mode) && st.st_size < kSaltBytes);
}

// Makes the database's first page, salt included, before any connection is keyed:
// one maker at a time (a lock on the file itself, whichever process makes it); the
// others wait and then find the file whole. The page is written to a file of the
// maker's own and renamed into place only once it is durable (its journal gone, the
// file synced): a maker killed on the way leaves the database as empty as it found
// it, never a page with a journal that the next opener would roll back after keying
// on that page's salt. False, with the reason, when the file is there but its page
// cannot be made: keying without it would let every connection's engine pick a salt
// of its own.
bool make_first_page(const std::string& path, const std::string& key, std::string* error) {
  const auto failed = [&](const std::string& why) {
    if (error) *error = "the new database " + path + " could not be started: " + why;
    db_detail::print_line("The new database " + path + " could not be started: " + why);
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // No file can be made there (a missing folder): the engine cannot make one either,
  // and its own open says why.
  if (fd < 0) return true;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // the lock goes with the descriptor
  } closer{fd};
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(std::string("lock: ") + std::strerror(errno));
  // Made meanwhile by another: the file at the path is whole (perhaps another file
  // than the one locked, which a maker's rename replaced).
  struct stat locked {}, now {};
  if (::fstat(fd, &locked) != 0) return failed(std::strerror(errno));
  if (::stat(path.c_str(), &now) == 0 && (now.st_ino != locked.st_ino || now.st_size >= kSaltBytes)) return true;

  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // What makers killed before their rename left (no maker is at work: the lock is ours).
  const std::string leftover = file.filename().string() + ".first-page-";
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(leftover)) stale.push_back(it->path());
  for (const auto& p : stale) std::filesystem::remove(p, ec);

  const std::string tmp = path + ".first-page-" + unique_suffix();
  sqlite3* db = open_keyed(tmp, key, ConnPool::kDefaultBusyTimeoutMs, nullptr);
  if (!db) return failed("cannot open " + tmp);
  // Setting a header field writes the first page, in a transaction of its own.
  char* msg = nullptr;
  const bool written = sqlite3_exec(db, "PRAGMA user_version = 0", nullptr, nullptr, &msg) == SQLITE_OK;
  const std::string why = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  sqlite3_close_v2(db);
  const auto failed_tmp = [&](const std::string& reason) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    std::filesystem::remove(tmp + "-journal", ignored);
    return failed(reason);
  };
  if (!written) return failed_tmp(why);
  if (std::filesystem::exists(tmp + "-journal", ec)) return failed_tmp("its first page was not committed");
  const int tfd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = tfd >= 0 && ::fsync(tfd) == 0;
  if (tfd >= 0) ::close(tfd);
  if (!synced) return failed_tmp(std::string("sync: ") + std::strerror(errno));
  crash_point("db.first_page_written");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed_tmp(std::string("rename: ") + std::strerror(errno));
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

int database_key_derivations() { return derivations.load(); }

sqlite3* open_connection(const std::string& path, int busy_timeout_ms, std::string* error) {
  const auto key = database_key(path, error);
  return key ? open_connection_with_key(path, key->key, busy_timeout_ms, error) : nullptr;
}

sqlite3* open_connection_with_key(const std::string& path, const std::string& key, int busy_timeout_ms,
                                  std::string* error) {
  sqlite3* db = nullptr;
  if (has_database_file(path) && without_first_page(path) && !make_first_page(path, key, error)) return nullptr;
  // A file that exists opens with the key derived once; should that not read it (a
  // file of other cipher settings), the passphrase is given as it always was.
  if (const auto salt = file_salt(path)) {
    if (const auto raw = raw_key(key, *salt)) {
      db = open_keyed(path, *raw, busy_timeout_ms, nullptr);
      if (db && !check_readable(db, nullptr)) {
        sqlite3_close_v2(db);
        db = nullptr;
        db_detail::print_line("The derived database key does not read " + path + "; it is opened with the passphrase");
      }
    }
  }
  if (!db) db = open_keyed(path, key, busy_timeout_ms, error);
  if (!db) return nullptr;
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


ConnPool::ConnPool(std::string db_name, int max_conn, int busy_timeout_ms)
    : max_conn_(std::max(0, max_conn)), db_name_(std::move(db_name)), busy_timeout_ms_(busy_timeout_ms) {
  if (max_conn_ > 0 && has_database_file(db_name_)) {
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
  std::string first_failure;
  std::string key_error;
  const std::optional<DatabaseKey> key = max_conn_ > 0 ? database_key(db_name_, &key_error) : std::nullopt;
  for (int i = 0; i < max_conn_; ++i) {
    std::string err = key_error;
    sqlite3* conn = key ? open_connection_with_key(db_name_, key->key, busy_timeout_ms_, &err) : nullptr;
    if (!conn) {
      db_detail::print_line("Get Sqlite Connection Failed: " + std::to_string(i) + " " + err);
      if (first_failure.empty()) first_failure = err;
      continue;
    }
    // One read proves the key against the file; the other connections share key
    // and file, and checking each would repeat the key derivation for nothing.
    if (!checked) {
      checked = true;
      if (!check_readable(conn, &err)) {
        open_error_ = err;
        db_detail::print_line("Sqlite Database Unreadable: " + db_name_ + " " + err);
      } else if (!key->own) {
        // From now on the data carries its key: a new installation, whose own key
        // differs, still opens it.
        std::string why;
        if (!keep_database_key(db_name_, key->key, &why))
          db_detail::print_line("The database key could not be kept beside the database: " + why);
      }
      parameter_limit_ = bound_parameter_limit(conn);
    }
    conn_list_.push_back(conn);
    free_conn_.fetch_add(1);
  }
  capacity_ = free_conn_.load();
  sem_count_ = sem_bound_ = capacity_;
  // Why the connections did not open, when that is known (a lost key, a missing folder).
  if (capacity_ == 0 && max_conn_ > 0 && open_error_.empty())
    open_error_ = first_failure.empty() ? "no database connection opened" : first_failure;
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
