#pragma once
// A temporary gallery with a database of its own and a thumbnail folder, for the
// tests of what the save path writes and how its statements run.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/id_worker.h"
#include "core/settings.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "test_support.h"

namespace pixorant::testing {

class GalleryDatabase : public ::testing::Test {
 protected:
  explicit GalleryDatabase(const std::string& name) : dir(name) {}

  void SetUp() override {
    Settings::set_key_file(dir.path() / "keys.ini");
    std::filesystem::create_directories(gallery());
    std::filesystem::create_directories(thumbs());
    pool = std::make_shared<ConnPool>((dir.path() / "img.db").string(), 2);
    std::string error;
    sql = SQLiteSQLAL::create(pool, &error);
    ASSERT_TRUE(sql) << error;
  }

  std::filesystem::path gallery() const { return dir.path() / "gallery"; }
  std::filesystem::path thumbs() const { return dir.path() / "thumbs"; }

  TempDir dir;
  IdWorker ids;
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
};

}  // namespace pixorant::testing
