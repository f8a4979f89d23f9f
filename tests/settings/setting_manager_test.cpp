/*
 * Checks how the settings manager picks and creates its data folders, opens the database in the
 * index folder, and reads and writes values in both the settings file and the database table. A
 * manager test first prepares the settings file, or leaves it absent, and then calls manager(),
 * whose first call constructs the instance. Standard output is captured around that call where the
 * printed messages matter. Failure is provoked through the file system or the database itself, and
 * the last test calls the write permission check directly, without a manager.
 */
#include "settings/setting_manager.h"

#include <sqlcipher/sqlite3.h>

#include <QStringList>
#include <QVariantMap>
#include <thread>

#include "db/conn_pool.h"
#include "db/sqlite_settings.h"
#include "platform/data_folders.h"
#include "settings_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// The base fixture resets the single instance before and after each test, so whatever a test wants
// the construction to find must be on disk before its first manager() call.
class ManagerTest : public StoreTest {};

TEST_F(ManagerTest, FirstRunMovesTheDriveDFoldersToTheDataHome) {
  CaptureStdout();
  SettingsManager& m = manager();
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(m.initialized()) << m.init_error();
  const std::string base = (xdg / "Pixorant").string();
  struct Case {
    const char* key;
    std::string path;
  };
  const Case cases[] = {{"all_data_folder", base},
                        {"thumbnail_folder", base + "/thumbnail_folder"},
                        {"data_index_folder", base + "/data_index_folder"},
                        {"temp_folder", base + "/temp_folder"}};
  // Reads the entries through a separate QSettings object, so the check covers what was stored and
  // not just what the manager's getters return.
  QSettings file(ini(), QSettings::IniFormat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(file.value(c.key).toString().toStdString(), c.path);
    EXPECT_TRUE(fs::is_directory(c.path));
    // The root case passes D:\Pixorant alone and the others add their key, so
    // D:\Pixorant\temp_folder must map to temp_folder under the Pixorant folder of the data home.
    EXPECT_EQ(c.path, platform::default_data_folder(
                          std::string("D:\\Pixorant") +
                          (std::string(c.key) == "all_data_folder" ? "" : "\\" + std::string(c.key))));
  }
  // Without drive letters no drive is asked: nothing is checked, no error is printed.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("检查权限时发生错误")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Pixor_temp_test_dir")));
  EXPECT_THAT(out, HasSubstr(base + "/data_index_folder/img.db\n"));
  EXPECT_THAT(out, HasSubstr("SQLiteSettings 启动\n"));
  ASSERT_TRUE(m.has_database());
  EXPECT_EQ(m.get_database_value("data_index_folder"), ordered_json(base + "/data_index_folder"));
  EXPECT_FALSE(fs::exists("D:\\/Pixor_temp_test_dir"));
}

TEST_F(ManagerTest, OneInstancePerProcess) {
  SettingsManager& a = manager();
  CaptureStdout();
  // The second file name is ignored once an instance exists, and the empty output shows that no
  // second start-up ran.
  SettingsManager& b = SettingsManager::instance(QStringLiteral("elsewhere.ini"));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.file_name(), ini());
}

// An empty root counts as no root at all: the folders are chosen anew, and even the temp_folder
// entry that has a value is replaced.
TEST_F(ManagerTest, EmptyRootIsAFirstRun) {
  write_plain_ini("all_data_folder=\ntemp_folder=/somewhere/else\n");
  SettingsManager& m = manager();
  EXPECT_EQ(m.get_value("temp_folder").toString().toStdString(), (xdg / "Pixorant/temp_folder").string());
}

// The settings name four folders that don't exist yet. Construction must create them while leaving
// the file byte for byte the same, and the absent data home shows that no default was used.
TEST_F(ManagerTest, DeletedFoldersAreMadeAgainWithoutWriting) {
  write_folders_ini();
  const std::string before = read_file(ini_path());
  SettingsManager& m = manager();
  ASSERT_TRUE(m.initialized());
  for (const char* f : {"data", "data/thumbnail_folder", "data/data_index_folder", "data/temp_folder"})
    EXPECT_TRUE(fs::is_directory(root / f)) << f;
  EXPECT_EQ(read_file(ini_path()), before);
  EXPECT_FALSE(fs::exists(xdg));
}

// The missing index folder gets its default under the data home, not a place below the root the
// user chose.
TEST_F(ManagerTest, MissingFolderKeyBesideAChosenRootIsChosen) {
  write_plain_ini("all_data_folder=" + (root / "data").string() + "\n");
  SettingsManager& m = manager();
  EXPECT_EQ(m.get_value("data_index_folder").toString().toStdString(),
            (xdg / "Pixorant/data_index_folder").string());
  EXPECT_TRUE(m.has_database());
}

TEST_F(ManagerTest, IndexFolderThatCannotBeMadeLeavesNoTable) {
  // Nobody, root included, can create a folder under /proc, so the index folder fails whatever
  // user runs the test.
  write_plain_ini("all_data_folder=" + (root / "data").string() + "\nthumbnail_folder=" + (root / "t").string() +
                  "\ndata_index_folder=/proc/no-such-drive/data_index_folder\ntemp_folder=" +
                  (root / "tmp").string() + "\n");
  CaptureStdout();
  SettingsManager& m = manager();
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("数据文件夹创建失败，请联系客服寻求帮助\n"));
  // A missing index folder isn't a failed start: the manager stays usable without a database,
  // reads give the caller's default and writes report failure.
  EXPECT_TRUE(m.initialized());
  EXPECT_FALSE(m.has_database());
  EXPECT_EQ(m.get_database_value("x", 5), ordered_json(5));
  EXPECT_EQ(m.set_database_value("x", 1).flag, -1);
  ordered_json rec = {{"folder", root.string()}};
  EXPECT_FALSE(m.save_category_dict(rec));
}

TEST_F(ManagerTest, WrongDatabaseKeyFailsTheConstructionAndIsRetried) {
  write_folders_ini();
  fs::create_directories(root / "data/data_index_folder");
  {
    // 2048 bytes of z can't be decrypted as a database. The temporary stream closes at the end of
    // the statement, so the bytes are on disk before the manager opens the file.
    std::ofstream(root / "data/data_index_folder/img.db") << std::string(2048, 'z');
  }
  SettingsManager& m = manager();
  EXPECT_FALSE(m.initialized());
  EXPECT_THAT(m.init_error(), HasSubstr("file is encrypted or is not a database"));
  fs::remove(root / "data/data_index_folder/img.db");
  // After a failed start, the next call tries again at the same address, and succeeds now that the
  // bad file is gone.
  SettingsManager& again = manager();
  EXPECT_EQ(&again, &m);
  EXPECT_TRUE(again.initialized()) << again.init_error();
}

TEST_F(ManagerTest, ValuesOfTheSettingsFile) {
  // This must come before write_ini_elsewhere, which appends to an existing file; the other way
  // round, this call would truncate the file and lose search_param.
  write_plain_ini("SCAN_TIME=168\n");
  write_ini_elsewhere({{"search_param", QVariantMap{{"TOP_K", 50}, {"PERCENT", 40}}}});
  SettingsManager& m = manager();
  const QVariant scan = m.get_value("SCAN_TIME", 1);
  // A plain entry comes back as text even though the default is an int, so callers need
  // setting_int to get 168. The map below keeps its ints because QSettings stores it with its
  // types.
  EXPECT_EQ(scan.metaType().id(), QMetaType::QString);
  EXPECT_EQ(setting_int(scan, 0), 168);
  const QVariant missing = m.get_value("nothing", 7);
  EXPECT_EQ(missing.metaType().id(), QMetaType::Int);
  EXPECT_FALSE(m.get_value("nothing").isValid());
  const QVariantMap param = m.get_value("search_param").toMap();
  EXPECT_EQ(param["TOP_K"].metaType().id(), QMetaType::Int);
  EXPECT_EQ(param["TOP_K"].toInt(), 50);

  struct SwitchCase {
    QVariant value;
    bool on;
  };
  // Text is off when it is 0, false or empty, and a number is on when it isn't zero, so 2 counts
  // as on.
  for (const SwitchCase& c : {SwitchCase{QString("0"), false}, SwitchCase{QString("false"), false},
                              SwitchCase{QString(""), false}, SwitchCase{QString("1"), true},
                              SwitchCase{QString("true"), true}, SwitchCase{2, true}, SwitchCase{0, false}})
    EXPECT_EQ(setting_switch(c.value), c.on) << c.value.toString().toStdString();
  EXPECT_EQ(setting_int(QString("x"), 9), 9);

  EXPECT_TRUE(m.set_value("USER_EXPERIENCE_PLAN", 0));
  QSettings file(ini(), QSettings::IniFormat);
  EXPECT_EQ(file.value("USER_EXPERIENCE_PLAN").toInt(), 0);
}

TEST_F(ManagerTest, FailedWritesAreReported) {
  SettingsManager& m = manager();
  ASSERT_TRUE(m.initialized());
  // The path is looked up now, while the settings file that holds it still exists.
  const std::string db_path = m.get_value("data_index_folder").toString().toStdString() + "/img.db";
  ASSERT_TRUE(fs::exists(db_path));
  // The settings file turns into a folder: nothing can be written any more.
  fs::remove(ini_path());
  fs::create_directory(ini_path());
  EXPECT_FALSE(m.set_value("SCAN", 0));
  fs::remove(ini_path());
  // A failed write doesn't stick: the same manager can write again once the path is free.
  EXPECT_TRUE(m.set_value("SCAN", 0));
  EXPECT_EQ(m.get_value("SCAN").toInt(), 0);

  // The table goes away under the manager.
  {
    ConnPool pool(db_path, 1);
    sqlite3* c = pool.get_connection();
    ASSERT_EQ(sqlite3_exec(c, "DROP TABLE settings_table", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(c);
    pool.release_connection(c);
  }
  ExecuteResult r = m.set_database_value("k", 1);
  EXPECT_EQ(r.flag, -1);
  // SQLite's own message must reach the caller unchanged.
  EXPECT_EQ(r.error_msg, "no such table: settings_table");
  ordered_json rec = {{"folder", root.string()}};
  EXPECT_FALSE(m.save_category_dict(rec));
  EXPECT_FALSE(m.update_next_scan_time());
}

// Values such as false, 0 and empty text must not be mistaken for missing ones. Only a stored null
// reads like an absent key and gives the default.
TEST_F(ManagerTest, DatabaseValuesKeepFalsyValues) {
  SettingsManager& m = manager();
  struct Case {
    const char* key;
    ordered_json value;
  };
  const Case cases[] = {{"f", false}, {"z", 0}, {"e", ""}, {"o", ordered_json::object()}, {"a", ordered_json::array()}};
  for (const Case& c : cases) {
    ASSERT_TRUE(m.set_database_value(c.key, c.value).ok());
    EXPECT_EQ(m.get_database_value(c.key, "default"), c.value) << c.key;
  }
  m.set_database_value("n", nullptr);
  EXPECT_EQ(m.get_database_value("n", "default"), ordered_json("default"));
  EXPECT_EQ(m.get_database_value("missing", 3), ordered_json(3));
  EXPECT_TRUE(m.get_database_value("missing").is_null());
}

TEST(WritePermission, Outcomes) {
  const fs::path dir = unique_dir("perm");
  CaptureStdout();
  EXPECT_TRUE(check_write_permission(dir.string()));
  EXPECT_EQ(GetCapturedStdout(), "有权限在指定路径创建文件夹。\n");
  EXPECT_FALSE(fs::exists(dir / "Pixor_temp_test_dir"));

  fs::create_directory(dir / "Pixor_temp_test_dir");  // left from an earlier test
  CaptureStdout();
  // A folder already bearing the probe's name makes creation fail, which is reported as an error
  // rather than as lacking permission, and that folder is left in place.
  EXPECT_FALSE(check_write_permission(dir.string()));
  EXPECT_THAT(GetCapturedStdout(), ::testing::StartsWith("检查权限时发生错误: "));
  EXPECT_TRUE(fs::exists(dir / "Pixor_temp_test_dir"));

  CaptureStdout();
  EXPECT_FALSE(check_write_permission("D:\\"));
  EXPECT_THAT(GetCapturedStdout(), ::testing::StartsWith("检查权限时发生错误: "));

  // Root bypasses permission bits, so the refusal can only be seen as an ordinary user.
  if (geteuid() != 0) {
    fs::create_directory(dir / "locked");
    // Read and execute without write lets the folder be entered but nothing be created in it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    CaptureStdout();
    EXPECT_FALSE(check_write_permission((dir / "locked").string()));
    EXPECT_EQ(GetCapturedStdout(), "没有权限在指定路径创建文件夹。\n");
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
  fs::remove_all(dir);
}

}  // namespace
