/*
 * Checks two holders of settings that answer from memory and write changes through to the ini
 * file: SettingChangeValue, a plain cache, and SettingSubject, which also calls observers
 * registered per key. In both, a change to a known key is compared with the held value and ends
 * there if equal; otherwise it is held and written, and the subject then walks its observers in
 * order of registration. Values are taken in when the object is made, so a test writes its ini
 * file before the first call of cache() or subject(). The file is read back through a separate
 * QSettings object.
 */
#include <QStringList>
#include <QVariantMap>
#include <stdexcept>

#include "settings/setting_change_value.h"
#include "settings/setting_subject.h"
#include "settings_test_util.h"

using namespace pixorant;
using namespace pixorant::test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// ---- SettingChangeValue ----

class ChangeValueTest : public StoreTest {
 protected:
  // The manager has to exist first, because the factory's object takes its values from it; later
  // calls in a test return the same object.
  SettingChangeValue& cache() {
    manager();  // on this test's file
    return SettingChangeValueFactory::create_setting_change_value();
  }
  // Looks past the cache, so a test can tell a value that is only held from one that was written;
  // an invalid QVariant means the key is not in the file.
  QVariant in_file(const char* key) {
    QSettings s(ini(), QSettings::IniFormat);
    return s.value(key);
  }
};

TEST_F(ChangeValueTest, FirstRunHoldsTheChosenFoldersAndIntegerDefaults) {
  CaptureStdout();
  SettingChangeValue& c = cache();
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("SettingChangeValue {\"thumbnail_folder\": "));
  EXPECT_EQ(c.get_value("thumbnail_folder").toString().toStdString(), (xdg / "Pixorant/thumbnail_folder").string());
  EXPECT_EQ(c.get_value("all_data_folder").toString().toStdString(), (xdg / "Pixorant").string());
  struct Case {
    const char* key;
    int value;
  };
  for (const Case& k : {Case{"SCAN_TIME", 168}, Case{"SCAN", 1}, Case{"USER_EXPERIENCE_PLAN", 1},
                        Case{"set_Window_Flags", 0}, Case{"close_window", 1}, Case{"thumbnail_Switch", 1}}) {
    // The type is checked too: a default is a real integer, while the same setting read from a
    // plain ini line is a text.
    const QVariant v = c.get_value(k.key);
    EXPECT_EQ(v.metaType().id(), QMetaType::Int) << k.key;
    EXPECT_EQ(v.toInt(), k.value) << k.key;
  }
  EXPECT_EQ(c.values().size(), 10u);
  // PERCENT belongs to the search_param map of SettingSubject, so the cache doesn't know it.
  EXPECT_FALSE(c.get_value("PERCENT").isValid());
  EXPECT_EQ(&SettingChangeValueFactory::create_setting_change_value(), &c);
}

// QSettings gives plain ini values back as texts. Callers go through setting_int and
// setting_switch, which turn "24" into 24 and "0" into off.
TEST_F(ChangeValueTest, AfterARestartNumbersAreTexts) {
  write_plain_ini("SCAN_TIME=24\nSCAN=0\n");
  SettingChangeValue& c = cache();
  EXPECT_EQ(c.get_value("SCAN_TIME"), QVariant(QString("24")));
  EXPECT_EQ(setting_int(c.get_value("SCAN_TIME"), 0), 24);
  EXPECT_FALSE(setting_switch(c.get_value("SCAN")));
}

TEST_F(ChangeValueTest, WritesThroughOnlyWhatDiffers) {
  SettingChangeValue& c = cache();
  EXPECT_TRUE(c.set_value("SCAN", 1));  // equal to the held default
  // True from set_value doesn't prove a write: the equal value ended the change and the key is
  // still missing from the file.
  EXPECT_FALSE(in_file("SCAN").isValid());
  EXPECT_TRUE(c.set_value("SCAN", QString("1")));  // another type is another value
  EXPECT_EQ(in_file("SCAN").toString(), "1");
  EXPECT_EQ(c.get_value("SCAN").metaType().id(), QMetaType::QString);
  EXPECT_TRUE(c.set_value("SCAN_TIME", 12));
  EXPECT_EQ(in_file("SCAN_TIME").toInt(), 12);

  // The keys are fixed when the cache is made; an unknown one is neither held nor written.
  EXPECT_FALSE(c.set_value("not_cached", 1));
  EXPECT_FALSE(c.get_value("not_cached").isValid());
  EXPECT_FALSE(in_file("not_cached").isValid());
}

// Writing through the manager goes round the cache, which keeps its old value. A change that
// readers of the cache must see has to go through its own set_value.
TEST_F(ChangeValueTest, LaterChangesOfTheFileAreNotSeen) {
  SettingChangeValue& c = cache();
  const QVariant before = c.get_value("temp_folder");
  manager().set_value("temp_folder", QString("/elsewhere"));
  EXPECT_EQ(c.get_value("temp_folder"), before);
}

// ---- SettingSubject ----

class SubjectTest : public StoreTest {
 protected:
  SettingSubject& subject() {
    manager();
    return SettingSubjectFactory::create_setting_subject();
  }
};

TEST_F(SubjectTest, DefaultsWithoutTheKeys) {
  write_plain_ini("folder_list=a, b\n");
  SettingSubject& s = subject();
  const QVariantMap param = s.get_value("search_param").toMap();
  EXPECT_EQ(param["TOP_K"], QVariant(120));
  EXPECT_EQ(param["PERCENT"], QVariant(35));
  EXPECT_EQ(s.get_value("selected_search_folder"), QVariant(QString("")));
  EXPECT_EQ(s.get_value("main_body_select_value"), QVariant(QString("")));
  EXPECT_EQ(s.get_value("switch_state_no"), QVariant(true));
  EXPECT_EQ(s.get_value("folder_list").toStringList(), QStringList());  // never read from the file
  // TOP_K exists only inside the search_param map and is no key by itself.
  EXPECT_FALSE(s.get_value("TOP_K").isValid());
  EXPECT_EQ(&SettingSubjectFactory::create_setting_subject(), &s);
}

TEST_F(SubjectTest, ValuesFromAnEarlierRun) {
  write_plain_ini("switch_state_no=false\n");
  write_ini_elsewhere({{"search_param", QVariantMap{{"TOP_K", 60}, {"PERCENT", 50}}}});
  SettingSubject& s = subject();
  // A switch from a plain line arrives as the text "false", unlike the bool default, so it is read
  // with setting_switch.
  EXPECT_EQ(s.get_value("switch_state_no"), QVariant(QString("false")));
  EXPECT_FALSE(setting_switch(s.get_value("switch_state_no")));
  // Numbers inside a map keep their type, since QSettings writes a map as a serialised variant and
  // not as plain text.
  EXPECT_EQ(s.get_value("search_param").toMap()["TOP_K"].metaType().id(), QMetaType::Int);
  EXPECT_EQ(s.get_value("search_param").toMap()["TOP_K"].toInt(), 60);
}

TEST_F(SubjectTest, ChangesAreWrittenAndAnnounced) {
  SettingSubject& s = subject();
  Recorder a, b;
  s.register_observer("folder_list", &a);
  s.register_observer("folder_list", &b);
  // A second registration of the same observer counts: one change calls a twice and b once.
  s.register_observer("folder_list", &a);
  const QStringList ranges{"全部文件夹", "/pics"};
  EXPECT_TRUE(s.set_value("folder_list", ranges));
  ASSERT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(a.seen[0].toStringList(), ranges);
  QSettings file(ini(), QSettings::IniFormat);
  EXPECT_EQ(file.value("folder_list").toStringList(), ranges);

  // An equal list (and an equal map) ends the change.
  EXPECT_TRUE(s.set_value("folder_list", QStringList{"全部文件夹", "/pics"}));
  EXPECT_EQ(a.seen.size(), 2u);
  // These are the values already held by default, so the change ends before p is called.
  QVariantMap same{{"TOP_K", kDefaultSearchTopK}, {"PERCENT", kDefaultSearchPercent}};
  Recorder p;
  s.register_observer("search_param", &p);
  EXPECT_TRUE(s.set_value("search_param", same));
  EXPECT_TRUE(p.seen.empty());

  // Takes away one of the two registrations of a, so the next change raises its count from 2 to 3,
  // not 4.
  s.remove_observer("folder_list", &a);
  s.set_value("folder_list", QStringList{"全部文件夹"});
  EXPECT_EQ(a.seen.size(), 3u);  // one registration left
  s.remove_observer("folder_list", &p);  // not registered there
  s.remove_observer("nothing", &p);
  EXPECT_EQ(s.observers("folder_list").size(), 2u);
}

TEST_F(SubjectTest, UnknownKeysAreRefused) {
  SettingSubject& s = subject();
  Recorder r;
  // Registering under an unknown key is accepted, but no change of that key ever gets as far as
  // the observers.
  s.register_observer("not_a_choice", &r);
  EXPECT_FALSE(s.set_value("not_a_choice", 1));
  EXPECT_TRUE(r.seen.empty());
  QSettings file(ini(), QSettings::IniFormat);
  EXPECT_FALSE(file.value("not_a_choice").isValid());
}

TEST_F(SubjectTest, NestedChangeCompletesFirst) {
  SettingSubject& s = subject();
  std::vector<std::string> order;
  Recorder menu, label, folder_watch;
  // The nested change runs inside the outer walk: menu sets the folder, folder_watch is called,
  // and only then does the outer walk go on to label.
  menu.on_update = [&](const QVariant&) {
    order.push_back("menu");
    s.set_value("selected_search_folder", QString(""));
  };
  label.on_update = [&](const QVariant&) { order.push_back("label"); };
  folder_watch.on_update = [&](const QVariant&) { order.push_back("folder"); };
  // Needed so that the nested change is a real one: the default is already empty, and setting it
  // to empty again would end without calling folder_watch. It comes before the registrations, so
  // it adds nothing to order.
  ASSERT_TRUE(s.set_value("selected_search_folder", QString("/old")));
  s.register_observer("folder_list", &menu);
  s.register_observer("folder_list", &label);
  s.register_observer("selected_search_folder", &folder_watch);
  EXPECT_TRUE(s.set_value("folder_list", QStringList{"全部文件夹"}));
  EXPECT_EQ(order, (std::vector<std::string>{"menu", "folder", "label"}));
  EXPECT_EQ(s.get_value("selected_search_folder"), QVariant(QString("")));
}

TEST_F(SubjectTest, FailingObserverStopsTheWalk) {
  SettingSubject& s = subject();
  Recorder first, failing, last;
  failing.on_update = [](const QVariant&) { throw std::runtime_error("widget gone"); };
  s.register_observer("main_body_select_value", &first);
  s.register_observer("main_body_select_value", &failing);
  s.register_observer("main_body_select_value", &last);
  // The exception stays inside set_value and turns into false. The value is held and written
  // before the walk, so false here doesn't mean that nothing changed.
  EXPECT_FALSE(s.set_value("main_body_select_value", QString("鞋靴")));
  EXPECT_EQ(first.seen.size(), 1u);
  EXPECT_TRUE(last.seen.empty());
  EXPECT_EQ(s.get_value("main_body_select_value"), QVariant(QString("鞋靴")));
  QSettings file(ini(), QSettings::IniFormat);
  EXPECT_EQ(file.value("main_body_select_value").toString(), QString("鞋靴"));
}

TEST_F(SubjectTest, DestroyedObserversAreNeverCalled) {
  SettingSubject& s = subject();
  Recorder keeper;
  {
    Recorder gone;
    // Registered under two keys, because destruction has to remove the observer from both lists.
    s.register_observer("switch_state_no", &gone);
    s.register_observer("folder_list", &gone);
  }
  EXPECT_TRUE(s.observers("switch_state_no").empty());
  EXPECT_TRUE(s.observers("folder_list").empty());

  // One observer destroys the next during the walk.
  auto* victim = new Recorder;
  // The victim is next in the walk when it is deleted, so the walk must notice removals as it
  // goes; working from a copy of the list taken at the start would call a destroyed object.
  keeper.on_update = [&](const QVariant&) {
    delete victim;
    victim = nullptr;
  };
  s.register_observer("switch_state_no", &keeper);
  s.register_observer("switch_state_no", victim);
  // The default is true, so false is a change and starts the walk.
  EXPECT_TRUE(s.set_value("switch_state_no", false));
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(keeper.seen.size(), 1u);
  EXPECT_EQ(s.observers("switch_state_no").size(), 1u);
}

TEST_F(SubjectTest, FailedWriteCallsNoObserver) {
  SettingSubject& s = subject();
  Recorder r;
  s.register_observer("selected_search_folder", &r);
  // A folder in place of the ini file makes the write fail. The swap comes after subject() has
  // read its values.
  fs::remove(ini_path());
  fs::create_directory(ini_path());
  EXPECT_FALSE(s.set_value("selected_search_folder", QString("/x")));
  EXPECT_TRUE(r.seen.empty());
  // The new value stays in memory although the write failed and no observer heard of it.
  EXPECT_EQ(s.get_value("selected_search_folder"), QVariant(QString("/x")));
}

}  // namespace
