// The gallery deletion: the worker on a real picture table, settings store, thumbnail
// folder and index files in a temporary root, with failures injected through its
// context; and the progress dialog around it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <QTest>

#include "core/thumbnail.h"
#include "jobs/engine_support.h"
#include "jobs/gallery_scan_lock.h"
#include "jobs/thumbnail_leftovers.h"
#include "search/index_files.h"
#include "ui/dialogs/process_window_del.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

// Deletes one of two galleries through a worker thread and checks that its rows, thumbnails,
// vectors, index file and settings record go while the other gallery keeps its own. TwoGalleries
// lays out both on disk, TestContext hands each step to the real DeletionContext unless told to
// fail it, and Recorder keeps the worker's signals in order of arrival. The order of steps matters
// most: vectors leave 0.index before the rows go, and the settings record goes last, so a run that
// broke off can be repeated. Signals are queued to the test's thread, so they are read after
// posted events have been delivered. The last tests put ProcessWindowDel around the same worker.
const QString kDone = QString::fromUtf8("删除图库完成： ");
const QString kFailed = QString::fromUtf8("删除图库失败: ");
const QString kThumbFailed = QString::fromUtf8("删除缩略图失败: ");

ordered_json new_record(const std::string& folder) {
  return ordered_json{{"cid", "100"},        {"main_body_name", nullptr}, {"sub_class", true},
                      {"main_body", false},   {"color", false},            {"folder", folder},
                      {"scan_or_in", "in"},   {"old_folder_time", ""},     {"image_storage_complete", 0}};
}

// Each vector is made from its id, and ids and data run in parallel. The dimension of 512 has to
// match the one ids_in reads with. A failed ASSERT leaves this helper alone; the calling test goes
// on with the failure recorded.
void write_entries(const std::string& path, const std::vector<int64_t>& ids) {
  auto index = new_index(512);
  std::vector<std::vector<float>> data;
  for (int64_t id : ids) data.push_back(jobs_test::unit_vector(static_cast<unsigned>(id)));
  ASSERT_TRUE(make_index_ip(*index, ids, data));
  ASSERT_TRUE(write_index_file(*index, path));
}

// A missing or unreadable file gives an empty set, so a caller that needs the file to exist has to
// check that separately, as expect_dogs_intact does.
std::set<int64_t> ids_in(const std::string& path) {
  auto r = read_index_file(path, 512);
  if (!r.ok()) return {};
  return {r.index->id_map.begin(), r.index->id_map.end()};
}

// A settings store, picture table, thumbnails and index files of two galleries:
// "cats" (the one deleted, ids from 1) and "dogs" (ids 1001 to 1003).
class TwoGalleries {
 public:
  TwoGalleries(int cat_rows, bool with_all_index) : env("del") {
    env.use_own_keys();
    env.make_store();
    env.open_table();
    // Set before the galleries are added, because get_thumbnail_path is used to write their
    // thumbnails. The lambda keeps its own copy of the folder.
    set_thumbnail_folder_provider([folder = env.thumbnail_folder()] { return folder; });
    cats = env.gallery("cats");
    dogs = env.gallery("dogs");
    // The tests use few rows, so these ids stay below 1000 and those of "dogs" above it. The
    // checks of 0.index tell the galleries apart by that limit.
    for (int i = 1; i <= cat_rows; ++i) cat_ids.push_back(i);
    dog_ids = {1001, 1002, 1003};
    add_gallery(cats, cat_ids);
    add_gallery(dogs, dog_ids);
    if (with_all_index) {
      std::vector<int64_t> all = cat_ids;
      all.insert(all.end(), dog_ids.begin(), dog_ids.end());
      write_entries(all_index(), all);
    }
    // Kept now because expect_cats_gone needs the path after the record, from which the store is
    // asked for it, has been deleted.
    cat_index = store().get_category_index_path(cats);
    dog_index = store().get_category_index_path(dogs);
    // What builds and scans leave beside a gallery: kept index changes and the mark of
    // a scan that was cut off (one that became a folder too).
    std::ofstream(index_changes_path(cat_index)) << "changes";
    for (const std::string& g : {cats, dogs}) std::ofstream(mark(g)) << "";
    // The mark of "cats" becomes a folder with something inside. A plain remove fails on such a
    // folder, so the deletion has to remove it with its contents.
    fs::remove(mark(cats));
    fs::create_directories(fs::path(mark(cats)) / "inside");
  }
  std::string mark(const std::string& gallery) const { return unfinished_scan_mark_path(env.db_path(), gallery); }
  // The provider is set for the whole process, so it is taken back before another test sets up its
  // own root.
  ~TwoGalleries() { set_thumbnail_folder_provider({}); }

  SettingsManager& store() { return SettingsManager::instance(); }
  std::string all_index() const { return env.data_index_folder() + "/0.index"; }
  std::string picture(const std::string& gallery, int64_t id) const {
    return gallery + "/p" + std::to_string(id) + ".jpg";
  }
  bool thumbnail(const std::string& gallery, int64_t id) const {
    return fs::exists(get_thumbnail_path(picture(gallery, id)));
  }
  // A count that fails gives -1, so it cannot pass for a gallery without rows.
  int64_t rows(const std::string& gallery) { return env.sql->count_category_data(gallery).value_or(-1); }

  // Everything of "dogs" is where it was.
  void expect_dogs_intact() {
    EXPECT_EQ(rows(dogs), 3);
    for (int64_t id : dog_ids) EXPECT_TRUE(thumbnail(dogs, id)) << id;
    EXPECT_TRUE(fs::exists(dog_index));
    // Compares the exact ids, so a vector lost from this gallery's file shows up as well as a
    // foreign one added to it.
    EXPECT_EQ(ids_in(dog_index), (std::set<int64_t>(dog_ids.begin(), dog_ids.end())));
    EXPECT_FALSE(store().get_category_dict(dogs).empty());
    EXPECT_TRUE(fs::exists(mark(dogs)));
  }
  // Nothing of "cats" is left.
  void expect_cats_gone() {
    EXPECT_EQ(rows(cats), 0);
    for (int64_t id : cat_ids) EXPECT_FALSE(thumbnail(cats, id)) << id;
    // An empty path would make the checks after this one pass without looking at a file.
    EXPECT_FALSE(cat_index.empty());
    EXPECT_FALSE(fs::exists(cat_index));
    EXPECT_FALSE(fs::exists(index_changes_path(cat_index)));
    EXPECT_FALSE(fs::exists(mark(cats)));
    EXPECT_TRUE(store().get_category_dict(cats).empty());
    // Passes too when there is no 0.index, since ids_in is then empty.
    for (int64_t id : ids_in(all_index())) EXPECT_GT(id, 1000) << "cat id left in 0.index: " << id;
  }

  jobs_test::EngineRoot env;
  std::string cats, dogs, cat_index, dog_index;
  std::vector<int64_t> cat_ids, dog_ids;

 private:
  void add_gallery(const std::string& gallery, const std::vector<int64_t>& ids) {
    ordered_json rec = new_record(gallery);
    // The record comes first, as the index path is asked of the store for this gallery further
    // down.
    ASSERT_TRUE(store().save_category_dict(rec));
    for (int64_t id : ids) {
      PictureRecord r;
      r.id = id;
      r.file_name = "p" + std::to_string(id) + ".jpg";
      r.path = picture(gallery, id);
      r.folder = gallery;
      r.img_feature = "[]";
      ASSERT_TRUE(env.sql->add_data(r).ok());
      // Plain text is enough here, because the tests look at whether a thumbnail exists and not at
      // its picture.
      std::ofstream(get_thumbnail_path(r.path)) << "thumb";
    }
    write_entries(store().get_category_index_path(gallery), ids);
  }
};

// The engine's context with one step made to fail, and the order of the closing calls.
class TestContext : public DeletionContext {
 public:
  using DeletionContext::DeletionContext;

  bool fail_count = false;
  // Pages are numbered from 1, as the counters are raised before they are compared. The default of
  // 0 therefore matches no page.
  int fail_page = 0;       // this page's read fails
  int fail_thumbnails = 0; // this page's thumbnails fail
  bool fail_save = false;
  bool fail_rows = false;
  // Holds the closing steps in the order they were asked for. A step is noted before it can fail,
  // so a failed one is listed too.
  std::vector<std::string> calls;
  int saves = 0;

  std::optional<int64_t> count_category_data(const std::string& c) override {
    if (fail_count) return std::nullopt;
    return DeletionContext::count_category_data(c);
  }
  PageRead next_page(PageSequence& pages, Rows& page, std::string* error) override {
    // The failing page is not read at all. The worker sees a failed read with its error text and
    // must not take it for the end of the pages.
    if (++pages_read_ == fail_page) {
      *error = "disk I/O error";
      return PageRead::Failed;
    }
    return DeletionContext::next_page(pages, page, error);
  }
  bool save_all_index(IndexManager& index, std::string* error) override {
    ++saves;
    calls.push_back("save");
    if (fail_save) {
      *error = "No space left on device";
      return false;
    }
    return DeletionContext::save_all_index(index, error);
  }
  bool del_thumbnail_path(const std::vector<std::string>& paths, std::string* error) override {
    if (++thumbnail_pages_ == fail_thumbnails) {
      *error = "Permission denied";
      return false;
    }
    return DeletionContext::del_thumbnail_path(paths, error);
  }
  ExecuteResult del_data_category(const std::string& c) override {
    calls.push_back("rows");
    // Reports no deleted rows and an error text without touching the table, so the rows are still
    // there for a second deletion.
    if (fail_rows) return {0, "database is locked"};
    return DeletionContext::del_data_category(c);
  }
  bool del_category_index(const std::string& c, std::string* error) override {
    calls.push_back("index file");
    return DeletionContext::del_category_index(c, error);
  }
  bool del_category(const std::string& c, std::string* error) override {
    calls.push_back("record");
    return DeletionContext::del_category(c, error);
  }

 private:
  int pages_read_ = 0;
  int thumbnail_pages_ = 0;
};

// What a worker sent, in order, as received on the GUI thread.
class Recorder : public QObject {
 public:
  // This object lives on the test's thread and is the context of the connections, so the worker's
  // signals are queued to it and arrive in the order they were sent. progress_signal is connected
  // twice: values keeps the bare numbers, events their place among the other signals.
  explicit Recorder(TaskThread& t) {
    connect(&t, &TaskThread::progress_max_value, this, [this](int v) { events << QStringLiteral("max %1").arg(v); });
    connect(&t, &TaskThread::progress_signal, this, [this](int v) { values << v; });
    connect(&t, &TaskThread::del_finished, this, [this](const QString& c) { events << "finished " + c; });
    connect(&t, &TaskThread::set_title, this, [this](const QString& s) { events << "title " + s; });
    connect(&t, &TaskThread::del_failed, this, [this](const QString& s) { events << "failed " + s; });
    connect(&t, &TaskThread::progress_signal, this, [this](int v) { events << QStringLiteral("value %1").arg(v); });
  }
  QStringList events;
  QList<int> values;
};

// wait() blocks without running the event loop, so the signals pile up during the run. The posted
// events are then sent in one go, after which the Recorder is complete.
void run_worker(TaskThread& t) {
  t.start();
  ASSERT_TRUE(t.wait(30000));
  QCoreApplication::sendPostedEvents();
}

struct RunCase {
  int rows;
  bool all_index;
  // Pages plus four closing steps, with two rows to a page in this test. 5 rows make 3 pages and a
  // maximum of 7; 4 rows make 2 pages and 6; no rows leave just the 4.
  int max;
  // The value after the last page belongs to saving 0.index and is left out when nothing is saved.
  // With 4 rows and no 0.index the values are 1, 2, 4, 5, 6; with no rows they start at 2.
  QList<int> values;
};

TEST(DeletionWorker, DeletesEverythingOfTheGalleryAndNothingElse) {
  const RunCase cases[] = {
      {0, true, 4, {2, 3, 4}},
      {4, true, 6, {1, 2, 3, 4, 5, 6}},
      {5, true, 7, {1, 2, 3, 4, 5, 6, 7}},
      {4, false, 6, {1, 2, 4, 5, 6}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, 0.index " << c.all_index);
    TwoGalleries g(c.rows, c.all_index);
    // Taken before the run, so that a rewritten 0.index can be told from one left alone.
    const auto before = file_identity(g.all_index());
    jobs_test::LogLines log(g.env.root);
    auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
    // A trailing '/' shows that what is sent is the path as passed.
    const QString passed = QString::fromStdString(g.cats + "/");
    TaskThread t(passed, 2, ctx);
    Recorder rec(t);
    run_worker(t);

    EXPECT_EQ(rec.events.value(0), QStringLiteral("max %1").arg(c.max));
    EXPECT_EQ(rec.values, c.values);
    ASSERT_GE(rec.events.size(), 3);
    // The bar reaches its maximum before the end is announced, and the closing title comes last.
    EXPECT_EQ(rec.events.mid(rec.events.size() - 3),
              (QStringList{QStringLiteral("value %1").arg(c.max), "finished " + passed, "title " + kDone + passed}));
    EXPECT_EQ(log.count("INFO", (kDone + passed).toStdString()), 1u);
    EXPECT_TRUE(log.lines("ERROR").empty());

    // 0.index is saved when it exists and the gallery had rows to take out of it. The three other
    // closing steps run in every case, rows before index file before record.
    const std::vector<std::string> saved = c.all_index && c.rows > 0 ? std::vector<std::string>{"save"}
                                                                      : std::vector<std::string>{};
    std::vector<std::string> expected = saved;
    expected.insert(expected.end(), {"rows", "index file", "record"});
    EXPECT_EQ(ctx->calls, expected);
    if (c.all_index && c.rows > 0) EXPECT_NE(file_identity(g.all_index()), before);
    // A run without a 0.index must not create one.
    if (!c.all_index) EXPECT_FALSE(fs::exists(g.all_index()));
    else EXPECT_EQ(ids_in(g.all_index()).size(), 3u);
    g.expect_cats_gone();
    g.expect_dogs_intact();
  }
}

struct FailCase {
  const char* name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*arm)(TestContext&);
  const char* cause;  // in the title and the ERROR line
};

TEST(DeletionWorker, AFailureThatEndsTheRunSaysSoKeepsTheRecordAndASecondDeletionFinishes) {
  const FailCase cases[] = {
      {"count", [](TestContext& c) { c.fail_count = true; }, ""},
      {"page 2", [](TestContext& c) { c.fail_page = 2; }, "disk I/O error"},
      {"0.index save", [](TestContext& c) { c.fail_save = true; }, "No space left on device"},
      {"row delete", [](TestContext& c) { c.fail_rows = true; }, "database is locked"},
  };
  for (const FailCase& f : cases) {
    SCOPED_TRACE(f.name);
    // Five rows at two to a page make three pages, so a failure on page 2 strikes after one page
    // has been read and before the last.
    TwoGalleries g(5, true);
    jobs_test::LogLines log(g.env.root);
    auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
    f.arm(*ctx);
    const QString cats = QString::fromStdString(g.cats);
    {
      TaskThread t(cats, 2, ctx);
      Recorder rec(t);
      run_worker(t);
      const QStringList titles = rec.events.filter(QRegularExpression("^title "));
      ASSERT_EQ(titles.size(), 1);
      EXPECT_TRUE(titles[0].startsWith("title " + kFailed)) << titles[0].toStdString();
      EXPECT_TRUE(titles[0].contains(QString::fromUtf8(f.cause))) << titles[0].toStdString();
      EXPECT_EQ(rec.events.filter(QRegularExpression("^failed ")).size(), 1);
      EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 0);
      const auto errors = log.lines("ERROR");
      ASSERT_EQ(errors.size(), 1u);
      // mid(6) cuts off the "title " that the Recorder puts in front, which leaves the text shown
      // to the user. The log must hold the same text.
      EXPECT_EQ(QString::fromStdString(errors[0]), titles[0].mid(6));
      // The record must stay after a failure, so that the gallery is still known and can be
      // deleted again.
      EXPECT_FALSE(g.store().get_category_dict(g.cats).empty());
      EXPECT_TRUE(fs::exists(g.cat_index));
      // Rows are never deleted while pictures of them still hold thumbnails or vectors.
      if (g.rows(g.cats) == 0) {
        for (int64_t id : g.cat_ids) EXPECT_FALSE(g.thumbnail(g.cats, id));
        for (int64_t id : ids_in(g.all_index())) EXPECT_GT(id, 1000);
      }
    }
    // A new context without a fault. The second run has to cope with what the first already
    // removed; after the failed row delete, for example, 0.index was saved without this gallery's
    // vectors.
    auto again = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
    TaskThread t(cats, 2, again);
    Recorder rec(t);
    run_worker(t);
    EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 1);
    g.expect_cats_gone();
    g.expect_dogs_intact();
  }
}

// Another process's scan of the gallery holds its scan lock (held here, as that scan
// would hold it): the deletion waits, saying so, deletes nothing meanwhile, and
// finishes once the scan has ended; or gives up when cancelled, with nothing deleted.
TEST(DeletionWorker, WaitsForAnotherProcessesScanOfTheGalleryOrGivesUpWhenCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "scan ends");
    TwoGalleries g(3, true);
    auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
    // Taken before the worker starts, so the worker finds the gallery locked. The path is built
    // from the database path and the gallery, so the lock of "dogs" is a different file.
    auto scan = std::make_unique<GalleryScanLock>(gallery_scan_lock_path(g.env.db_path(), g.cats));
    ASSERT_TRUE(scan->locked()) << scan->error();
    const QString cats = QString::fromStdString(g.cats);
    TaskThread t(cats, 2, ctx);
    Recorder rec(t);
    t.start();
    const QString waiting = "title " + QString::fromUtf8(kWaitingForScanTitle);
    // qWaitFor runs the event loop, which the queued title needs to reach the Recorder. t.wait()
    // would block it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(waiting); }, 10000)) << rec.events.join(", ").toStdString();
    // Some more time after the title, so that a worker which announced the wait but went on anyway
    // would be caught by the checks below.
    QTest::qWait(300);
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(ctx->calls.empty()) << "the deletion went on while the gallery was scanned";
    EXPECT_EQ(g.rows(g.cats), 3);
    if (cancel) t.cancel();
    else scan.reset();  // the scan has ended
    ASSERT_TRUE(t.wait(30000));
    QCoreApplication::sendPostedEvents();
    if (cancel) {
      // A cancelled wait ends through the same signal as a failure, with a text of its own. The
      // checks after it show that no closing step was begun and that rows and record are still
      // there.
      EXPECT_TRUE(rec.events.contains("failed " + QString::fromUtf8(kDeletionCancelledText))) << rec.events.join(", ").toStdString();
      EXPECT_TRUE(ctx->calls.empty());
      EXPECT_EQ(g.rows(g.cats), 3);
      EXPECT_FALSE(g.store().get_category_dict(g.cats).empty());
    } else {
      EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 1) << rec.events.join(", ").toStdString();
      g.expect_cats_gone();
    }
    g.expect_dogs_intact();
  }
}

TEST(DeletionWorker, AThumbnailThatCannotGoIsNoticedAndTheRunGoesOn) {
  TwoGalleries g(5, true);
  jobs_test::LogLines log(g.env.root);
  auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
  ctx->fail_thumbnails = 1;
  const QString cats = QString::fromStdString(g.cats);
  TaskThread t(cats, 2, ctx);
  Recorder rec(t);
  run_worker(t);
  const QStringList titles = rec.events.filter(QRegularExpression("^title "));
  // The notice about the thumbnail comes first and the closing title replaces it. Both are
  // expected, and no del_failed, because this failure does not end the run.
  EXPECT_EQ(titles, (QStringList{"title " + kThumbFailed + "Permission denied", "title " + kDone + cats}));
  EXPECT_EQ(log.lines("ERROR"), (std::vector<std::string>{(kThumbFailed + "Permission denied").toStdString()}));
  // Five rows give 3 + 4 = 7 steps, and none is skipped: the page with the failed thumbnails still
  // counts as done.
  EXPECT_EQ(rec.values, (QList<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 1);
  EXPECT_EQ(rec.events.filter(QRegularExpression("^failed ")).size(), 0);
  // Checked directly and not through expect_cats_gone, which would object to the thumbnails that
  // remain.
  EXPECT_TRUE(g.store().get_category_dict(g.cats).empty());
  // The first page's two thumbnails are strays now; the others went.
  EXPECT_TRUE(g.thumbnail(g.cats, 1));
  // With two rows to a page, ids 1 and 2 form the failed first page and id 3 opens the second.
  EXPECT_FALSE(g.thumbnail(g.cats, 3));
  g.expect_dogs_intact();
}

// A scan killed mid-batch leaves thumbnails that no row names; they go with their
// gallery, and another gallery's such thumbnails stay for its own next scan.
TEST(DeletionWorker, AKilledScansThumbnailsWithoutRowsGoWithTheGallery) {
  // With no rows there is no page to read, so the strays can be found through the batch list
  // alone. With 3 rows both ways have to work in one run.
  for (const int rows : {0, 3}) {
    SCOPED_TRACE(testing::Message() << rows << " rows");
    TwoGalleries g(rows, true);
    const auto leave_batch = [&](const std::string& gallery, const std::vector<std::string>& pictures) {
      // The list is begun before its thumbnails are written, so a scan killed between the two
      // still leaves their names behind.
      ASSERT_TRUE(ThumbnailBatchList(g.env.thumbnail_folder(), gallery).begin(pictures));
      for (const std::string& p : pictures) std::ofstream(get_thumbnail_path(p)) << "thumb";
    };
    const std::vector<std::string> cat_strays = {g.cats + "/k1.jpg", g.cats + "/sub/k2.jpg"};
    const std::vector<std::string> dog_strays = {g.dogs + "/k3.jpg"};
    leave_batch(g.cats, cat_strays);
    leave_batch(g.dogs, dog_strays);
    auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store());
    TaskThread t(QString::fromStdString(g.cats), 2, ctx);
    Recorder rec(t);
    run_worker(t);
    EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 1);
    for (const std::string& p : cat_strays) EXPECT_FALSE(fs::exists(get_thumbnail_path(p))) << p;
    // The list has to go with the thumbnails it names, while the list of "dogs" stays so that its
    // strays can still be found.
    EXPECT_FALSE(fs::exists(ThumbnailBatchList(g.env.thumbnail_folder(), g.cats).path()));
    for (const std::string& p : dog_strays) EXPECT_TRUE(fs::exists(get_thumbnail_path(p))) << p;
    EXPECT_TRUE(fs::exists(ThumbnailBatchList(g.env.thumbnail_folder(), g.dogs).path()));
    g.expect_cats_gone();
    g.expect_dogs_intact();
  }
}

// A scan of one gallery, on a thread: it keeps adding rows, vectors and a record of
// its gallery until it is stopped. The gate stops it and waits for its end.
class ScanGate : public GalleryJobGate {
 public:
  explicit ScanGate(TwoGalleries& g) : g_(g) {}
  // Needed when a test ends early: destroying a std::thread that is still joinable ends the
  // program.
  ~ScanGate() override { stop(); }

  void start_scan() {
    scan_ = std::thread([this] {
      // The first new row gets id 501, clear of the gallery's own 1 to 3 and still below the ids
      // of "dogs".
      int64_t id = 500;
      while (!stop_) {
        PictureRecord r;
        r.id = ++id;
        r.file_name = "new.jpg";
        r.path = g_.picture(g_.cats, id);
        r.folder = g_.cats;
        r.img_feature = "[]";
        g_.env.sql->add_data(r);
        {
          // The counter is changed under the mutex that the waiting start_scan uses, so the
          // wake-up for it cannot be missed.
          std::lock_guard lock(m_);
          ++written_;
        }
        cv_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A stopped scan stores its outcome; a gallery without a record gets none.
      g_.store().save_category_dict_complete(ordered_json{{"folder", g_.cats}, {"image_count", 1}});
    });
    std::unique_lock lock(m_);
    // Returns after at least three rows are written, so the deletion surely starts against a scan
    // that is under way.
    cv_.wait(lock, [this] { return written_ > 2; });
  }
  // Called by the deletion. It returns once the scan thread has ended, so no row is added after
  // this point.
  void hold(const std::string& category) override {
    held.push_back(category);
    stop();
  }
  void release(const std::string& category) override { released.push_back(category); }

  std::vector<std::string> held, released;

 private:
  // May run twice, from hold() and from the destructor; the joinable() check makes the second call
  // do nothing.
  void stop() {
    stop_ = true;
    if (scan_.joinable()) scan_.join();
  }
  TwoGalleries& g_;
  std::thread scan_;
  // Atomic because one thread sets it while the scan thread reads it in its loop.
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  int written_ = 0;
};

TEST(DeletionWorker, ARunningScanOfTheGalleryIsStoppedFirstAndBringsNothingBack) {
  TwoGalleries g(3, true);
  // Declared after g, so it is destroyed first and the scan thread has ended before the table it
  // writes to goes away.
  ScanGate gate(g);
  gate.start_scan();
  auto ctx = std::make_shared<TestContext>(g.env.sql.get(), &g.store(), &gate);
  const QString cats = QString::fromStdString(g.cats);
  TaskThread t(cats, 2, ctx);
  Recorder rec(t);
  run_worker(t);
  // One hold and one release, both with the path of this gallery. A missing release would leave
  // the gallery held after its deletion.
  EXPECT_EQ(gate.held, std::vector<std::string>{g.cats});
  EXPECT_EQ(gate.released, std::vector<std::string>{g.cats});
  EXPECT_EQ(rec.events.filter(QRegularExpression("^finished ")).size(), 1);
  // Counts rows by gallery, so the ones the scan added from id 501 on must be gone as well.
  g.expect_cats_gone();
  g.expect_dogs_intact();
}

// ---- the dialog ----

class Dialog : public ::testing::Test {
 protected:
  Dialog() : g(3, true), ctx(std::make_shared<TestContext>(g.env.sql.get(), &g.store())) {}
  // Deferred deletes are sent by hand because processEvents() need not carry them out when no
  // event loop is running, and some tests wait for an object to delete itself. The condition is
  // asked once more at the end, so a timeout gives false.
  bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QThread::msleep(2);
    }
    return done();
  }
  TwoGalleries g;
  std::shared_ptr<TestContext> ctx;
};

TEST(DeletionDialogTitle, NamesTheGalleryByItsLastComponent) {
  // A trailing slash does not change the name. The path "/" has no last component, so its title
  // begins with the space.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/cats", "cats 删除图库中......"},
      {"/home/u/cats/", "cats 删除图库中......"},
      {"", "全部图库 删除图库中......"},
      {"/", " 删除图库中......"},
  };
  for (const auto& [path, title] : cases)
    EXPECT_EQ(ProcessWindowDel::title_for(QString::fromUtf8(path)), QString::fromUtf8(title)) << path;
}

TEST_F(Dialog, StartsAsAFixedProgressWindowAtZero) {
  ProcessWindowDel d(ctx, QString::fromStdString(g.cats));
  EXPECT_EQ(d.objectName(), "Progress");
  EXPECT_EQ(d.size(), QSize(400, 116));
  EXPECT_EQ(d.minimumSize(), QSize(400, 116));
  EXPECT_EQ(d.maximumSize(), QSize(400, 116));
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("进度"));
  EXPECT_EQ(d.progressBar->value(), 0);
  EXPECT_EQ(d.progressBar->minimum(), 0);
  EXPECT_EQ(d.progressBar->maximum(), 100);
  EXPECT_FALSE(d.isVisible());
  // The constructor starts no worker. The other tests get one after show(), so a dialog that was
  // built but not shown deletes nothing.
  EXPECT_EQ(d.task_thread(), nullptr);
}

TEST_F(Dialog, TheOpenersHandlersRunBeforeItHidesAndTheBarEndsFull) {
  const QString cats = QString::fromStdString(g.cats + "/");
  ProcessWindowDel d(ctx, cats);
  d.setWindowModality(Qt::ApplicationModal);
  QStringList seen;
  // The handler notes whether the dialog is visible at the moment of the signal. "visible" shows
  // that the opener is told first and the dialog hides afterwards.
  QObject::connect(&d, &ProcessWindowDel::del_finished, [&](const QString& c) {
    seen << c << (d.isVisible() ? "visible" : "hidden");
  });
  QSignalSpy failed(&d, &ProcessWindowDel::del_failed);
  d.show();
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("cats 删除图库中......"));
  // Waits for the thread as well as the signal, so that d does not go out of scope with its worker
  // still running.
  ASSERT_TRUE(wait_until([&] { return !seen.isEmpty() && d.task_thread()->isFinished(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, (QStringList{cats, "visible"}));
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.progressBar->maximum(), 5);  // one page of 3 rows at 2000 a page
  EXPECT_EQ(d.progressBar->value(), 5);
  EXPECT_EQ(failed.count(), 0);
  g.expect_cats_gone();
}

TEST_F(Dialog, ClosedEarlyStillReportsTheEndOnce) {
  ProcessWindowDel d(ctx, QString::fromStdString(g.cats));
  QSignalSpy finished(&d, &ProcessWindowDel::del_finished);
  d.show();
  // Closing hides the window but does not stop the worker, which still runs to its end and reports
  // it.
  d.close();
  EXPECT_FALSE(d.isVisible());
  ASSERT_TRUE(wait_until([&] { return d.task_thread()->isFinished(); }));
  // Two rounds give a second report or a return of the window the chance to show up before the
  // checks.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(d.isVisible());
}

TEST_F(Dialog, AFailedRunLeavesItOpenAndReportsTheFailure) {
  ctx->fail_rows = true;
  ProcessWindowDel d(ctx, QString::fromStdString(g.cats));
  QSignalSpy finished(&d, &ProcessWindowDel::del_finished);
  QSignalSpy failed(&d, &ProcessWindowDel::del_failed);
  d.show();
  ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
  // The dialog sends the gallery's path first and the error text second, so the opener knows which
  // gallery failed. The worker's own signal carries just the text.
  EXPECT_EQ(failed[0][0].toString(), QString::fromStdString(g.cats));
  EXPECT_TRUE(failed[0][1].toString().contains("database is locked"));
  EXPECT_EQ(finished.count(), 0);
  // Success hides the dialog, but a failure leaves it open so that the title with the cause can be
  // read.
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.windowTitle().startsWith(kFailed));
  d.close();
}

TEST_F(Dialog, ReplacedMidRunTheWorkerFinishesOnItsOwn) {
  // A slow count keeps the first worker running while its dialog goes.
  class SlowContext : public TestContext {
   public:
    using TestContext::TestContext;
    std::optional<int64_t> count_category_data(const std::string& c) override {
      // Delays the start of the run, so the dialog is deleted before the first rows or files go.
      // The work itself then happens without a dialog.
      QThread::msleep(200);
      return TestContext::count_category_data(c);
    }
  };
  auto slow = std::make_shared<SlowContext>(g.env.sql.get(), &g.store());
  auto* first = new ProcessWindowDel(slow, QString::fromStdString(g.cats));
  // Turns null when the worker object is deleted, which the wait below uses to know that it has
  // finished and cleaned up after itself.
  QPointer<TaskThread> worker;
  int finished = 0;
  QObject::connect(first, &ProcessWindowDel::del_finished, [&] { ++finished; });
  first->show();
  worker = first->task_thread();
  ASSERT_TRUE(worker);
  delete first;  // the opener replaces its dialog
  // Works on the other gallery with its own context while the first worker may still be running,
  // so the two deletions can overlap on one table and settings store.
  ProcessWindowDel second(ctx, QString::fromStdString(g.dogs));
  QSignalSpy second_finished(&second, &ProcessWindowDel::del_finished);
  second.show();
  ASSERT_TRUE(wait_until([&] { return worker.isNull() && second_finished.count() == 1; }));
  // The signal belongs to the deleted dialog, so its opener hears nothing, although the gallery
  // has been deleted.
  EXPECT_EQ(finished, 0);
  g.expect_cats_gone();
  EXPECT_EQ(g.rows(g.dogs), 0);
}

TEST_F(Dialog, DisposeDeletesItOnceItsWorkerHasFinished) {
  QPointer<ProcessWindowDel> d = new ProcessWindowDel(ctx, QString::fromStdString(g.cats));
  d->show();
  d->dispose();
  // dispose() hides the dialog at once, but the object lives on until its worker is done. Deleting
  // it is left to the dialog, so the test holds a QPointer and does not delete it.
  EXPECT_FALSE(d->isVisible());
  ASSERT_TRUE(wait_until([&] { return d.isNull(); }));
  g.expect_cats_gone();
}

}  // namespace
