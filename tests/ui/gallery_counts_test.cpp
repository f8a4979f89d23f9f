// The galleries' figures counted in the background (count processes of the tests'
// own host, a real picture table and settings store), and the rescan reminder and
// notices on a fake clock.

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "jobs/child_roles.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/count_image_worker_thread.h"
#include "ui/behaviours/gallery_counts.h"
#include "ui/behaviours/gallery_notices.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/dialogs/window_notify.h"
#include "ui/forms/main_form.h"
#include "window_test_support.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using uitest::RecordingSink;
using uitest::Workplace;

// Counts the pictures of real folders through worker threads and checks the figures, log lines and
// stored records that result, then drives the rescan reminder on a clock moved by hand. The
// fixtures build on one another: CountTest runs a CountImageWorkerThread directly on a table,
// WindowCountTest puts a window around the same table and counts through its functions, and
// ReminderTest reaches that window's notices. Reports cross from the counting thread as queued
// signals, so a test waits for the thread's end and then delivers posted events before it reads
// them. Settings, rows and files of a gallery must be in place before its count starts.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Counts occurrences rather than lines: a line with the needle twice adds two, and overlapping
// matches count too, since the search resumes one character on. "aa" in "aaa" gives 2.
int lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A workplace with a settings store, a picture table and the count host.
class CountTest : public ::testing::Test {
 protected:
  // The settings are written before the pool, the table or a count can need them. The child
  // program has to be named before the first count thread starts, as the counting is done in
  // processes of that program.
  CountTest() {
    place.write_settings();
    set_child_program(COUNT_TEST_HOST);
    pool = std::make_shared<ConnPool>(place.path("img.db"), 3);
    sql = SQLiteSQLAL::create(pool);
  }
  ~CountTest() override { set_child_program(""); }

  // The folder is made first because canonical() fails on a path that does not exist. The
  // canonical text is returned since rows and settings are matched by folder text, and a temporary
  // directory reached through a link would otherwise have two spellings.
  std::string make_folder(const std::string& name, int pictures = 0) {
    fs::create_directories(place.path(name));
    for (int i = 0; i < pictures; ++i) touch(place.path(name + "/p" + std::to_string(i) + ".jpg"));
    return fs::canonical(place.path(name)).string();
  }
  // One row of `folder`; `failed` gives it an error text, `unindexed` no vector.
  void add_row(const std::string& folder, bool failed = false, bool unindexed = false) {
    PictureRecord r;
    // Ids run on across the folders of one test, so rows of different galleries do not collide.
    r.id = ++last_id;
    r.file_name = "p" + std::to_string(r.id) + ".jpg";
    r.path = folder + "/" + r.file_name;
    r.folder = folder;
    if (failed) r.image_info = "cannot identify image file";
    r.img_feature = "[]";
    ASSERT_TRUE(sql->add_data(r).ok());
    if (unindexed) {
      // The row goes in with a vector text like the others and loses it by plain SQL afterwards,
      // which leaves a stored row whose vector is NULL.
      const auto cleared = sql->conn_pool().execute("UPDATE feature_table SET img_feature = NULL WHERE id = ?", {r.id});
      ASSERT_TRUE(cleared.ok());
    }
  }

  // Runs one thread to its end and gives its reports in order.
  std::vector<std::pair<QString, ordered_json>> run_count(std::shared_ptr<SQLiteSQLAL> access,
                                                          const QStringList& folders) {
    std::vector<std::pair<QString, ordered_json>> reports;
    CountImageWorkerThread thread(std::move(access), folders);
    // Lives in the test's thread and serves as the connection's context, so the lambda runs here
    // from the event queue and not on the counting thread. The reports vector therefore needs no
    // lock.
    QObject receiver;
    QObject::connect(&thread, &CountImageWorkerThread::finished_signal, &receiver,
                     [&](const QString& f, const ordered_json& figures) { reports.emplace_back(f, figures); });
    thread.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isFinished(); }, 20000));
    // The thread can be finished while its last reports still wait in the queue. Without this step
    // they would be lost when receiver goes out of scope.
    QCoreApplication::sendPostedEvents();
    return reports;
  }

  // Declared first so that it is built before the members that use its paths and destroyed after
  // the table and the pool have let go of img.db.
  Workplace place;
  Logger logger;  // writes the workplace's log file
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<SQLiteSQLAL> sql;
  int64_t last_id = 0;
};

TEST_F(CountTest, EachFolderIsReportedAsListedWithItsFiveFigures) {
  const std::string g = make_folder("g", 3), other = make_folder("other", 1);
  add_row(g);
  add_row(g, /*failed=*/true);
  add_row(g, false, /*unindexed=*/true);
  add_row(other);
  const QString g_text = QString::fromStdString(g), missing = QString::fromStdString(place.path("missing"));
  const QString g_again = QString::fromStdString(place.path("g/../g"));  // another spelling
  const auto reports = run_count(sql, {g_text, missing, g_again});
  ASSERT_EQ(reports.size(), 3u);
  // Three files and three rows leave 3 - 3 = 0 pending. The plain row adds to inventory_image
  // alone: in the start-up test below, one such row gives indexed_image 0 and exception_image 0.
  // The two ones here thus come from the failed row and the row with the NULL vector.
  const ordered_json g_figures{{"image_total", 3},   {"inventory_image", 3}, {"pending_image", 0},
                               {"indexed_image", 1}, {"exception_image", 1}};
  EXPECT_EQ(reports[0].first, g_text);
  EXPECT_EQ(reports[0].second.dump(), g_figures.dump());  // these keys, in this order
  EXPECT_EQ(reports[1].first, missing);
  EXPECT_EQ(reports[1].second.dump(),
            (ordered_json{{"image_total", 0},
                          {"inventory_image", 0},
                          {"pending_image", 0},
                          {"indexed_image", 0},
                          {"exception_image", 0}})
                .dump());
  EXPECT_EQ(reports[2].first, g_again);  // the text as listed, the figures of the folder
  EXPECT_EQ(reports[2].second, g_figures);
  EXPECT_TRUE(run_count(sql, {}).empty());
}

TEST_F(CountTest, AProcessThatEndsWithoutItsNumberLeavesOnlyItsFolderUnreported) {
  const std::string quiet = make_folder("a/exits-without-number", 2), killed = make_folder("b/dies", 2);
  const std::string next = make_folder("next", 2);
  // The two folders whose process fails come first, so the single report for the third also shows
  // that the thread goes on to the next folder after a failure.
  const auto reports = run_count(sql, {QString::fromStdString(quiet), QString::fromStdString(killed),
                                       QString::fromStdString(next)});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first.toStdString(), next);
  EXPECT_EQ(reports[0].second["image_total"], 2);
  const std::string log = place.log_text();
  EXPECT_EQ(lines_with(log, "ended without its number"), 2) << log;
  EXPECT_EQ(lines_with(log, quiet + " ended without its number"), 1);
}

TEST_F(CountTest, WithoutAPictureTableOneErrorLineAndNoReport) {
  const std::string g = make_folder("g", 2), h = make_folder("h", 1);
  // Two folders are listed, yet one error line is expected below: a missing table is reported once
  // for the run, not once per folder.
  EXPECT_TRUE(run_count(nullptr, {QString::fromStdString(g), QString::fromStdString(h)}).empty());
  const std::string log = place.log_text();
  EXPECT_EQ(lines_with(log, "ERROR"), 1) << log;
  EXPECT_EQ(lines_with(log, "There is no picture database"), 1) << log;
}

// ---- the window's counts ----

class WindowCountTest : public CountTest {
 protected:
  // The window shares the fixture's table and settings store, so a test can prepare rows and
  // records directly and see the window's counts work on them. install_gallery_page comes before
  // the tests' calls through window.functions.
  WindowCountTest() : window(services()) {
    form.setupUi(&window);
    window.ui = &form;
    window.setting = &SettingsManager::instance();
    window.sql = sql;
    install_gallery_page(window.functions);
  }
  static WindowServices services() {
    WindowServices s;
    s.messages = std::make_shared<RecordingSink>();
    s.delay_factor = 0.01;
    return s;
  }
  // The record is saved before the figures because they belong to an existing record; the end of
  // the start-up test shows that a folder without one gets nothing stored. The null default means
  // a gallery that has no figures yet.
  void store_gallery(const std::string& folder, const ordered_json& figures = nullptr) {
    ordered_json rec{{"folder", folder}, {"scan_or_in", "in"}, {"old_folder_time", ""}, {"image_storage_complete", 0}};
    ASSERT_TRUE(SettingsManager::instance().save_category_dict(rec));
    if (!figures.is_null()) {
      ASSERT_TRUE(SettingsManager::instance().save_category_dict_gallery_info(folder, figures));
    }
  }
  // Waiting runs the event loop, so reports are handled as they come. The extra delivery catches
  // what was posted just before the last thread ended. False means that counts were still running
  // after 20 seconds.
  bool counts_end() {
    const bool ended = QTest::qWaitFor([&] { return GalleryCounts::of(window).running() == 0; }, 20000);
    QCoreApplication::sendPostedEvents();
    return ended;
  }

  WindowContext window;
  Ui_MainWindow form;
};

TEST_F(WindowCountTest, TheStartUpCountTakesGalleriesWithoutAnInventoryAndStoresTheirReports) {
  const std::string zero = make_folder("zero", 2), empty = make_folder("empty", 1), none = make_folder("none", 4);
  const std::string counted = make_folder("counted", 3);
  // Three ways to lack an inventory follow: the number 0, an empty text and no figures at all. The
  // fourth gallery has 7, which keeps it out of the start-up count.
  store_gallery(zero, {{"image_total", 9}, {"inventory_image", 0}});
  store_gallery(empty, {{"inventory_image", ""}, {"pending_image", 5}});
  store_gallery(none);
  store_gallery(counted, {{"image_total", 3}, {"inventory_image", 7}});
  add_row(zero);
  // Loads the stored figures into the window. It has to come before main_body is set, as that edit
  // is made on the loaded entry, and before counted_before is taken.
  window.functions.init_gallery_info(window);
  // A key that the count does not produce. It must survive, which shows that a report is merged
  // into the entry and does not replace it.
  window.gallery_info[zero]["main_body"] = "1";
  const ordered_json counted_before = window.gallery_info[counted];

  window.functions.multi_thread_init_gallery_info(window);
  ASSERT_TRUE(counts_end());
  // Stored and still to read add up to all pictures.
  const ordered_json zero_figures{{"image_total", 2},   {"inventory_image", 1}, {"pending_image", 1},
                                  {"indexed_image", 0}, {"exception_image", 0}, {"main_body", "1"}};
  // Two files and one row give 2 - 1 = 1 pending, and the stored total of 9 gives way to 2. The
  // next check expects the same object in the settings store, so window and store stay in step.
  EXPECT_EQ(window.gallery_info[zero], zero_figures);
  EXPECT_EQ(SettingsManager::instance().get_category_dict(zero)["gallery_info"], zero_figures);
  EXPECT_EQ(window.gallery_info[empty]["image_total"], 1);
  EXPECT_EQ(window.gallery_info[empty]["pending_image"], 1);  // the count's, not the stored 5
  EXPECT_EQ(window.gallery_info[none]["image_total"], 4);
  // Reading a missing key here would give null, which is not equal to an empty text, so this shows
  // that the key was really written.
  EXPECT_EQ(window.gallery_info[none]["main_body"], "");
  // The stored inventory of 7 does not fit the folder, which has no rows. A second count would
  // therefore have changed the entry.
  EXPECT_EQ(window.gallery_info[counted], counted_before);  // not counted again

  // A gallery deleted while it was counted comes back neither in the store nor here.
  const std::string deleted = make_folder("deleted", 2);
  // The folder exists but has no settings record, the state a finished deletion leaves behind.
  window.functions.count_folder_images(window, {QString::fromStdString(deleted)});
  ASSERT_TRUE(counts_end());
  EXPECT_FALSE(window.gallery_info.contains(deleted));
  EXPECT_TRUE(SettingsManager::instance().get_category_dict(deleted).empty());
}

TEST_F(WindowCountTest, TheDataRootIsLeftOutOfTheCount) {
  // A gallery that holds the data root (the workplace itself, as a home folder would).
  const std::string home = fs::canonical(place.path("")).string();
  touch(place.path("data/thumbnail_folder/t.jpg"));
  touch(place.path("own.jpg"));
  store_gallery(home);
  window.functions.count_folder_images(window, {QString::fromStdString(home)});
  ASSERT_TRUE(counts_end());
  // Two .jpg files lie below the gallery. own.jpg is counted and t.jpg under data/ is not, hence
  // 1.
  EXPECT_EQ(window.gallery_info[home]["image_total"], 1);
}

TEST_F(WindowCountTest, OverlappingCountsEndAtCloseWhileAProcessIsSlow) {
  const std::string g1 = make_folder("g1", 1), g2 = make_folder("g2", 2);
  const std::string slow1 = make_folder("slow1", 1), slow2 = make_folder("slow2", 1);
  for (const auto& f : {g1, g2, slow1, slow2}) store_gallery(f);
  // Each call lists a quick folder before a slow one. Once g1 and g2 have reported, both runs are
  // left with their slow folders, which is the state the close has to deal with.
  window.functions.count_folder_images(window, {QString::fromStdString(g1), QString::fromStdString(slow1)});
  window.functions.count_folder_images(window, {QString::fromStdString(g2), QString::fromStdString(slow2)});
  EXPECT_EQ(GalleryCounts::of(window).running(), 2);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window.gallery_info.contains(g1) && window.gallery_info.contains(g2); }, 20000));

  QElapsedTimer close;
  close.start();
  window.functions.stop_threads(window);
  // Far below the slow processes' minute: they were ended, not waited out.
  EXPECT_LT(close.elapsed(), 15000);
  EXPECT_EQ(GalleryCounts::of(window).running(), 0);
  // Gives late reports time to arrive, so that the two checks for missing entries mean something.
  QTest::qWait(50);
  EXPECT_FALSE(window.gallery_info.contains(slow1));
  EXPECT_FALSE(window.gallery_info.contains(slow2));
  // A process ended by the close is not logged as one that failed by itself.
  EXPECT_EQ(lines_with(place.log_text(), "ended without its number"), 0);
}

TEST_F(WindowCountTest, AWindowGoneWithACountRunningWaitsForIt) {
  const std::string slow = make_folder("slow", 1);
  // Held by pointer so that it can be destroyed in the middle of the test while its count still
  // runs.
  auto other = std::make_unique<WindowContext>(services());
  other->setting = window.setting;
  other->sql = sql;
  install_gallery_page(other->functions);
  other->functions.count_folder_images(*other, {QString::fromStdString(slow)});
  QTest::qWait(200);  // the process is under way
  other.reset();      // no thread may be destroyed running
  // Getting here is the check: Qt aborts the program when a QThread is destroyed while it runs.
  SUCCEED();
}

// ---- the reminder and notices ----

// Time in whole seconds on a clock of the test's own, and the timers started on it.
class FakeClock {
 public:
  // Without a value target_ stays empty, and the clock then answers that no scan time is stored.
  explicit FakeClock(std::optional<double> next_scan_in) {
    if (next_scan_in) target_ = now_ + *next_scan_in;
  }
  // Both functions hold a pointer to this object, so it must outlive their use. The remaining time
  // is worked out from now_ at each call and shrinks as fire() moves the clock.
  ReminderClock clock() {
    return {[this]() -> std::optional<double> {
              if (!target_) return std::nullopt;
              return *target_ - now_;
            },
            [this](int ms, std::function<void()> fn) { pending_.push_back({ms, std::move(fn)}); }};
  }
  // Lets the first pending timer come due; its delay.
  int fire() {
    // The timer is moved out and erased before it runs, because its function may add another one
    // to pending_. Must not be called while idle() is true.
    auto [ms, fn] = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // Time moves before the callback, so the callback sees the moment at which it was due.
    now_ += ms / 1000.0;
    fn();
    return ms;
  }
  bool idle() const { return pending_.empty(); }
  double now() const { return now_; }

 private:
  // Whole seconds of this size are exact in a double, which lets the tests compare times for
  // equality.
  double now_ = 1'000'000;
  std::optional<double> target_;
  std::vector<std::pair<int, std::function<void()>>> pending_;
};

class ReminderTest : public WindowCountTest {
 protected:
  GalleryNotices& notices() { return GalleryNotices::of(window); }
  // Compares title, text and timeout as well as visibility, since other notices use the same toast
  // and must not pass for the reminder.
  bool reminder_shown() {
    WindowNotify* t = notices().window_notify;
    return t && t->isVisible() && t->title() == kRescanReminderTitle && t->content() == kRescanReminderText &&
           t->timeout() == kRescanReminderTimeoutMs;
  }
};

TEST_F(ReminderTest, TheReminderComesWhenTheStoredTimeIsDue) {
  constexpr double kDay = 24 * 3600;
  // A time that is due or past still waits 1000 ms. Long waits are cut into steps: 30 steps must
  // add up to 30 days in the on-time check, so a step is one day, or 86,400,000 ms. In one piece,
  // 30 days would be 2,592,000,000 ms, more than a 32-bit int holds.
  struct Case {
    double next_scan_in;  // seconds
    std::vector<int> delays;
  } cases[] = {
      {-3600, {1000}},
      {0, {1000}},
      {90, {90000}},
      {30 * kDay, std::vector<int>(30, kLongestReminderStepMs)},
      {40 * kDay + 5, [] {
         std::vector<int> d(40, kLongestReminderStepMs);
         d.push_back(5000);
         return d;
       }()},
  };
  for (const auto& c : cases) {
    FakeClock fake(c.next_scan_in);
    notices().clock = fake.clock();
    const double start = fake.now();
    scan_gallery_tip(window);
    ASSERT_TRUE(notices().window_notify);
    std::vector<int> delays;
    // Fires timers until none is left. A step that ends before the stored time must set the next
    // timer and show nothing.
    while (!fake.idle()) {
      EXPECT_FALSE(reminder_shown()) << c.next_scan_in;  // never early
      delays.push_back(fake.fire());
    }
    EXPECT_EQ(delays, c.delays) << c.next_scan_in;
    EXPECT_TRUE(reminder_shown()) << c.next_scan_in;
    // Overdue and zero cases are left out because their reminder comes after the shortest delay of
    // one second, not at the stored time.
    if (c.next_scan_in > 0) {
      EXPECT_EQ(fake.now() - start, c.next_scan_in);  // on time
    }
    notices().window_notify->hide();
  }
}

TEST_F(ReminderTest, NoStoredTimeSchedulesNothingAndSaysSo) {
  FakeClock fake(std::nullopt);
  notices().clock = fake.clock();
  scan_gallery_tip(window);
  EXPECT_TRUE(fake.idle());
  // The toast is made even when nothing is scheduled, but it stays hidden.
  ASSERT_TRUE(notices().window_notify);
  EXPECT_FALSE(notices().window_notify->isVisible());
  EXPECT_EQ(lines_with(place.log_text(), "No rescan time is stored"), 1);
}

TEST_F(ReminderTest, ALongWaitFollowsTheStoredTimeWhenItIsRemoved) {
  FakeClock fake(std::nullopt);
  std::optional<double> target = 3 * 24 * 3600;
  notices().clock = fake.clock();
  // Replaces the fake's answer with a variable the test can clear, while the timers still go to
  // the fake.
  notices().clock.seconds_to_next_scan = [&] { return target; };
  scan_gallery_tip(window);
  target.reset();
  // The first step covers one of the three days. When it fires, the stored time is asked for
  // again; none is found, so no further timer is set and no reminder appears.
  fake.fire();
  EXPECT_TRUE(fake.idle());
  EXPECT_FALSE(reminder_shown());
}

TEST_F(ReminderTest, NoticesShareTheOneToastWhichIsMadeWhenMissing) {
  open_notify(window, "标题", "内容", 3000);
  // A QPointer turns null when its object is deleted, which is how the test later sees that the
  // toast was replaced.
  QPointer<WindowNotify> first = notices().window_notify;
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->title(), "标题");
  EXPECT_EQ(first->timeout(), 3000);
  open_notify(window, "第二", "内容2", 4000);
  EXPECT_EQ(notices().window_notify, first);
  EXPECT_EQ(first->content(), "内容2");

  // Two reminders both fall on the toast made by the later call.
  FakeClock fake(-1);
  notices().clock = fake.clock();
  scan_gallery_tip(window);
  scan_gallery_tip(window);
  // deleteLater() takes effect through a posted event, so the old toast is gone only after that
  // event has been sent.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);  // replaced
  fake.fire();
  EXPECT_TRUE(reminder_shown());
  fake.fire();
  EXPECT_TRUE(reminder_shown());
}

}  // namespace
}  // namespace pixorant
