#pragma once
// A fixed set of open connections to one encrypted SQLite file (img.db), lent out
// one at a time. Every connection is opened eagerly with the installation's
// database key, may be used from any thread (callers serialise statements on one
// connection themselves) and waits up to a busy timeout for another connection's
// lock. A borrow that finds no free connection returns nullptr at once.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace pixorant {

// The engine must take this many bound parameters in one statement (id groups).
inline constexpr int kWantedBoundParameters = 1000;

// Opens one connection on `path` keyed with database_key(path), usable
// from any thread, with the busy timeout set and the bound-parameter limit raised to
// kWantedBoundParameters where the engine allows it. nullptr with `error` set when
// the file cannot be opened (for instance its folder is missing) or the key cannot
// be read. Opening does not yet prove that the key fits the file: see check_readable.
sqlite3* open_connection(const std::string& path, int busy_timeout_ms, std::string* error);
// The same with the key given. An existing file is opened with the key derived from
// it once in this process (the engine would derive it again for every connection).
sqlite3* open_connection_with_key(const std::string& path, const std::string& key, int busy_timeout_ms,
                                  std::string* error);

// How many database keys this process has derived from their passphrases.
int database_key_derivations();

// The key of a database file. It is a property of the data: the copy kept beside the
// file ("<path>.key", mode 0600, moved with the data) comes first, the installation's
// key file second. A key is made only for a database that does not exist yet; for an
// existing one without a key, nullopt with `error` ("数据库密钥丢失: ...").
struct DatabaseKey {
  std::string key;
  bool own = false;  // from the copy beside the database
};
std::optional<DatabaseKey> database_key(const std::string& path, std::string* error = nullptr);
// Keeps `key` beside the database at `path` (written whole, mode 0600).
bool keep_database_key(const std::string& path, const std::string& key, std::string* error = nullptr);
// Reads the schema once, which makes the engine check the key against the file.
// False with `error` set ("file is encrypted or is not a database") when it does not fit.
bool check_readable(sqlite3* conn, std::string* error);
// The most bound parameters one statement may have on `conn`.
int bound_parameter_limit(sqlite3* conn);
// The file beside a database that every pool on it holds a shared flock on while it
// is open, so that a move of the data folders can tell whether any process (the
// window, a scan, an index rebuild) still uses the database: "<db_path>.inuse".
std::string inuse_lock_path(const std::string& db_path);

class ConnPool {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  // Takes the shared lock on inuse_lock_path(db_name) (waiting while a move of the
  // data folders holds it exclusively), then opens `max_conn` connections on
  // `db_name` (negative counts as 0). A lock file that cannot be made is logged and
  // the pool opens all the same. A connection
  // that does not open is left out after the line "Get Sqlite Connection Failed: i <msg>".
  // The first connection that opens is read once, so a wrong key or a file that is no
  // database shows at once: ok() is then false and open_error() says why.
  ConnPool(std::string db_name, int max_conn, int busy_timeout_ms = kDefaultBusyTimeoutMs);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // A free connection (the one given back last), or nullptr when none is free.
  sqlite3* get_connection();
  // Takes a borrowed connection back: true, or false for nullptr. A give-back beyond
  // the capacity prints "超出计数器上限." and still answers true.
  bool release_connection(sqlite3* conn);
  // Closes the free connections; lent ones stay open with their borrowers and are
  // closed by a later destroy_pool (the destructor's at the latest).
  void destroy_pool();
  // The number of free connections.
  int get_free_conn() const { return free_conn_.load(); }

  const std::string& db_name() const { return db_name_; }
  // The number of connections that opened.
  int capacity() const { return capacity_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  // True when the connections opened and read the file with the key.
  bool ok() const { return capacity_ > 0 && open_error_.empty(); }
  // Why the pool cannot serve: no connection opened, or the file does not read with the key.
  const std::string& open_error() const { return open_error_; }
  // The bound-parameter limit of the opened connections (0 without connections).
  int parameter_limit() const { return parameter_limit_; }

 private:
  void init_conn();

  const int max_conn_;
  std::atomic<int> free_conn_{0};
  std::mutex lock_;
  std::vector<sqlite3*> conn_list_;
  const std::string db_name_;
  const int busy_timeout_ms_;
  // Bounded counting semaphore over the lent connections.
  std::mutex sem_mutex_;
  std::condition_variable sem_cv_;
  int sem_count_ = 0;
  int sem_bound_ = 0;

  int capacity_ = 0;
  int parameter_limit_ = 0;
  std::string open_error_;
  int inuse_fd_ = -1;  // the shared lock, released last
};

}  // namespace pixorant
