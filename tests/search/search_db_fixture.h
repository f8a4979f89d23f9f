#pragma once
// A data index folder with a real (encrypted) picture table and gallery folders whose
// picture files the tests create, for the build and retrieval tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text_forms.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "search/index_files.h"
#include "test_util.h"

namespace pixorant::test {

// {"0": v0, "1": v1, ...} as the pipeline stores it.
inline std::string feature_text(const std::vector<std::vector<float>>& vectors) {
  ordered_json j = ordered_json::object();
  for (size_t i = 0; i < vectors.size(); ++i) {
    ordered_json arr = ordered_json::array();
    for (float x : vectors[i]) arr.push_back(static_cast<double>(x));
    j[std::to_string(i)] = std::move(arr);
  }
  return json_dumps(j);
}

class SearchDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::set_key_file(root.file("keys.ini"));
    std::filesystem::create_directories(data_dir());
    pool = std::make_shared<ConnPool>(db_path(), 2);
    std::string error;
    sql = SQLiteSQLAL::create(pool, &error);
    ASSERT_NE(sql, nullptr) << error;
  }
  void TearDown() override {
    sql.reset();
    pool.reset();
  }

  std::string data_dir() const { return root.file("data"); }
  std::string db_path() const { return root.file("data") + "/img.db"; }
  std::string index_file(const std::string& id) const { return data_dir() + "/" + id + ".index"; }
  // A gallery folder (made on first use), as its resolved key.
  std::string gallery(const std::string& name) {
    const std::string dir = root.file(name);
    std::filesystem::create_directories(dir);
    return gallery_key(dir);
  }

  // Stores a picture row (and its file, unless `make_file` is false) in `folder`.
  std::string add_picture(const std::string& folder, int64_t id, const std::string& img_feature,
                          bool make_file = true) {
    const std::string name = "p" + std::to_string(id) + ".jpg";
    const std::string path = folder + "/" + name;
    if (make_file) std::ofstream(path) << "picture " << id;
    PictureRecord r;
    r.id = id;
    r.file_name = name;
    r.path = path;
    r.folder = folder;
    r.main_body = false;
    r.img_feature = img_feature;
    const ExecuteResult e = sql->add_data(r);
    EXPECT_TRUE(e.ok()) << e.error_msg;
    return path;
  }

  void set_feature_null(int64_t id) {
    EXPECT_TRUE(sql->conn_pool().execute("UPDATE feature_table SET img_feature = NULL WHERE id = ?", {id}).ok());
  }

  // The stored img_feature of a row; nullopt for NULL (or no row).
  std::optional<std::string> stored_feature(int64_t id) {
    QueryResult q = sql->select_feature(id);
    EXPECT_TRUE(q.flag) << q.error_msg;
    if (!q.flag || q.res.empty()) return std::nullopt;
    return db_text(q.res.front()[1]);
  }
  bool row_exists(int64_t id) {
    QueryResult q = sql->select_path(id);
    return q.flag && !q.res.empty();
  }

  // The ids of the entries of an index file, in file order.
  std::vector<faiss::Index::idx_t> ids_in(const std::string& path) {
    auto r = read_index_file(path, 512);
    EXPECT_TRUE(r.ok()) << path << ": " << r.message << " " << r.detail;
    return r.ok() ? r.index->id_map : std::vector<faiss::Index::idx_t>{};
  }

  TempDir root{"db"};
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
};

}  // namespace pixorant::test
