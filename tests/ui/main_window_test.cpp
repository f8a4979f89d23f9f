/*
 * Drives the main window through construction, its deferred start, database failures, tray clicks
 * and destruction, checking the order and the effects of its steps. The fixture wraps a table of
 * application functions so that calls land in a shared log, and passes it to the window with a
 * message sink that records boxes. A test writes its settings and swaps single functions before
 * the window exists, then runs the event loop until a condition holds. Waiting for the window to
 * be enabled and then for check_version in the log marks the end of the start sequence.
 */
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QSplashScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "db/sqlite_sqlal.h"
#include "search/search.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_images.h"
#include "ui/forms/dark_theme.h"
#include "ui/forms/main_form.h"
#include "ui/window_test_support.h"

using namespace pixorant;
using namespace pixorant::uitest;

namespace {

// Sees the first-run call that the galleries page will answer.
class RecordedWindow : public MainWindow {
 public:
  // The log is shared with the wrapped functions, so title_picture_show takes its place in the
  // same sequence as their entries.
  RecordedWindow(QSplashScreen* splash, WindowServices services, std::shared_ptr<CallLog> log)
      : MainWindow(splash, std::move(services)), log_(std::move(log)) {}
  // Records the call without going on to the base class. The override is reached because the call
  // comes after construction; during the MainWindow constructor a virtual call would not arrive
  // here, and log_ would not exist yet.
  void title_picture_show() override { log_->add(QStringLiteral("title_picture_show")); }

 private:
  std::shared_ptr<CallLog> log_;
};

// 100 ms -> 5 ms, 1000 ms -> 50 ms, 1500 ms -> 75 ms.
constexpr double kFactor = 0.05;

class MainWindowTest : public ::testing::Test {
 protected:
  // Repeated calls give separate WindowServices that share one log and one sink, so two windows
  // made in the same test write to the same records.
  WindowServices services(AppFunctions base = AppFunctions::defaults()) {
    WindowServices s;
    s.functions = recording(log, std::move(base));
    s.messages = sink;
    s.delay_factor = kFactor;
    return s;
  }
  std::unique_ptr<RecordedWindow> make(AppFunctions base = AppFunctions::defaults(), QSplashScreen* splash = nullptr) {
    return std::make_unique<RecordedWindow>(splash, services(std::move(base)), log);
  }
  // Runs the event loop while it waits, which is what lets the deferred start steps proceed. The
  // limit is in real milliseconds, not scaled by kFactor; on timeout the result is false.
  static bool wait_enabled(QWidget& w, int ms = 10000) {
    return QTest::qWaitFor([&] { return w.isEnabled(); }, ms);
  }

  // Declared first, so it is destroyed after the log and the sink. Windows are locals of the test
  // body and are gone before any of the three.
  Workplace place;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace

TEST_F(MainWindowTest, StateRightAfterConstruction) {
  place.write_settings();
  WindowServices s = services();
  s.delay_factor = 1.0;  // nothing deferred may run before the test looks
  MainWindow w(nullptr, std::move(s));
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isEnabled());
  EXPECT_FALSE(w.start_failed());
  EXPECT_EQ(w.windowTitle(), "Pixorant");
  EXPECT_EQ(w.ui->titleRightInfo->text(), "Pixorant");
  EXPECT_EQ(w.ui->creditsLabel->text(), "");
  EXPECT_EQ(w.ui->styleSheet->styleSheet(), QString::fromUtf8(DARK_CSS));
  EXPECT_TRUE(w.acceptDrops());

  struct Unset {
    const char* name;
    bool unset;
  };
  // Members that belong to the deferred start must still be empty here; the name in each row tells
  // which one failed.
  const Unset unset[] = {
      {"sql", !w.sql},
      {"search", !w.search},
      {"tray_icon", w.tray_icon == nullptr},
      {"image_show_right", w.image_show_right == nullptr},
      {"image_show_left", w.image_show_left == nullptr},
      {"add_folder_category_threads", w.add_folder_category_threads == nullptr},
      {"index_process", w.index_process == nullptr},
  };
  for (const Unset& u : unset) EXPECT_TRUE(u.unset) << u.name;
  EXPECT_NE(w.setting, nullptr);
  EXPECT_NE(w.setting_subject, nullptr);
  EXPECT_NE(w.setting_change_value, nullptr);
  EXPECT_NE(w.logger, nullptr);
  EXPECT_EQ(w.btn_search_show, 1);
  EXPECT_EQ(w.btn_search_page, 1);
  EXPECT_TRUE(w.tree_init);
  EXPECT_TRUE(w.all_files.isEmpty());
  EXPECT_TRUE(w.gallery_info.empty());
  EXPECT_EQ(w.ui->stackedWidget->currentWidget(), w.ui->search);
  // These five steps run inside the constructor. The rest of the sequence, from
  // init_add_category_process on, needs the event loop, which this test does not run.
  EXPECT_EQ(log->calls(), (QStringList{"setThemeHack", "init_Settings", "init_bottom_progress_frame",
                                       "init_button_main_body", "init_combobox_search"}));
  EXPECT_TRUE(sink->boxes.empty());
}

// Whether the file exists decides a first run, not what it holds: an empty Setting.ini already
// counts as a later run.
TEST_F(MainWindowTest, FirstRunIsAMissingSettingsFile) {
  struct Case {
    const char* name;
    bool write_file;
    bool first;
  };
  for (const Case c : {Case{"no Setting.ini", false, true}, Case{"empty Setting.ini", true, false}}) {
    Workplace own;  // a fresh folder for each case
    // Opening the stream creates the file; nothing is written, and the temporary closes it at the
    // end of the statement.
    if (c.write_file) std::ofstream(own.path("Setting.ini")).flush();
    MainWindow w(nullptr, services());
    EXPECT_EQ(w.init_first, c.first) << c.name;
    EXPECT_FALSE(w.start_failed()) << c.name;
  }
}

TEST_F(MainWindowTest, MainBodyChoiceShowsOnTheStartPageButton) {
  place.write_settings();
  // Append mode keeps what write_settings has just put in the file.
  std::ofstream(place.path("Setting.ini"), std::ios::app) << "main_body_select_value=鞋靴\n";
  MainWindow w(nullptr, services());
  EXPECT_EQ(w.ui->main_body_button_main->text(), "主体：鞋靴");
}

TEST_F(MainWindowTest, DeferredStartInOrderWithADatabase) {
  // A first run: no settings file, so the store makes the data folders in the
  // test's data home.
  std::atomic<bool> release{false};
  // Written on the task's thread and read on the GUI thread, hence atomic.
  std::atomic<bool> task_done{false};
  QElapsedTimer clock;
  clock.start();
  std::atomic<qint64> task_end_ms{0};
  qint64 check_ms = 0;
  bool enabled_at_check = false;
  struct Seen {
    bool sql_ok = false;
    bool tips_visible = false;
    QSize tips_size;
    bool task_running = false;
    bool start_splash_closed = false;
    bool disabled_at_views = false;
  } seen;
  QSplashScreen start(QPixmap(QStringLiteral(":/images/images/images/logo.png")));
  start.show();

  AppFunctions base = AppFunctions::defaults();
  base.init_load_index = [&](WindowContext&) {
    while (!release) QThread::msleep(1);
    // Stored before task_done, so whoever sees task_done true also sees the final time.
    task_end_ms = clock.elapsed();
    task_done = true;
    return std::shared_ptr<Search>();
  };
  // The callbacks get a WindowContext, but splash() is reached through the window itself. The
  // pointer is filled in right after construction, before the event loop runs the steps that use
  // it.
  RecordedWindow* window = nullptr;
  // Takes a snapshot in mid-start for checking later. The load task is still held at this point,
  // because its release comes with the following step, multi_thread_init_gallery_info.
  base.init_image_show = [&](WindowContext& w) {
    seen.sql_ok = w.sql && w.sql->ok();
    seen.tips_visible = window->splash() && window->splash()->isVisible();
    seen.tips_size = window->splash() ? window->splash()->pixmap().size() : QSize();
    seen.task_running = !task_done;
    seen.start_splash_closed = !start.isVisible();
    seen.disabled_at_views = !w.isEnabled();
  };
  base.multi_thread_init_gallery_info = [&](WindowContext&) { release = true; };
  base.check_version = [&](WindowContext& w, bool start_flag) {
    check_ms = clock.elapsed();
    enabled_at_check = w.isEnabled();
    // The wrapper has already logged "check_version" when this runs, so the flag's entry follows
    // it in the expected list.
    log->add(start_flag ? "start_flag true" : "start_flag false");
  };
  // The functions hold references to the locals above. The window is declared after them and so is
  // destroyed first, while they are still valid.
  auto w = std::make_unique<RecordedWindow>(&start, services(base), log);
  window = w.get();
  ASSERT_TRUE(w->init_first);

  ASSERT_TRUE(QTest::qWaitFor([&] { return task_done.load(); }, 10000));
  // The task's end alone does not open the window; the scaled one-second wait still lies between.
  EXPECT_FALSE(w->isEnabled());
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->has("start_flag true"); }, 5000));
  // show_complete waits one (scaled) second before it enables the window, and the
  // version check follows the enabling.
  EXPECT_TRUE(enabled_at_check);
  // 1000 * 0.05 gives 50 ms, less 2 ms of slack for timer and clock rounding: the check must come
  // at least 48 ms after the task's end.
  EXPECT_GE(check_ms - task_end_ms, static_cast<qint64>(1000 * kFactor) - 2);

  // The task's start races the 1500 ms steps; the rest keep their order.
  QStringList calls = log->calls();
  // Takes the racing entry out of the copy and checks that it occurred exactly once. The next line
  // looks up its position in the untouched log.
  EXPECT_EQ(calls.removeAll("init_load_index"), 1);
  EXPECT_GT(log->calls().indexOf("init_load_index"), log->calls().indexOf("init_gallery_info"));
  EXPECT_EQ(calls,
            (QStringList{"setThemeHack", "init_Settings", "init_bottom_progress_frame", "init_button_main_body",
                         "init_combobox_search", "init_add_category_process", "init_gallery_info",
                         "init_image_show", "multi_thread_init_gallery_info", "title_picture_show",
                         "check_version", "start_flag true"}));
  // The load is the one recorded call allowed to run away from the GUI thread.
  EXPECT_EQ(log->off_gui_thread(), QStringList{"init_load_index"});
  EXPECT_TRUE(seen.sql_ok);
  EXPECT_TRUE(seen.tips_visible);
  EXPECT_EQ(seen.tips_size, QSize(200, 82));
  EXPECT_TRUE(seen.task_running);
  EXPECT_TRUE(seen.start_splash_closed);
  EXPECT_TRUE(seen.disabled_at_views);
  EXPECT_FALSE(w->splash()->isVisible());
  EXPECT_TRUE(std::filesystem::exists(w->setting->get_value("data_index_folder").toString().toStdString() +
                                      "/img.db"));
  EXPECT_TRUE(sink->boxes.empty());
}

// The task's return value becomes w.search: unset while the task runs, set by the time
// check_version is called.
TEST_F(MainWindowTest, EngineOfTheTaskIsSetBeforeTheWindowOpens) {
  place.write_settings();
  std::shared_ptr<Search> made;
  std::atomic<bool> unset_in_task{false};
  bool set_at_check = false;
  AppFunctions base = AppFunctions::defaults();
  base.init_load_index = [&](WindowContext& w) {
    unset_in_task = !w.search;
    std::shared_ptr<SQLiteSQLAL> db = w.sql;
    // The engine is built on a reference to the database, so the deleter holds a copy of the
    // shared pointer. The database then outlives the engine even though `made` is released after
    // the window.
    made = std::shared_ptr<Search>(new Search(*db, nullptr), [db](Search* s) { delete s; });
    return made;
  };
  base.check_version = [&](WindowContext& w, bool) { set_at_check = w.search != nullptr; };
  auto w = make(base);
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->has("check_version"); }, 5000));
  EXPECT_TRUE(unset_in_task);
  EXPECT_TRUE(set_at_check);
  EXPECT_EQ(w->search, made);
  EXPECT_FALSE(log->has("title_picture_show"));  // not a first run
}

// An exception that left the task's thread uncaught would end the process. Here it costs the
// search engine alone: the window is enabled, the splash goes and the version check runs.
TEST_F(MainWindowTest, FailingTaskStillOpensTheWindow) {
  place.write_settings();
  AppFunctions base = AppFunctions::defaults();
  // The return type is spelled out because a body that just throws would be deduced as void, which
  // does not fit a function that returns a Search pointer.
  base.init_load_index = [](WindowContext&) -> std::shared_ptr<Search> { throw std::runtime_error("no model file"); };
  auto w = make(base);
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->has("check_version"); }, 5000));
  EXPECT_EQ(w->search, nullptr);
  EXPECT_FALSE(w->splash()->isVisible());
}

TEST_F(MainWindowTest, FailingStepIsLoggedAndLaterStepsRun) {
  place.write_settings();
  AppFunctions base = AppFunctions::defaults();
  base.init_image_show = [](WindowContext&) { throw std::runtime_error("views broke"); };
  auto w = make(base);
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->has("check_version"); }, 5000));
  EXPECT_TRUE(log->has("multi_thread_init_gallery_info"));
  // The log line joins the step's name and the exception's text, so a failure can be traced to its
  // step.
  EXPECT_NE(place.log_text().find("init_image_show: views broke"), std::string::npos) << place.log_text();
}

// A data folder that cannot be made is not a failed start: one warning appears without blocking,
// sql stays null, and the steps that need the database are skipped while the others run.
TEST_F(MainWindowTest, MissingDataIndexFolderWarnsAndStillOpens) {
  place.write_settings(place.impossible_folder("data_index_folder"));
  QSplashScreen start(QPixmap(QStringLiteral(":/images/images/images/logo.png")));
  start.show();
  auto w = make(AppFunctions::defaults(), &start);
  ASSERT_FALSE(w->start_failed());
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->has("check_version"); }, 5000));
  EXPECT_FALSE(start.isVisible());
  EXPECT_EQ(w->sql, nullptr);
  ASSERT_EQ(sink->boxes.size(), 1u);
  EXPECT_EQ(sink->boxes[0].kind, MessageSink::Kind::Warning);
  EXPECT_EQ(sink->boxes[0].title, "警告");
  EXPECT_EQ(sink->boxes[0].text, "数据文件夹创建失败，请联系客服寻求帮助");
  EXPECT_FALSE(sink->boxes[0].waited);
  for (const char* needs_sql : {"init_gallery_info", "init_load_index", "init_image_show",
                                "multi_thread_init_gallery_info"})
    EXPECT_FALSE(log->has(needs_sql)) << needs_sql;
  EXPECT_TRUE(log->has("init_add_category_process"));
}

// Leaves the data index folder with an img.db that the installation's key cannot
// read; gives that database's path.
std::string unreadable_database(Workplace& place, WindowServices services) {
  place.write_settings();
  // The store made img.db with this test's key; another key cannot read it.
  std::string folder;
  {
    // The inner scope destroys this window before the key copy is removed and the settings are
    // reset. No event loop runs here, so its deferred steps do not start.
    MainWindow first(nullptr, std::move(services));
    folder = first.setting->get_value("data_index_folder").toString().toStdString();
  }
  // The database keeps a copy of its key beside it; without that copy, the
  // installation's (other) key is all there is.
  EXPECT_TRUE(std::filesystem::remove(folder + "/img.db.key"));
  SettingsManager::reset_for_testing();
  // The key file is set through a static function, so it stays in force after this returns; the
  // tests that call this set keys.ini again at their end.
  Settings::set_key_file(place.path("other_keys.ini"));
  return folder + "/img.db";
}

TEST_F(MainWindowTest, DatabaseThatDoesNotOpenLeavesSqlUnset) {
  unreadable_database(place, services());
  auto w = make();
  ASSERT_TRUE(wait_enabled(*w));
  EXPECT_EQ(w->sql, nullptr);
  // With sql unset the load task is not started, yet the window is still enabled.
  EXPECT_FALSE(log->has("init_load_index"));
  EXPECT_NE(place.log_text().find("did not open"), std::string::npos);
  Settings::set_key_file(place.path("keys.ini"));
}

TEST_F(MainWindowTest, DatabaseThatDoesNotOpenIsShownOnceUpAndAnswersSearchesAndNewGalleries) {
  const std::string db = unreadable_database(place, services());
  AppFunctions base = AppFunctions::defaults();
  install_search_functions(base);
  AppFunctions gallery = AppFunctions::defaults();
  install_gallery_page(gallery);
  // Takes this single entry from a separate table, so the other functions that
  // install_gallery_page sets do not reach the window.
  base.open_main_body_window = gallery.open_main_body_window;
  auto w = make(base);
  ASSERT_TRUE(wait_enabled(*w));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sink->boxes.empty(); }, 5000));
  // Gives a second, unwanted box time to appear before the count is checked.
  QTest::qWait(50);
  ASSERT_EQ(sink->boxes.size(), 1u) << "once, and only once the window takes input";
  // A copy, because the calls below add to boxes and a reference into it might not survive that.
  const ShownBox box = sink->boxes[0];
  EXPECT_EQ(box.kind, MessageSink::Kind::Critical);
  EXPECT_EQ(box.title, "错误");
  const QString head = QStringLiteral("图片数据库打开失败: ") + QString::fromStdString(db) + QStringLiteral(": ");
  EXPECT_TRUE(box.text.startsWith(head)) << box.text.toStdString();
  EXPECT_GT(box.text.size(), head.size()) << "the reason follows the path";

  // Both calls must answer with the same error instead of using the missing database, one box for
  // each: the count goes from 1 to 3.
  w->functions.search_images(*w, {QStringLiteral("/any/picture.png")}, 0);
  w->functions.open_main_body_window(*w);
  ASSERT_EQ(sink->boxes.size(), 3u);
  for (const ShownBox& answer : {sink->boxes[1], sink->boxes[2]}) {
    EXPECT_EQ(answer.kind, MessageSink::Kind::Critical);
    EXPECT_EQ(answer.title, "错误");
    EXPECT_EQ(answer.text, box.text);
  }
  Settings::set_key_file(place.path("keys.ini"));
}

TEST_F(MainWindowTest, SplashesAreNewAndScaledEachTime) {
  place.write_settings();
  WindowServices s = services();
  // Full delays keep the deferred start from putting up or replacing a splash while the loop below
  // compares them.
  s.delay_factor = 1.0;
  MainWindow w(nullptr, std::move(s));
  // A QPointer turns null when its widget is destroyed. In the second pass that shows whether the
  // "tips" splash is gone, which comparing addresses could not, since a new splash may reuse the
  // old address.
  QPointer<QSplashScreen> first;
  for (const char* name : {"tips", "search"}) {
    w.show_splash(QString::fromLatin1(name));
    ASSERT_NE(w.splash(), nullptr) << name;
    EXPECT_NE(w.splash(), first.data()) << name;
    EXPECT_TRUE(w.splash()->isVisible()) << name;
    EXPECT_EQ(w.splash()->pixmap().size(), QSize(200, 82)) << name;
    if (first) ADD_FAILURE() << "the replaced splash is still alive";
    first = w.splash();
  }
}

TEST_F(MainWindowTest, TrayDoubleClickBringsTheWindowBack) {
  place.write_settings();
  auto w = make();
  ASSERT_TRUE(wait_enabled(*w));
  // The icon exists exactly when the desktop offers a tray. The activation handler is called
  // directly below, so the test also works without one.
  EXPECT_EQ(w->tray_icon == nullptr, !QSystemTrayIcon::isSystemTrayAvailable());
  w->showMinimized();
  // A single click must leave the window minimized; the double click restores it.
  w->icon_activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w->isMinimized());
  w->icon_activated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->isVisible());
}

TEST_F(MainWindowTest, StatusTextFromAnotherThreadReachesTheLabel) {
  place.write_settings();
  auto w = make();
  QThread* poster = QThread::create([&] { w->post_status(QStringLiteral("图库A: index broken")); });
  poster->start();
  // Blocks the GUI thread until the poster is done, so post_status must return without waiting for
  // the GUI; otherwise both threads would hang. The text reaches the label once the event loop
  // runs again.
  poster->wait();
  delete poster;
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->ui->creditsLabel->text() == "图库A: index broken"; }, 5000));
}

// The destructor has to block until the load task ends, and the database must stay usable for the
// task until then.
TEST_F(MainWindowTest, WindowGoingDuringTheLoadWaitsForTheTask) {
  place.write_settings();
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> db_alive_at_end{false};
  AppFunctions base = AppFunctions::defaults();
  base.init_load_index = [&](WindowContext& w) {
    started = true;
    while (!release) QThread::msleep(1);
    db_alive_at_end = w.sql && w.sql->ok();
    return std::shared_ptr<Search>();
  };
  auto w = make(base);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 10000));
  // The release has to come from another thread, because the GUI thread is blocked inside reset().
  std::thread releaser([&] {
    QThread::msleep(50);
    release = true;
  });
  w.reset();  // returns only once the task has ended
  // Had reset() returned early, release would most likely still be false, as it is set after 50
  // ms.
  EXPECT_TRUE(release);
  EXPECT_TRUE(db_alive_at_end);
  // Destroying a std::thread that is still joinable ends the program.
  releaser.join();
}

TEST(DialogSink, WaitReturnsOnceTheBoxIsClosed) {
  DialogMessageSink sink;
  sink.wait_until_closed();  // nothing open: returns at once
  sink.show(nullptr, MessageSink::Kind::Warning, QStringLiteral("警告"), QStringLiteral("数据文件夹创建失败"));
  QPointer<QMessageBox> box;
  // show() hands back no pointer to the box, so it is looked up among the visible top-level
  // widgets.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(top); b && b->isVisible()) box = b;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle(), "警告");
  EXPECT_EQ(box->text(), "数据文件夹创建失败");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  // Fires while wait_until_closed is blocking, so that wait must process events. With the box as
  // context, the timer is dropped if the box goes first.
  QTimer::singleShot(50, box.data(), [box] { box->close(); });
  sink.wait_until_closed();
  // The box may be deleted through the event loop after it closes; qWait also processes deferred
  // deletions.
  QTest::qWait(1);
  EXPECT_TRUE(box.isNull());
}
