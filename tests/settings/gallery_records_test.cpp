/*
 * Checks how gallery records are kept in the stored "category_dict" map, from adding, counting and
 * deleting them to index file paths, the rescan time and the upgrade of older entries. The tests
 * change the map through the settings manager and read it back whole with stored() or one record
 * at a time with get_category_dict, so both the returned flag and the stored result are seen.
 * Where a state can't come from a normal save, such as an odd index id, the map is written
 * directly. Settings files have to be in place before manager() is first called, since the upgrade
 * has already run when it returns.
 */
#include <QVariantMap>
#include <regex>
#include <thread>

#include "core/text_forms.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_settings.h"
#include "settings/setting_manager.h"
#include "settings_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Gives each test a gallery folder that exists on disk but has no record yet; a test that needs a
// record saves one first.
class GalleryTest : public StoreTest {
 protected:
  // The base set-up comes first because the paths below hang on root, and the ini file is written
  // before manager() is first called. A failed assertion here skips the test body, so a manager
  // that did not start is reported once, with its own error.
  void SetUp() override {
    StoreTest::SetUp();
    write_folders_ini();
    gallery = (root / "pics").string();
    fs::create_directories(gallery);
    ASSERT_TRUE(manager().initialized()) << manager().init_error();
  }
  SettingsManager& m() { return manager(); }
  std::string index_folder() const { return (root / "data/data_index_folder").string(); }
  // Leaves out index_id on purpose: saving puts it into the record passed in, which is why callers
  // keep the record in a variable. The folder is taken as spelled, so a test can pass a trailing
  // slash or a relative name.
  ordered_json new_record(const std::string& folder) {
    return ordered_json{{"cid", "100"},          {"main_body_name", nullptr}, {"sub_class", true},
                        {"main_body", false},     {"color", false},            {"folder", folder},
                        {"scan_or_in", "in"},     {"old_folder_time", ""},     {"image_storage_complete", 0}};
  }
  // With no map stored the default makes this an empty object, so a test can ask for its size
  // without looking for null first.
  ordered_json stored() { return m().get_database_value("category_dict", ordered_json::object()); }
  std::string gallery;
};

TEST_F(GalleryTest, AddingAGallery) {
  // The trailing slash is dropped from the key, and the lookup below with "/./" is reduced in the
  // same way, so different spellings of one folder reach one record.
  ordered_json rec = new_record(gallery + "/");
  ASSERT_TRUE(m().save_category_dict(rec));
  const std::string id = rec["index_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  const ordered_json dict = stored();
  ASSERT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict.begin().key(), gallery);
  // By now rec holds the id that the save wrote into it, so equality means that the caller's copy
  // and the stored record agree in every field.
  EXPECT_EQ(dict[gallery], rec);
  EXPECT_EQ(m().get_category_dict(gallery + "/./"), rec);
  EXPECT_EQ(m().get_category_dict_keys(), (std::vector<std::string>{gallery}));
}

TEST_F(GalleryTest, RelativeFolderIsStoredUnderItsKey) {
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the assertion on ok,
  // because a failed ASSERT leaves the test at once and later tests would then run from root.
  fs::current_path(root);
  ordered_json rec = new_record("pics");
  const bool ok = m().save_category_dict(rec);
  fs::current_path(cwd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(stored().begin().key(), fs::canonical(gallery).string());
}

TEST_F(GalleryTest, AddingAMissingFolderStoresNothing) {
  ordered_json rec = new_record(gallery + "/gone");
  CaptureStdout();
  EXPECT_FALSE(m().save_category_dict(rec));
  EXPECT_EQ(GetCapturedStdout(), gallery + "/gone is not exists\n");
  // The id is given before the folder is looked at, so a refused record carries one too; having an
  // index_id is no sign that a record was stored.
  EXPECT_EQ(rec["index_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(stored().empty());
}

// A plain save over an existing record gives it a new id but keeps its place. The order of the
// keys shows this: ordered_json keeps insertion order, so removing and appending would give
// second, then gallery.
TEST_F(GalleryTest, AddingAgainReplacesInPlace) {
  const std::string second = (root / "second").string();
  fs::create_directories(second);
  ordered_json a = new_record(gallery), b = new_record(second);
  ASSERT_TRUE(m().save_category_dict(a));
  ASSERT_TRUE(m().save_category_dict(b));
  ordered_json again = new_record(gallery);
  again["cid"] = "5";
  ASSERT_TRUE(m().save_category_dict(again));
  EXPECT_NE(again["index_id"], a["index_id"]);
  EXPECT_EQ(m().get_category_dict_keys(), (std::vector<std::string>{gallery, second}));
  EXPECT_EQ(m().get_category_dict(gallery)["cid"], "5");
}

// Unlike a plain save, this one puts the stored id into the caller's record and replaces the other
// fields. The index file is named after the id, so the gallery keeps its index path.
TEST_F(GalleryTest, AddingAgainKeepsTheStoredIndexId) {
  ordered_json a = new_record(gallery);
  ASSERT_TRUE(m().save_category_dict(a));
  ordered_json again = new_record(gallery);
  again["cid"] = "5";
  ASSERT_TRUE(m().save_category_dict_again(again));
  EXPECT_EQ(again["index_id"], a["index_id"]);
  EXPECT_EQ(m().get_category_dict(gallery)["index_id"], a["index_id"]);
  EXPECT_EQ(m().get_category_dict(gallery)["cid"], "5");
  // A gallery without a record gets a new id as usual.
  const std::string other = (root / "other").string();
  fs::create_directories(other);
  ordered_json fresh = new_record(other);
  ASSERT_TRUE(m().save_category_dict_again(fresh));
  EXPECT_TRUE(std::regex_match(fresh["index_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(fresh["index_id"], a["index_id"]);
}

TEST_F(GalleryTest, ScanCompletionAndCounts) {
  ordered_json rec = new_record(gallery);
  ASSERT_TRUE(m().save_category_dict(rec));
  // Figures set before completion show what the merge does: image_total goes from 1 to 10, while
  // main_body, which the progress report lacks, stays true.
  ASSERT_TRUE(m().save_category_dict_gallery_info(gallery, {{"main_body", true}, {"image_total", 1}}));
  const ordered_json progress = {{"folder", gallery + "/"},  {"image_total", 10},    {"pending_image", 2},
                                 {"inventory_image", 8},      {"indexed_image", 7},   {"exception_image", 1}};
  ASSERT_TRUE(m().save_category_dict_complete(progress));
  ordered_json r = m().get_category_dict(gallery);
  EXPECT_EQ(r["image_storage_complete"], 1);
  EXPECT_TRUE(std::regex_match(r["old_folder_time"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  // ordered_json compares objects in order as well, so main_body must still come first. The folder
  // of the report only picks the record and is not copied into the figures.
  EXPECT_EQ(r["gallery_info"], (ordered_json{{"main_body", true}, {"image_total", 10}, {"pending_image", 2},
                                             {"inventory_image", 8}, {"indexed_image", 7}, {"exception_image", 1}}));
  // A count replaces the figures whole.
  const ordered_json counted = {{"image_total", 11}, {"inventory_image", 9}, {"indexed_image", 9},
                                {"exception_image", 0}, {"main_body", false}};
  // After completion the figures held pending_image 2; counted has no such field, so equality
  // below also proves that the old one is gone.
  ASSERT_TRUE(m().save_category_dict_gallery_info(gallery, counted));
  EXPECT_EQ(m().get_category_dict(gallery)["gallery_info"], counted);

  // An index build's folder is taken as given.
  EXPECT_FALSE(m().save_category_index_complete({{"folder", gallery + "/"}, {"indexed_image", 3}}));
  CaptureStdout();
  EXPECT_TRUE(m().save_category_index_complete({{"folder", gallery}, {"indexed_image", 3}}));
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("save_category_index_complete {\"folder\": "));
  // This report is merged, not swapped in: indexed_image falls from 9 to 3 while image_total keeps
  // the 11 of the last count.
  EXPECT_EQ(m().get_category_dict(gallery)["gallery_info"]["indexed_image"], 3);
  EXPECT_EQ(m().get_category_dict(gallery)["gallery_info"]["image_total"], 11);

  // The last argument ends up in exception_image, which was 0 after the count.
  EXPECT_TRUE(m().save_category_dict_gallery_faiss_index(gallery, 4, 2));
  EXPECT_EQ(m().get_category_dict(gallery)["gallery_info"]["exception_image"], 2);
}

TEST_F(GalleryTest, IncompleteReportsWriteNothing) {
  ordered_json rec = new_record(gallery);
  ASSERT_TRUE(m().save_category_dict(rec));
  // The whole map is compared at the end, so a refused report that changed even one field would
  // show.
  const ordered_json before = stored();
  EXPECT_FALSE(m().save_category_dict_complete({{"folder", gallery}, {"image_total", 1}}));
  EXPECT_FALSE(m().save_category_index_complete({{"indexed_image", 1}}));
  ordered_json no_folder = {{"cid", "1"}};
  EXPECT_FALSE(m().save_category_dict(no_folder));
  // As with a missing folder, the refused record has been given its id all the same.
  EXPECT_TRUE(no_folder.contains("index_id"));
  // Completion of a gallery without a record.
  EXPECT_FALSE(m().save_category_dict_complete({{"folder", (root / "data").string()}, {"image_total", 1},
                                                {"pending_image", 0}, {"inventory_image", 0},
                                                {"indexed_image", 0}, {"exception_image", 0}}));
  EXPECT_EQ(stored(), before);
}

// Counts only update a record that exists. A scan that finishes after its gallery was deleted gets
// false and creates no entry.
TEST_F(GalleryTest, ACountNeverBringsADeletedGalleryBack) {
  EXPECT_FALSE(m().save_category_dict_gallery_info(gallery, {{"image_total", 3}}));
  EXPECT_FALSE(m().save_category_dict_gallery_faiss_index(gallery, 1, 1));
  EXPECT_TRUE(m().get_category_dict_keys().empty());
}

// Every writer here changes the same stored map. If one wrote back a copy it had read before the
// deletion, the deleted gallery would return, so reading, changing and writing must be one step
// for threads and for separate connections alike.
TEST_F(GalleryTest, DeletionRacingCounts) {
  const std::string other = (root / "other").string();
  fs::create_directories(other);
  ordered_json a = new_record(gallery), b = new_record(other);
  ASSERT_TRUE(m().save_category_dict(a));
  ASSERT_TRUE(m().save_category_dict(b));
  // Another process counts the other gallery through a connection of its own.
  auto pool = std::make_shared<ConnPool>(index_folder() + "/img.db", 1);
  auto other_process = SQLiteSettings::create(pool, nullptr, "settings_table", ini());
  ASSERT_NE(other_process, nullptr);
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    for (int i = 0; i < 200 && !stop; ++i) m().save_category_dict_gallery_info(other, {{"image_total", i}});
  });
  std::thread remote([&] {
    for (int i = 0; i < 100 && !stop; ++i)
      other_process->update_sql_value("category_dict", [&](std::optional<ordered_json>& v) {
        // The guard matters because operator[] would create an entry for a missing key, and an
        // empty optional must not be dereferenced.
        if (!v || !v->contains(other)) return false;
        (*v)[other]["gallery_info"]["remote"] = i;
        return true;
      });
  });
  // Lets both writers get going so that the deletion is likely to fall among their writes; the
  // expected result is the same wherever it falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // EXPECT rather than ASSERT, since leaving the test with running threads would destroy joinable
  // std::thread objects and end the process. The map is read only after both joins, when no late
  // write can follow.
  EXPECT_TRUE(m().del_category(gallery));
  counter.join();
  remote.join();
  const ordered_json dict = stored();
  EXPECT_FALSE(dict.contains(gallery));
  EXPECT_TRUE(dict.contains(other));
  EXPECT_EQ(m().get_category_dict_keys(), (std::vector<std::string>{other}));
}

TEST_F(GalleryTest, KeysAndFigures) {
  EXPECT_TRUE(m().get_category_dict_keys().empty());
  EXPECT_TRUE(m().get_gallery_info().empty());
  ordered_json dict = ordered_json::object();
  // Five entries of different shapes: the keys "\" and ":" are left out of the key list, while an
  // empty record under a real path is listed.
  dict["\\"] = {{"index_id", "x"}};
  dict["/b"] = {{"main_body", true}, {"main_body_name", "鞋靴"}, {"gallery_info", {{"image_total", 4}}}};
  dict[":"] = "odd";
  dict["/empty"] = ordered_json::object();
  dict["/upgraded"] = {{"index_id", "7"}, {"main_body", false}, {"sub_class", ""}, {"cid", ""}};
  ASSERT_TRUE(m().set_database_value("category_dict", dict).ok());
  EXPECT_EQ(m().get_category_dict_keys(), (std::vector<std::string>{"/b", "/empty", "/upgraded"}));
  const ordered_json info = m().get_gallery_info();
  // Only /b and /upgraded have figures to show: /empty and "\" hold none of the fields used, and
  // ":" holds a text instead of a record.
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["/b"], (ordered_json{{"image_total", 4}, {"main_body", true}, {"main_body_name", "鞋靴"}}));
  // Without gallery_info the entry still appears, and the missing name becomes an empty text.
  EXPECT_EQ(info["/upgraded"], (ordered_json{{"main_body", false}, {"main_body_name", ""}}));
  EXPECT_TRUE(m().get_category_dict("/nowhere").empty());
  EXPECT_FALSE(m().del_category("/nowhere"));
  // Neither looking up nor deleting an unknown folder adds or changes an entry.
  EXPECT_EQ(stored(), dict);
}

TEST_F(GalleryTest, IndexPaths) {
  ordered_json rec = new_record(gallery);
  ASSERT_TRUE(m().save_category_dict(rec));
  const std::string id = rec["index_id"];
  // Only the call without a folder is captured; it stands for the index of all galleries, named
  // 0.index and logged as None.
  CaptureStdout();
  EXPECT_EQ(m().get_category_index_path(), index_folder() + "/0.index");
  EXPECT_EQ(GetCapturedStdout(), "get_category_index_path None " + index_folder() + "/0.index\n");
  EXPECT_EQ(m().get_category_index_path(gallery), index_folder() + "/" + id + ".index");
  EXPECT_EQ(m().get_category_index_path(gallery + "/"), index_folder() + "/" + id + ".index");
  EXPECT_EQ(m().get_category_index_path(std::string()), "");  // the working folder has no record
  EXPECT_EQ(m().get_category_index_path((root / "none").string()), "");
}

TEST_F(GalleryTest, IndexIdsMustBePlain) {
  // Placed exactly where the first case would lead: from root/data/data_index_folder,
  // "../../victim" plus ".index" is root/victim.index. The file must still hold its text at the
  // end.
  const fs::path outside = root / "victim.index";
  std::ofstream(outside) << "keep";
  struct Case {
    ordered_json id;
    bool plain;
  };
  // Letters, digits, "-" and "_" pass, and so does a number, which becomes its decimal text: 42
  // gives 42.index.
  const Case cases[] = {{"../../victim", false}, {"a/b", false}, {"..", false}, {"", false}, {"x y", false},
                        {"old-id_7", true},      {42, true}};
  EXPECT_TRUE(is_plain_index_id("0123456789abcdef0123456789abcdef"));
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dumps(c.id));
    ordered_json dict = {{gallery, {{"index_id", c.id}}}};
    ASSERT_TRUE(m().set_database_value("category_dict", dict).ok());
    const std::string path = m().get_category_index_path(gallery);
    if (c.plain) {
      const std::string text = c.id.is_string() ? c.id.get<std::string>() : std::to_string(c.id.get<int>());
      EXPECT_EQ(path, index_folder() + "/" + text + ".index");
    } else {
      EXPECT_EQ(path, "");
      // Each id refused here is a text, so get<std::string> can't throw; the number 42 takes the
      // other branch. Deletion is tried for the ids that are not empty.
      if (!c.id.get<std::string>().empty()) {
        EXPECT_FALSE(m().del_category_index(gallery));
      }
    }
  }
  EXPECT_EQ(read_file(outside), "keep");
  // The all-galleries index is never deleted as a gallery's.
  std::ofstream(index_folder() + "/0.index") << "all";
  // Id "0" would name the index shared by all galleries, so it is refused for a single gallery
  // although it has only a plain digit.
  ASSERT_TRUE(m().set_database_value("category_dict", {{gallery, {{"index_id", "0"}}}}).ok());
  EXPECT_FALSE(m().del_category_index(gallery));
  EXPECT_TRUE(fs::exists(index_folder() + "/0.index"));
  // Nor is it a gallery's index to build into: no path for a gallery with id 0.
  EXPECT_EQ(m().get_category_index_path(gallery), "");
  EXPECT_EQ(m().get_category_index_path(), index_folder() + "/0.index");
}

TEST_F(GalleryTest, DeletingAnIndexFile) {
  ordered_json rec = new_record(gallery);
  ASSERT_TRUE(m().save_category_dict(rec));
  const std::string path = m().get_category_index_path(gallery);
  std::ofstream(path) << "index";
  CaptureStdout();
  EXPECT_TRUE(m().del_category_index(gallery));
  EXPECT_EQ(GetCapturedStdout(), "del_category_index\n" + path + " 已删除\n");
  EXPECT_FALSE(fs::exists(path));
  CaptureStdout();
  // A file that is already gone counts as deleted, with the same message, so the call can be
  // repeated.
  EXPECT_TRUE(m().del_category_index(gallery));  // already gone
  EXPECT_EQ(GetCapturedStdout(), "del_category_index\n" + path + " 已删除\n");
  EXPECT_FALSE(m().get_category_dict(gallery).empty());  // the record stays
  CaptureStdout();
  // With no record there is no path and nothing to delete: the answer is still true, but only the
  // first line is printed.
  EXPECT_TRUE(m().del_category_index((root / "none").string()));
  EXPECT_EQ(GetCapturedStdout(), "del_category_index\n");
}

TEST_F(GalleryTest, RescanSchedule) {
  EXPECT_EQ(m().cal_next_scan_time(), std::nullopt);  // nothing stored
  // Builds the stored text for the local clock time plus offset seconds. The local fields are read
  // as if they were UTC, shifted and turned back with gmtime_r, so no time zone or daylight rule
  // touches the sum: 23:30:00 plus 3600 is 00:30:00 on the next day.
  auto wall = [](int64_t offset) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::time_t t = timegm(&tm) + offset;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  ASSERT_TRUE(m().set_database_value("next_scan_time", wall(3600)).ok());
  // The result is in seconds from now, negative once the time has passed. The text holds whole
  // seconds and the clock runs on between the calls, hence the tolerance of one.
  EXPECT_NEAR(*m().cal_next_scan_time(), 3600.0, 1.0);
  ASSERT_TRUE(m().set_database_value("next_scan_time", wall(-60)).ok());
  EXPECT_NEAR(*m().cal_next_scan_time(), -60.0, 1.0);
  // _have_scan_time keeps a stored time.
  EXPECT_TRUE(m()._have_scan_time());
  EXPECT_NEAR(*m().cal_next_scan_time(), -60.0, 1.0);
  // A text that is no date, a month out of range and a "T" in place of the space all give no time
  // rather than a wrong one.
  for (const char* bad : {"tomorrow", "2024-13-01 00:00:00", "2024-01-01T00:00:00"}) {
    ASSERT_TRUE(m().set_database_value("next_scan_time", bad).ok());
    EXPECT_EQ(m().cal_next_scan_time(), std::nullopt) << bad;
  }
  // The interval is the user's SCAN_TIME (hours); 168 without one.
  m().set_database_value("next_scan_time", "");
  CaptureStdout();
  EXPECT_TRUE(m()._have_scan_time());
  // The first 13 characters are the date and the hour, so a second passing between the two clock
  // readings doesn't matter.
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("next_scan_time " + wall(168 * 3600).substr(0, 13)));
  EXPECT_NEAR(*m().cal_next_scan_time(), 168 * 3600.0, 1.0);
  // The interval is stored as text here: "2" hours times 3600 is 7200 seconds.
  // update_next_scan_time replaces the time stored just before, which _have_scan_time would have
  // kept.
  ASSERT_TRUE(m().set_value("SCAN_TIME", QString("2")));
  EXPECT_TRUE(m().update_next_scan_time());
  EXPECT_NEAR(*m().cal_next_scan_time(), 7200.0, 1.0);
}

// Has no set-up of its own, because each test must write its settings file before the manager is
// made.
class UpgradeTest : public StoreTest {};

TEST_F(UpgradeTest, OlderGalleryEntriesBecomeRecords) {
  write_folders_ini();
  QVariantMap record{{"index_id", "abc"}, {"main_body", true}, {"folder", "/pics/b"}};
  // Both shapes side by side: /pics/a maps to a bare id, the older form, and /pics/b to a full
  // record.
  write_ini_elsewhere({{"category_dict", QVariantMap{{"/pics/a", "17"}, {"/pics/b", record}}}});
  SettingsManager& m = manager();
  ASSERT_TRUE(m.initialized()) << m.init_error();
  const QVariantMap upgraded = m.get_value("category_dict").toMap();
  const QVariantMap a = upgraded["/pics/a"].toMap();
  EXPECT_EQ(a["index_id"].toString(), "17");
  // The type is checked on its own because the text "false" would pass the toBool check as well.
  EXPECT_EQ(a["main_body"].metaType().id(), QMetaType::Bool);
  EXPECT_FALSE(a["main_body"].toBool());
  EXPECT_EQ(a["image_storage_complete"].toBool(), false);
  EXPECT_EQ(a.size(), 6);
  // An entry that is already a record gets no extra fields.
  EXPECT_EQ(upgraded["/pics/b"].toMap(), record);
  // The new, empty table received the upgraded map.
  const ordered_json dict = m.get_database_value("category_dict");
  EXPECT_EQ(dict["/pics/a"]["index_id"], "17");
  EXPECT_EQ(dict["/pics/a"]["cid"], "");
  EXPECT_EQ(dict["/pics/b"]["main_body"], true);
  // The bare id becomes index_id unchanged, so the gallery's index file is still looked for as
  // 17.index.
  EXPECT_EQ(m.get_category_index_path("/pics/a"), (root / "data/data_index_folder").string() + "/17.index");
}

TEST_F(UpgradeTest, RecordsOnlyAreNotWrittenBack) {
  write_folders_ini();
  write_ini_elsewhere({{"category_dict", QVariantMap{{"/pics/b", QVariantMap{{"index_id", "abc"}}}}}});
  // Read before the manager is made, so the comparison covers its start as well as the explicit
  // call; false means there was nothing to upgrade.
  const std::string before = read_file(ini_path());
  SettingsManager& m = manager();
  EXPECT_FALSE(m.change_category_dict_structure());
  EXPECT_EQ(read_file(ini_path()), before);
}

TEST_F(UpgradeTest, NoEntryWritesNothing) {
  write_folders_ini();
  // The same check with no category_dict in the file at all: the missing entry is not created.
  const std::string before = read_file(ini_path());
  EXPECT_FALSE(manager().change_category_dict_structure());
  EXPECT_EQ(read_file(ini_path()), before);
}

}  // namespace
