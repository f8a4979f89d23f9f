#pragma once
// The picture table's connection holder: borrows one connection of a pool for its
// whole life, makes sure `feature_table` and its indexes exist (creating them in a
// new file, upgrading the table of an older one) and runs the statements.

#include <memory>
#include <string>

#include "db/statement_runner.h"

namespace pixorant {

inline constexpr const char* kDuplicatePrefix = "Operation failed due to data duplication: ";

class ConnPoolRAII : public StatementRunner {
 public:
  // Never throws. When it cannot serve (no free connection, a file that does not
  // read with the key or is no database) ok() is false, error() says why, nothing
  // was created and every statement fails.
  ConnPoolRAII(std::string table_name, std::shared_ptr<ConnPool> conn_pool);

  // Prints "Index 'x' already exists." or creates the index ("... created successfully.",
  // or "Failed to create index 'x': msg"). Names come from the program's constants.
  void ensure_index_exists(const std::string& table_name, const std::string& index_name,
                           const std::string& columns);

 private:
  void init_db();
};

}  // namespace pixorant
