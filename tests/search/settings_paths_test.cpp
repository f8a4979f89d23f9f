// The search layer on the real settings store: index paths from the gallery records,
// the search choices from the observable settings, thumbnails in the thumbnail folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QVariantMap>

#include <fstream>

#include "core/thumbnail.h"
#include "search/faiss_retrieval.h"
#include "search/index_builder.h"
#include "search/index_manager.h"
#include "search_db_fixture.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"

using namespace pixorant;
using namespace pixorant::test;
namespace fs = std::filesystem;

namespace {

// Joins the index builder, the retrieval and the index editor through the real settings store.
// That store, the XDG_DATA_HOME variable and the thumbnail folder provider are shared by the whole
// process, so SetUp points them into a temporary folder and TearDown undoes this for the tests
// that follow.
class SettingsPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::set_key_file(root.file("keys.ini"));
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. `had_xdg` tells an empty variable from an unset one.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg = old, had_xdg = true;
    setenv("XDG_DATA_HOME", root.file("xdg").c_str(), 1);
    const std::string data = root.file("data");
    std::ofstream(root.file("Setting.ini")) << "[General]\nall_data_folder=" << data << "\nthumbnail_folder=" << data
                                            << "/thumbnail_folder\ndata_index_folder=" << data
                                            << "/data_index_folder\ntemp_folder=" << data << "/temp_folder\n";
    // Drops any settings object left by an earlier test, so that the next call takes up the file
    // just written.
    SettingsManager::reset_for_testing();
    manager = &SettingsManager::instance(QString::fromStdString(root.file("Setting.ini")));
    ASSERT_TRUE(manager->initialized()) << manager->init_error();
    index_dir = data + "/data_index_folder";
    thumbs = data + "/thumbnail_folder";
    // The lambda captures this fixture, so TearDown has to clear the provider before the fixture
    // is destroyed.
    set_thumbnail_folder_provider([this] { return thumbs; });
    pool = std::make_shared<ConnPool>(index_dir + "/img.db", 2);
    sql = SQLiteSQLAL::create(pool);
    ASSERT_NE(sql, nullptr);
    folder = gallery_key(root.file("pics"));
    fs::create_directories(folder);
  }
  void TearDown() override {
    set_thumbnail_folder_provider({});
    sql.reset();
    pool.reset();
    SettingsManager::reset_for_testing();
    if (had_xdg) setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }

  // The file's content is not a real picture. It only has to exist, as a build drops pictures
  // whose file is gone; the vectors come from the row.
  std::string add_picture(int64_t id, const std::string& feature) {
    PictureRecord r;
    r.id = id;
    r.file_name = "p" + std::to_string(id) + ".jpg";
    r.path = folder + "/" + r.file_name;
    r.folder = folder;
    r.img_feature = feature;
    std::ofstream(r.path) << "x";
    EXPECT_TRUE(sql->add_data(r).ok());
    return r.path;
  }

  TempDir root{"settings"};
  SettingsManager* manager = nullptr;
  std::string index_dir, thumbs, folder;
  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;
  std::string old_xdg;
  bool had_xdg = false;
};

}  // namespace

TEST_F(SettingsPathsTest, BuildEditAndSearchThroughTheGalleryRecord) {
  ordered_json record = {{"folder", folder}, {"main_body", false}, {"cid", "-2"}};
  // Saving adds `index_id` to the record, and the gallery's index file is named after it.
  ASSERT_TRUE(manager->save_category_dict(record));
  const std::string id = record["index_id"].get<std::string>();
  const std::string keep = add_picture(1, feature_text({half4()}));
  const std::string gone = add_picture(2, feature_text({axis(3)}));

  ordered_json info = {{"sqlite", false}, {"folder", folder}};
  // The constructor does the whole build, so the result and both paths can be checked straight
  // away.
  IndexBuilder first(*sql, folder, {}, info);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.index_path, index_dir + "/" + id + ".index");
  EXPECT_EQ(first.all_index_path, index_dir + "/0.index");
  ASSERT_TRUE(fs::exists(first.index_path));

  // A thumbnail of the picture that goes away is deleted with it.
  fs::create_directories(thumbs);
  // The picture's path determines the thumbnail's path, which is worked out here before the
  // picture is removed.
  const fs::path thumb = get_thumbnail_path(gone);
  std::ofstream(thumb) << "jpeg";
  fs::remove(gone);
  IndexBuilder second(*sql, folder, {}, info);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(fs::exists(thumb));

  // The search choices come from the observable settings.
  FaissRetrieval retrieval(*sql);
  // Built without a callback, the retrieval takes TOP_K and PERCENT from the settings store. The
  // remaining picture scores 50.
  RetrieveResult r = retrieval.retrieve(first.all_index_path, {axis(0)});
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0], (SearchHit{keep, 50.0}));
  QVariantMap strict;
  strict.insert("TOP_K", 120);
  strict.insert("PERCENT", 60);
  // PERCENT 60 is above that score of 50, so the same retrieval object now finds nothing, without
  // being rebuilt.
  ASSERT_TRUE(SettingSubjectFactory::create_setting_subject().set_value("search_param", strict));
  r = retrieval.retrieve(first.all_index_path, {axis(0)});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.hits.empty());

  // The editor finds "0.index" and the gallery's file the same way.
  IndexManager m;
  EXPECT_EQ(m.all_index_path(), index_dir + "/0.index");
  ASSERT_TRUE(m.load_index(folder));
  EXPECT_EQ(m.index_path(), first.index_path);
  ASSERT_TRUE(m.load_all_index());
  // The second build left picture 1 as the only entry, so removing it must leave an index with no
  // entries.
  m.remove_all({1});
  ASSERT_TRUE(m.save_all_index());
  EXPECT_EQ(m.all_index()->ntotal, 0);
}

// Without a saved gallery record there is no `index_id` to name a file with. The build fails as a
// whole: not even the shared "0.index" is written, although the picture has a usable vector.
TEST_F(SettingsPathsTest, GalleryWithoutRecordHasNoIndexToBuild) {
  add_picture(1, feature_text({axis(0)}));
  ordered_json info = ordered_json::object();
  IndexBuilder b(*sql, folder, {}, info);
  EXPECT_FALSE(b.ok());
  EXPECT_FALSE(fs::exists(index_dir + "/0.index"));
  IndexManager m;
  EXPECT_FALSE(m.load_index(folder));
}
