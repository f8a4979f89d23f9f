#pragma once
// Fixtures for the database tests: unique temporary folders, a key file of their
// own, raw connections for a "second process", and captured standard output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "db/conn_pool.h"

#include "support/temp_dir.h"

namespace pixorant::test {

namespace fs = std::filesystem;

inline fs::path unique_dir(const std::string& tag) { return testsupport::unique_temp_dir("db-" + tag); }

// The key file every test of this binary uses (made once, removed at exit).
inline const fs::path& test_key_file() {
  static const fs::path dir = unique_dir("keys");
  static const struct Cleanup {
    ~Cleanup() { std::error_code ec; fs::remove_all(dir, ec); }
  } cleanup;
  static const fs::path file = dir / "keys.ini";
  return file;
}

// The tests' key file, with its keys made before any database exists (no key is
// made for a database that exists already).
inline void use_test_keys() {
  Settings::set_key_file(test_key_file());
  Settings::instance().SQL_KEY();
}

using TempDir = testsupport::TempDir;

// A keyed connection of its own, as another process would have.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path, int busy_ms = 5000) {
    std::string err;
    db = open_connection(path, busy_ms, &err);
    EXPECT_NE(db, nullptr) << err;
  }
  ~RawConn() { sqlite3_close_v2(db); }
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

inline std::string first_bytes(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override { use_test_keys(); }
};

}  // namespace pixorant::test
