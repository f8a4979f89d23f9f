#pragma once
// The statement runner that both connection holders are built on: it borrows one
// connection of a pool for its whole life and runs one statement at a time on it
// under its own lock. Values travel as bound parameters; failures come back as
// result pairs, and a failed statement never leaves a transaction open.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn_pool.h"
#include "db/db_types.h"

struct sqlite3;

namespace pixorant {

// Statements inside one transaction of StatementRunner::transaction. They run on the
// runner's connection while the runner's lock is held; do not call the runner itself.
class Transaction {
 public:
  QueryResult query(std::string_view sql, const std::vector<DbValue>& args = {});
  ExecuteResult execute(std::string_view sql, const std::vector<DbValue>& args = {});
  // False once the engine has rolled the transaction back by itself (some failures,
  // such as a full disk or a trigger's RAISE(ROLLBACK), end the whole transaction):
  // later statements would then run on their own commits.
  bool open() const;

 private:
  friend class StatementRunner;
  Transaction(sqlite3* conn, const std::string& duplicate_prefix) : conn_(conn), prefix_(duplicate_prefix) {}
  sqlite3* conn_;
  const std::string& prefix_;
};

class StatementRunner {
 public:
  virtual ~StatementRunner();
  StatementRunner(const StatementRunner&) = delete;
  StatementRunner& operator=(const StatementRunner&) = delete;

  // Runs one statement and reads all its rows; commits nothing. With `args` empty the
  // statement runs without values (a statement with placeholders then fails).
  QueryResult query(std::string_view sql, const std::vector<DbValue>& args = {});
  // Runs one statement and makes it durable: (1, "") / (0, prefix + msg) for a
  // constraint violation / (-1, msg). A failure is rolled back.
  ExecuteResult execute(std::string_view sql, const std::vector<DbValue>& args = {});
  // Whether a table of that name exists; a failed lookup reads as missing.
  bool is_exist(const std::string& table_name);
  // Runs `body` inside one write transaction (BEGIN IMMEDIATE, so two processes doing
  // a read-change-write take turns) under the lock. Commits when `body` answers flag 1,
  // otherwise rolls back; answers `body`'s result, or the failure of BEGIN/COMMIT.
  ExecuteResult transaction(const std::function<ExecuteResult(Transaction&)>& body);

  // The borrowed connection (nullptr when the pool had none free) and its pool.
  sqlite3* connRAII() const { return conn_; }
  const std::shared_ptr<ConnPool>& poolRAII() const { return pool_; }
  const std::string& table_name() const { return table_name_; }
  // False when the holder cannot serve: no free connection, a file that does not read
  // with the key or is no database, or a table name that is not a plain identifier.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 protected:
  StatementRunner(std::string table_name, std::shared_ptr<ConnPool> conn_pool, std::string duplicate_prefix);
  // Checks connection, key and table name; false (error() set) when the holder cannot serve.
  bool check_usable();
  // Statements without the lock, for the constructor (nothing else can reach the holder yet).
  QueryResult query_unlocked(std::string_view sql, const std::vector<DbValue>& args = {});
  ExecuteResult execute_unlocked(std::string_view sql, const std::vector<DbValue>& args = {});
  void set_error(std::string e) { error_ = std::move(e); }

 private:
  sqlite3* conn_ = nullptr;
  std::shared_ptr<ConnPool> pool_;
  std::mutex lock_;
  std::string table_name_;
  std::string duplicate_prefix_;
  std::string error_;
};

// True for a plain SQL identifier (letters, digits, '_', not starting with a digit).
bool is_plain_identifier(std::string_view name);

}  // namespace pixorant
