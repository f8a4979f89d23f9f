/*
 * Exercises a settings table that keeps each value as JSON text in the encrypted database. open()
 * puts a ConnPool under SQLiteSettings::create(), which gives null and an error text when the
 * database cannot be used; resetting the object and calling open() again stands for the next run
 * of the program on the same file. keys() and stored_text() read the table with plain SQL, so the
 * stored form is checked apart from what get_sql_value() makes of it. Results carry a flag: 1 for
 * success, 0 for a broken constraint, -1 for a failure such as a locked database. The final test
 * covers the conversions between QVariant and JSON without a database.
 */
#include "db/sqlite_settings.h"

#include <QSettings>
#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <thread>

#include "db/variant_json.h"
#include "db_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

class SettingsTableTest : public KeyedTest {
 protected:
  TempDir dir{"settings"};
  QString ini() const { return QString::fromStdString(dir.file("Setting.ini")); }
  std::shared_ptr<ConnPool> pool(int n = 3) { return std::make_shared<ConnPool>(dir.file("img.db"), n); }
  // Without an argument a new pool of three connections is made on the same file. The Setting.ini
  // path is passed even when no such file exists, which the table has to accept.
  std::unique_ptr<SQLiteSettings> open(std::shared_ptr<ConnPool> p = nullptr) {
    std::string err;
    auto s = SQLiteSettings::create(p ? p : pool(), &err, "settings_table", ini());
    EXPECT_NE(s, nullptr) << err;
    return s;
  }
  // Plain entries as a file from an earlier run holds them (as text).
  void write_plain_ini(const std::string& text) { std::ofstream(dir.file("Setting.ini")) << "[General]\n" << text; }
  // Lets QSettings do the writing, since nested maps have an encoded form there that is
  // impractical to type by hand. sync() puts the entries on disk before open() reads them.
  void write_ini(const std::vector<std::pair<QString, QVariant>>& entries) {
    QSettings s(ini(), QSettings::IniFormat);
    for (const auto& [k, v] : entries) s.setValue(k, v);
    s.sync();
  }
  // Sorted by SQL so that tests need not know the insertion order. Capitals sort before small
  // letters: SCAN, SCAN_TIME, temp_folder.
  static std::vector<std::string> keys(SQLiteSettings& s) {
    std::vector<std::string> out;
    for (const Row& r : s.conn_pool().query("SELECT key FROM settings_table ORDER BY key").res)
      out.push_back(*db_text(r[0]));
    return out;
  }
  static std::string stored_text(SQLiteSettings& s, const std::string& key) {
    QueryResult q = s.conn_pool().query("SELECT value FROM settings_table WHERE key = ?", {key});
    return q.res.empty() ? std::string("<none>") : *db_text(q.res[0][0]);
  }
};

TEST_F(SettingsTableTest, TableIsMadeOnceAndKept) {
  CaptureStdout();
  auto s = open();
  EXPECT_EQ(GetCapturedStdout(), "SQLiteSettings 启动\n");
  // table_info has one row per column, with the name at index 1 and the declared type at index 2.
  QueryResult cols = s->conn_pool().query("PRAGMA table_info(settings_table)");
  ASSERT_EQ(cols.res.size(), 2u);
  EXPECT_EQ(cols.res[0][1], DbValue(std::string("key")));
  EXPECT_EQ(cols.res[0][2], DbValue(std::string("VARCHAR(500)")));
  EXPECT_EQ(cols.res[1][1], DbValue(std::string("value")));
  EXPECT_TRUE(keys(*s).empty());
  ASSERT_EQ(s->add_sql_data("a", 1).flag, 1);
  s.reset();
  auto again = open();
  EXPECT_EQ(keys(*again), (std::vector<std::string>{"a"}));
}

TEST_F(SettingsTableTest, EmptyTableCopiesTheSettingsFileOnce) {
  write_plain_ini("SCAN_TIME=168\nSCAN=1\ntemp_folder=/d/temp\n");
  CaptureStdout();
  auto s = open();
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("SCAN_TIME: 168\n"));
  EXPECT_THAT(out, HasSubstr("temp_folder: /d/temp\n"));
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"SCAN", "SCAN_TIME", "temp_folder"}));
  // Numbers read back from the file are texts.
  EXPECT_EQ(stored_text(*s, "SCAN_TIME"), "\"168\"");
  EXPECT_EQ(s->get_sql_value("SCAN_TIME"), ordered_json("168"));
  s.reset();
  write_plain_ini("new_key=x\n");
  auto again = open();
  // The table already has three rows, so new_key is not taken over; a second copy would make four.
  EXPECT_EQ(keys(*again).size(), 3u);
}

TEST_F(SettingsTableTest, NoSettingsFileCopiesNothingUntilThereIsOne) {
  auto s = open();
  EXPECT_TRUE(keys(*s).empty());
  s.reset();
  write_plain_ini("k=v\n");
  // What allows the copy is an empty table, not a first run: the earlier open() left no row
  // behind, so the file is still read now.
  auto again = open();
  EXPECT_EQ(keys(*again), (std::vector<std::string>{"k"}));
}

TEST_F(SettingsTableTest, TableWithRowsCopiesNothing) {
  {
    auto s = open();
    s->add_sql_data("only", "row");
  }
  write_plain_ini("other=x\n");
  auto s = open();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"only"}));
}

TEST_F(SettingsTableTest, OlderGalleryMapIsCopiedAsAnObject) {
  QVariantMap record;
  record["index_id"] = "abc";
  record["main_body"] = false;
  QVariantMap galleries;
  galleries["/pics/a"] = "7";
  galleries["/pics/b"] = record;
  // The map mixes a plain text and a record, and both must arrive with their types: "7" stays a
  // string and main_body stays a boolean.
  write_ini({{"category_dict", galleries}, {"folder_list", QStringList{"全部文件夹", "/pics/a"}}});
  auto s = open();
  auto dict = s->get_sql_value("category_dict");
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ((*dict)["/pics/a"], "7");
  EXPECT_EQ((*dict)["/pics/b"]["index_id"], "abc");
  EXPECT_EQ((*dict)["/pics/b"]["main_body"], false);
  EXPECT_EQ(stored_text(*s, "folder_list"), "[\"\\u5168\\u90e8\\u6587\\u4ef6\\u5939\", \"/pics/a\"]");
}

TEST_F(SettingsTableTest, ValuesRoundTripInTheStoredForm) {
  auto s = open();
  ordered_json map = ordered_json::object();
  map["zeta"] = 1;
  map["alpha"] = ordered_json::array({true, nullptr, 1.0, "图库"});
  ASSERT_EQ(s->add_sql_data("map", map).flag, 1);
  // Keys stay in insertion order, where a sorted map would put alpha first. The 1.0 keeps its
  // decimal point, and characters beyond ASCII are written as escapes.
  EXPECT_EQ(stored_text(*s, "map"), "{\"zeta\": 1, \"alpha\": [true, null, 1.0, \"\\u56fe\\u5e93\"]}");
  EXPECT_EQ(s->get_sql_value("map"), map);
  EXPECT_EQ(s->get_sql_value("map")->begin().key(), "zeta");

  ASSERT_EQ(s->add_sql_data("text", "中文 and 😀").flag, 1);
  const std::string stored = stored_text(*s, "text");
  // The emoji is U+1F600, beyond what one four-digit escape can hold, so it is written as the
  // surrogate pair d83d and de00.
  EXPECT_EQ(stored, "\"\\u4e2d\\u6587 and \\ud83d\\ude00\"");
  EXPECT_EQ(s->get_sql_value("text"), ordered_json("中文 and 😀"));

  s->add_sql_data("same", 1);
  s->add_sql_data("same", "second");
  EXPECT_EQ(s->conn_pool().query("SELECT COUNT(*) FROM settings_table WHERE key='same'").res[0][0],
            DbValue(int64_t{1}));
  EXPECT_EQ(s->get_sql_value("same"), ordered_json("second"));

  // SQLite does not enforce the 500 in VARCHAR(500), so a key of 700 characters is stored whole.
  const std::string long_key(700, 'k');
  ASSERT_EQ(s->add_sql_data(long_key, false).flag, 1);
  EXPECT_EQ(s->get_sql_value(long_key), ordered_json(false));

  EXPECT_EQ(s->get_sql_value("never"), std::nullopt);
  s->add_sql_data("null", nullptr);
  // A stored JSON null reads like a missing key; the returned value does not tell the two apart.
  EXPECT_EQ(s->get_sql_value("null"), std::nullopt);
}

TEST_F(SettingsTableTest, AFailedReadIsAnErrorNotAMissingKey) {
  auto s = open();
  ASSERT_EQ(s->add_sql_data("present", 1).flag, 1);
  ASSERT_EQ(s->add_sql_data("null", nullptr).flag, 1);
  struct Case {
    const char* key;
    std::optional<ordered_json> value;
  };
  const Case cases[] = {{"present", ordered_json(1)}, {"never", std::nullopt}, {"null", std::nullopt}};
  for (const Case& c : cases) {
    // The marker shows that a read without failure leaves the error text alone, even when it finds
    // no value.
    std::string error = "untouched";
    EXPECT_EQ(s->get_sql_value(c.key, &error), c.value) << c.key;
    EXPECT_EQ(error, "untouched") << c.key;
  }
  const QueryResult page = s->conn_pool().query("PRAGMA page_size");
  const QueryResult root = s->conn_pool().query("SELECT rootpage FROM sqlite_master WHERE name = 'settings_table'");
  ASSERT_TRUE(page.flag && root.flag && !page.res.empty() && !root.res.empty());
  const int64_t page_size = *db_int(page.res[0][0]);
  const int64_t root_page = *db_int(root.res[0][0]);
  // The object goes before the file is edited, so the page is read from disk again afterwards and
  // not from a connection's cache.
  s.reset();
  // One byte of the table's page changes on disk.
  {
    std::fstream f(dir.file("img.db"), std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, hence the minus one; the half page then lands in the middle. With
    // a page size of 4096 and root page 2 the offset is 4096 + 2048 = 6144.
    const std::streamoff at = (root_page - 1) * page_size + page_size / 2;
    f.seekg(at);
    char b = 0;
    f.read(&b, 1);
    // XOR with a value other than zero changes the byte whatever it was. SQLCipher authenticates a
    // page as a whole, so one byte is enough to make the page unreadable.
    b = static_cast<char>(b ^ 0x5a);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(at);
    f.write(&b, 1);
  }
  auto damaged = open(pool());
  ASSERT_NE(damaged, nullptr);
  // A stored key's row lies on the damaged page ("never" is answered by the key's
  // index alone, which is whole).
  for (const char* key : {"present", "null"}) {
    std::string error;
    EXPECT_EQ(damaged->get_sql_value(key, &error), std::nullopt) << key;
    EXPECT_FALSE(error.empty()) << key << ": a failed read passed for a missing key";
  }
}

TEST_F(SettingsTableTest, DeleteKey) {
  auto s = open();
  s->add_sql_data("a", 1);
  ExecuteResult r = s->del_key("missing");
  // Deleting a key that is not there counts as success, since the statement ran and simply matched
  // no row.
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(keys(*s).size(), 1u);
  EXPECT_EQ(s->del_key("a").flag, 1);
  EXPECT_EQ(s->get_sql_value("a"), std::nullopt);
}

TEST_F(SettingsTableTest, IntegrityErrorCarriesTheMessageAlone) {
  auto s = open();
  const std::string insert = "INSERT INTO settings_table (key, value) VALUES (?, ?)";
  ASSERT_EQ(s->conn_pool().execute(insert, {std::string("k"), std::string("1")}).flag, 1);
  ExecuteResult r = s->conn_pool().execute(insert, {std::string("k"), std::string("2")});
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(r.error_msg, "UNIQUE constraint failed: settings_table.key");
  // The lock is free again and the row unchanged.
  EXPECT_EQ(s->get_sql_value("k"), ordered_json(1));
  EXPECT_EQ(s->conn_pool().execute("", {}).flag, 1);
}

TEST_F(SettingsTableTest, NonJsonTextReadsAsNothing) {
  auto s = open();
  // Written by SQL directly, because add_sql_data() would turn the text into a valid JSON string.
  s->conn_pool().execute("INSERT INTO settings_table (key, value) VALUES ('bad', '{not json')");
  CaptureStdout();
  EXPECT_EQ(s->get_sql_value("bad"), std::nullopt);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("not JSON"));
}

TEST_F(SettingsTableTest, WrongKeyFailsAtConstruction) {
  { auto s = open(); }
  // A database without a key of its own beside it (as an older version left it),
  // opened with another installation's key (a missing one is never made for an
  // existing database).
  std::filesystem::remove(std::string(dir.file("img.db")) + ".key");
  TempDir other_keys("otherkeys");
  std::ofstream(other_keys.path() / "keys.ini") << "SQL_KEY=another-installation-0123456789\n";
  Settings::set_key_file(other_keys.path() / "keys.ini");
  std::string err;
  // create() is called directly, as open() would record the expected null as a test failure.
  auto s = SQLiteSettings::create(pool(), &err, "settings_table", ini());
  use_test_keys();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err, "file is encrypted or is not a database");
}

TEST_F(SettingsTableTest, FailedWriteIsReported) {
  auto s = open();
  RawConn other(dir.file("img.db"), 100);
  // The third argument keeps the wait for the lock short, at 100 ms. The object is also opened
  // before the exclusive lock is taken, because opening has to read the database.
  auto p = std::make_shared<ConnPool>(dir.file("img.db"), 1, 100);
  auto quick = open(p);
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ExecuteResult r = quick->add_sql_data("k", 1);
  EXPECT_EQ(r.flag, -1);
  EXPECT_EQ(r.error_msg, "database is locked");
  other.exec("COMMIT");
  // The same object writes again once the lock is gone, so the failed attempt left its connection
  // usable.
  EXPECT_EQ(quick->add_sql_data("k", 1).flag, 1);
}

TEST_F(SettingsTableTest, ReadChangeWriteTakesTurnsAcrossConnections) {
  // Two objects on two pools stand for two processes.
  auto a = open(pool(1));
  auto b = open(pool(1));
  auto bump = [](SQLiteSettings& s) {
    for (int i = 0; i < 40; ++i) {
      // The callback gets the current value, which is empty the first time, and true asks for the
      // changed value to be stored. Read and write must form one step: two threads that both read
      // 5 would both store 6 and lose a count.
      ExecuteResult r = s.update_sql_value("counter", [](std::optional<ordered_json>& v) {
        v = ordered_json((v ? v->get<int>() : 0) + 1);
        return true;
      });
      EXPECT_EQ(r.flag, 1) << r.error_msg;
    }
  };
  std::thread t1([&] { bump(*a); });
  std::thread t2([&] { bump(*b); });
  // t1 and t3 share one object while t2 uses the other, so turns are needed within a pool as well
  // as between pools. Three threads of 40 steps give 120.
  std::thread t3([&] { bump(*a); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(a->get_sql_value("counter"), ordered_json(120));

  // Nothing to store leaves the row; nullopt removes it.
  EXPECT_EQ(a->update_sql_value("counter", [](auto&) { return false; }).flag, 1);
  EXPECT_EQ(b->get_sql_value("counter"), ordered_json(120));
  EXPECT_EQ(a->update_sql_value("counter", [](auto& v) { v.reset(); return true; }).flag, 1);
  EXPECT_EQ(b->get_sql_value("counter"), std::nullopt);
}

TEST(VariantJson, Conversions) {
  QVariantMap m;
  m["b"] = true;
  m["i"] = 168;
  m["s"] = QStringLiteral("文");
  m["l"] = QStringList{"x", "y"};
  m["d"] = 0.5;
  const ordered_json j = variant_to_json(m);
  // QVariantMap keeps its keys sorted, so the output runs b, d, i, l, s and not in the order of
  // insertion.
  EXPECT_EQ(json_dumps(j), "{\"b\": true, \"d\": 0.5, \"i\": 168, \"l\": [\"x\", \"y\"], \"s\": \"\\u6587\"}");
  const QVariant back = json_to_variant(j);
  EXPECT_EQ(back.toMap()["i"].metaType().id(), QMetaType::Int);
  EXPECT_EQ(back.toMap()["b"].toBool(), true);
  EXPECT_EQ(back.toMap()["s"].toString(), QStringLiteral("文"));
  // An invalid QVariant becomes JSON null, while a null QString is still a string and becomes an
  // empty one.
  EXPECT_EQ(variant_to_json(QVariant()), ordered_json(nullptr));
  EXPECT_EQ(variant_to_json(QString()), ordered_json(""));
  // A string comes out bare, without JSON quotes; a list comes out as JSON.
  EXPECT_EQ(variant_text(QStringLiteral("plain")), "plain");
  EXPECT_EQ(variant_text(QStringList{"a"}), "[\"a\"]");
}

}  // namespace
