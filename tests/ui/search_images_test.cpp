// Searching by picture from the window, on an engine of the test's own: the checks
// before a run, what each subject choice asks of the engine, the order of the
// results, the crop files, runs that overlap and the engine's start-up.

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QStackedWidget>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/custom_dataset.h"
#include "imaging/model_inputs.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "pipeline/image_feature_detector.h"
#include "pipeline/vector_identity.h"
#include "search/gallery_kinds.h"
#include "search/gallery_vectors.h"
#include "jobs/folder_scanner.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/search_images.h"
#include "ui/widgets/custom_frame.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/window_test_support.h"

namespace pixorant {
namespace {

using uitest::CallLog;
using uitest::FakeGrid;
using uitest::RecordingSink;
using uitest::Workplace;

// Runs picture searches through the window's own functions with a fake engine in place of the
// models, and checks the boxes, the status line, the lists, the crop files and what the engine was
// asked. The fixture supplies the splash, the engine's maker and the file dialog, and wraps
// search_images in a recorder. Detection runs on a worker, so tests pump events until the splash
// has closed before they read results. The fake numbers its hits, which shows whose list is on the
// grid. The last tests leave the window out and compare what run_queries reads from real JPEGs
// with what a scan reads.
class FakeEngine : public SearchEngine {
 public:
  QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid, bool sub_class) override {
    {
      // Held just for the record, not for the wait on `block` below. A test looks at `calls` under
      // the same mutex while the detection is held, and would hang if the lock were kept.
      std::lock_guard lock(mutex);
      calls.push_back("detect " + cid + " " + (sub_class ? "true" : "false"));
      detect_off_gui = QThread::currentThread() != QCoreApplication::instance()->thread();
    }
    while (block.load()) QThread::msleep(2);
    QueryCrops out;
    // A picture of this width comes back with neither crops nor a box string, as if the detector
    // had found nothing in it.
    if (img.cols == no_crops_width) return out;
    // The width names the crop: the first is 2 wide, the second 3, and so on, so "w2" in a
    // recorded call is the first crop. With pictures 8 wide the count must stay below 7, as a
    // seventh crop would be 8 wide and pass for the whole picture.
    for (int i = 0; i < crops; ++i) out.cropped_images.push_back(img(cv::Rect(0, 0, 2 + i, 2)).clone());
    out.coord = coord;
    return out;
  }
  // Picks the answer in three steps: one set for this file name, then the next in the queue of
  // gallery answers, else a good index.
  std::pair<bool, std::string> check_index(const std::string& path) override {
    std::lock_guard lock(mutex);
    calls.push_back("check " + QFileInfo(QString::fromStdString(path)).fileName().toStdString());
    const std::string name = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
    auto found = index_answers.find(name);
    if (found != index_answers.end()) return found->second;
    // The all-galleries index takes nothing from the queue. Tests do not know the file names the
    // galleries' indexes get, so they give the answers in checking order.
    if (name != "0.index" && !gallery_answers.empty()) {
      auto answer = gallery_answers.front();
      gallery_answers.erase(gallery_answers.begin());
      return answer;
    }
    return {true, ""};
  }
  // Records the index, the category and the picture's width, as "query 0.index 0 w2". An empty
  // category leaves two spaces, as in "query 0.index  w8".
  SearchResult pic_search_pic(const std::string& index_path, const cv::Mat& img, const std::string& cid) override {
    std::lock_guard lock(mutex);
    calls.push_back("query " + QFileInfo(QString::fromStdString(index_path)).fileName().toStdString() + " " + cid +
                    " w" + std::to_string(img.cols));
    // The whole picture beside its crops (a subject search's copies): below the copy
    // score, so that the crops' own lists are what the tests follow.
    if (crops > 0 && img.cols == 8) return {true, {{"/g/whole.jpg", kCopyScore - 10}}, ""};
    // The whole picture searched beside its crops has returned above, so it takes no number. With
    // three crops the first run's hits are hit1 to hit3 and the next run's start at hit4.
    const int n = ++queries;
    // A copy of its own, so that the pixels can be compared after the run has ended.
    last_query = img.clone();
    // Counted from 1 by the same numbers as the hits, so the default of -1 fails nothing.
    if (n == fail_on) return {false, {}, "索引文件损坏，请联系客服解决"};
    if (empty_hits) return {true, {}, ""};
    return {true, {{"/g/hit" + std::to_string(n) + ".jpg", 90.0 - n}}, ""};
  }

  // The box string the detection gives beside its crops (none: no box string).
  std::optional<std::string> coord;
  // Guards what the engine records, since workers write it while a test on the GUI thread may read
  // it.
  std::mutex mutex;
  std::vector<std::string> calls;
  cv::Mat last_query;
  // Answers by index file name, such as "0.index"; they win over the queue below.
  std::map<std::string, std::pair<bool, std::string>> index_answers;
  std::vector<std::pair<bool, std::string>> gallery_answers;  // in the order galleries are checked
  int crops = 0;
  int no_crops_width = -1;  // pictures this wide have no crop whatever `crops` says
  // Runs on from search to search; a test that expects hit4 relies on the earlier queries being
  // counted.
  int queries = 0;
  int fail_on = -1;
  bool empty_hits = false;
  bool detect_off_gui = false;
  // Atomic because the GUI thread clears it while a worker polls it without the mutex.
  std::atomic<bool> block{false};
};


// Keeps the order of the records, as several tests check the order of the results.
QStringList paths_of(const PictureRecords& records) {
  QStringList out;
  for (const QVariantMap& r : records) out << r.value("path").toString();
  return out;
}

// Results reach the window through the GUI thread's event queue, so waiting has to process events;
// a plain sleep would never see them. The condition is tested before the clock, so one that
// already holds succeeds at once. After `ms` milliseconds it gives up and returns false.
bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// Holds a window whose search runs on the fake engine and whose results go to a fake grid. The
// engine is not in the search session at first: a test puts it there with give_engine, or lets
// init_load_index make it.
class SearchImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place.write_settings();
    AppFunctions base = AppFunctions::defaults();
    SearchSeams seams;
    seams.splash = [this](WindowContext&, bool show) { effects << (show ? "splash" : "splash closed"); };
    // Stands for loading the models. It reports load_error when a test has set one, and otherwise
    // hands out the fixture's engine, so that the test can read its calls.
    seams.make_engine = [this](WindowContext&, std::string* error) -> std::shared_ptr<SearchEngine> {
      ++engines_made;
      if (!load_error.empty()) {
        *error = load_error;
        return nullptr;
      }
      return engine;
    };
    // Keeps what the dialog was asked and returns `picked` at once. An empty `picked` is a
    // cancelled dialog.
    seams.ask_files = [this](QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
      asked.push_back({parent, caption, start, filter});
      return picked;
    };
    install_search_functions(base, seams);
    // What the file dialogs hand on, seen through a recorder behind the real search.
    auto real = base.search_images;
    base.search_images = [this, real](WindowContext& w, const QStringList& files, int position) {
      // Recorded before the real search runs, so map_size tells whether the caller had emptied the
      // result list beforehand.
      handed.push_back({files, position, w.search_image_list.size()});
      real(w, files, position);
    };
    window = std::make_unique<MainWindow>(nullptr, uitest::idle_services(log, sink, base));
    window->setEnabled(true);
    window->functions.init_image_show(*window);
    // Comes after init_image_show, so that the results land in the fake grid, which records the
    // calls made on it.
    window->image_show_right = &grid;
    QDir().mkpath(temp_folder());
    QDir().mkpath(index_folder());
    // A search is refused when its index file is missing. The fake never reads the file, so one
    // byte is enough.
    std::ofstream(index_folder().toStdString() + "/0.index") << "x";
    // The plainest search is the default: all galleries, without subject recognition. Tests change
    // just what they are about.
    subject().set_value("selected_search_folder", QStringLiteral("全部文件夹"));
    subject().set_value("switch_state_no", false);
    subject().set_value("main_body_select_value", QString());
  }
  void TearDown() override {
    // A test that stopped early may have left a detection held. Its worker would wait for ever on
    // the flag, so the flag is cleared before the window goes.
    engine->block = false;
    window.reset();
  }

  SettingSubject& subject() { return *window->setting_subject; }
  QString temp_folder() const { return QString::fromStdString(place.path("data/temp_folder")); }
  QString index_folder() const { return QString::fromStdString(place.path("data/data_index_folder")); }
  // Writes a plain red PNG, 6 high. The default width of 8 is the one the fake takes for a whole
  // picture when it also returns crops; other widths make a picture stand out in the recorded
  // calls.
  QString picture(const std::string& name, int width = 8) {
    const QString path = QString::fromStdString(place.path(name));
    QImage image(width, 6, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(path, "PNG");
    return path;
  }
  // Puts the engine straight into the session, so the maker does not run.
  void give_engine() { search_session(*window).engine = engine; }
  // Runs one search and waits until its splash has closed.
  void search(const QStringList& files, int position = 0) {
    // Counted before the call, because a run may already have closed its splash when search_images
    // returns.
    const qsizetype closes = effects.count("splash closed");
    window->functions.search_images(*window, files, position);
    // A refused search opens no splash and needs no wait. One that has opened a splash, or has
    // already closed it, is followed to its end.
    if (effects.count("splash") > effects.count("splash closed") || effects.count("splash closed") > closes)
      ASSERT_TRUE(wait_until([&] { return effects.count("splash closed") > closes; }));
  }
  // Title and text in one string, "提示/请选择搜索范围" for example, in the order the boxes came up.
  QStringList boxes() const {
    QStringList out;
    for (const auto& b : sink->boxes) out << b.title + "/" + b.text;
    return out;
  }
  // The queries listed on the left. A list that was never set counts as empty.
  QStringList left_keys() const {
    const auto& list = window->image_show_left->image_info_list;
    return list ? paths_of(*list) : QStringList{};
  }
  QStringList crop_files() const {
    return QDir(temp_folder()).entryList({"*.jpg"}, QDir::Files);
  }

  Workplace place;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::string load_error;
  // Atomic, as init_load_index is also run from another thread in one test.
  std::atomic<int> engines_made{0};
  struct Asked {
    QWidget* parent;
    QString caption, start, filter;
  };
  struct Handed {
    QStringList files;
    int position;
    qsizetype map_size;
  };
  std::vector<Asked> asked;
  std::vector<Handed> handed;
  QStringList picked;
  QStringList effects;
  // The window holds a plain pointer to this grid, so it is declared before the window and
  // outlives it.
  FakeGrid grid;
  std::unique_ptr<MainWindow> window;
};

TEST_F(SearchImagesTest, RefusesARunThatCannotStartAndChangesNothing) {
  struct Case {
    const char* name;
    bool engine;
    QString range;
    bool switch_on;
    QString label;
    bool index_file;
    QString box;
  };
  // The first row lacks the engine, the subject and the index file at once and still gets the
  // engine's message, so that check comes first. The later rows each lack one thing, and
  // "/nowhere/cats" is a gallery the settings know nothing about.
  const std::vector<Case> cases = {
      {"no engine", false, "", true, "", false, "提示/模型加载中，请等待模型加载完成后再搜索"},
      {"no range", true, "", false, "", true, "提示/请选择搜索范围"},
      {"no subject", true, "全部文件夹", true, "", true, "提示/请选择搜索主体"},
      {"no index file", true, "全部文件夹", false, "", false, "提示/添加文件夹进行图像识别未完成，请完成后再搜索"},
      {"gallery without record", true, "/nowhere/cats", false, "", true,
       "提示/添加文件夹进行图像识别未完成，请完成后再搜索"},
  };
  const QString pic = picture("a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->boxes.clear();
    effects.clear();
    search_session(*window).engine = c.engine ? engine : nullptr;
    subject().set_value("selected_search_folder", c.range);
    subject().set_value("switch_state_no", c.switch_on);
    subject().set_value("main_body_select_value", c.label);
    if (!c.index_file) QFile::remove(index_folder() + "/0.index");
    else std::ofstream(index_folder().toStdString() + "/0.index") << "x";
    // Marks left by an imagined earlier search. A refused run must not replace the remembered
    // pictures or the results.
    window->all_files = {"/before.png"};
    window->search_image_list.insert("/kept", {});
    window->functions.search_images(*window, {pic}, 0);
    EXPECT_EQ(boxes(), QStringList{c.box});
    // No splash either: the refusal comes before any visible work.
    EXPECT_TRUE(effects.isEmpty());
    EXPECT_EQ(window->all_files, QStringList{"/before.png"});
    EXPECT_EQ(window->search_image_list.keys(), QStringList{"/kept"});
  }
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(SearchImagesTest, AGalleryRecordThatCannotBeReadIsAnErrorNotAScanStillToDo) {
  // The window's settings object owns its table; once the table cannot be read, the
  // gallery's record is damage, and the search must say so instead of asking the
  // user to scan the gallery again.
  ASSERT_TRUE(window->setting->has_database());
  const std::string db = place.path("data/data_index_folder/img.db");
  {
    // A second connection to the same file drops the table. Its pool is closed at the end of the
    // block, before the window reads the table again.
    auto sql = SQLiteSQLAL::create(std::make_shared<ConnPool>(db, 1));
    ASSERT_TRUE(sql);
    ASSERT_TRUE(sql->conn_pool().execute("DROP TABLE settings_table", {}).ok());
  }
  give_engine();
  // One gallery as range, because its own record then has to be read from the dropped table.
  subject().set_value("selected_search_folder", QStringLiteral("/nowhere/cats"));
  window->functions.search_images(*window, {picture("a.png")}, 0);
  const QStringList shown = boxes();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith(QStringLiteral("错误/查询失败: "))) << shown[0].toStdString();
  // The message names the database file, so that the user can tell which one is damaged.
  EXPECT_TRUE(shown[0].contains(QString::fromStdString(db))) << shown[0].toStdString();
  EXPECT_TRUE(effects.isEmpty());
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(SearchImagesTest, EachSubjectChoiceAsksTheEngineForItsCrops) {
  struct Case {
    const char* name;
    bool switch_on;
    QString label;
    std::vector<std::string> calls;
  };
  // "服装" and "上衣" share category 0 and differ in the flag for the finer class. A label the table
  // does not know is detected with -2, and its queries carry no category, which shows as two
  // spaces.
  const std::vector<Case> cases = {
      {"switch off", false, "", {"query 0.index  w8"}},
      {"whole picture", true, "无主体(整体识别)", {"query 0.index  w8"}},
      // A subject search also searches the picture whole, after its crops.
      {"clothing", true, "服装", {"detect 0 false", "query 0.index 0 w2", "query 0.index 0 w8"}},
      {"tops", true, "上衣", {"detect 0 true", "query 0.index 0 w2", "query 0.index 0 w8"}},
      {"label not in the table", true, "没有这个", {"detect -2 false", "query 0.index  w2", "query 0.index  w8"}},
  };
  give_engine();
  engine->crops = 1;
  const QString pic = picture("a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since the engine is shared by the whole table.
    engine->calls.clear();
    subject().set_value("switch_state_no", c.switch_on);
    subject().set_value("main_body_select_value", c.label);
    search({pic});
    EXPECT_EQ(engine->calls, c.calls);
    EXPECT_EQ(boxes(), QStringList{});
  }
}

TEST_F(SearchImagesTest, ShowsTheChosenCropAndListsEveryCropInOrder) {
  give_engine();
  engine->crops = 3;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("所有主体(行业)"));
  const QString pic = picture("a.png");

  search({pic}, 0);
  // Three crops make three entries; the whole picture searched beside them gets none of its own.
  ASSERT_EQ(window->search_image_list.size(), 3);
  const QStringList keys = window->search_image_list.keys();
  for (const QString& key : keys) {
    EXPECT_TRUE(key.startsWith(temp_folder() + "/")) << key.toStdString();
    EXPECT_TRUE(QFileInfo::exists(key));
  }
  // The crops are queried in order, so the first one's list holds hit1.
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit1.jpg"});
  EXPECT_EQ(left_keys(), keys);
  EXPECT_EQ(grid.calls, QStringList{"init_table"});
  EXPECT_EQ(window->btn_search_show, 0);
  EXPECT_EQ(window->ui->stackedWidget->currentWidget(), window->ui->show);
  // The picture the user gave is remembered, not its crops, so that a repeat detects again.
  EXPECT_EQ(window->all_files, QStringList{pic});
  EXPECT_EQ(effects, (QStringList{"splash", "splash closed"}));

  // -1 (the last query picture, as a paste passes it) still shows that picture's
  // first subject: the detector's main subject, never its weakest.
  search({pic}, -1);
  // The first run used the numbers 1 to 3, so the second run's first subject has hit4. Its weakest
  // would show hit6.
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit4.jpg"});
  // The grid is built once with init_table; a later search fills it again with update_table.
  EXPECT_EQ(grid.calls, (QStringList{"init_table", "update_table"}));
  // Only the crops of the results shown are left.
  EXPECT_EQ(crop_files().size(), 3);
  for (const QString& key : window->search_image_list.keys()) EXPECT_TRUE(QFileInfo::exists(key));

  // Closing the window removes the crops on show as well.
  window.reset();
  EXPECT_TRUE(crop_files().isEmpty());
}

TEST_F(SearchImagesTest, AFourSubjectQueryShowsItsFirstSubjectMarkedWhateverThePosition) {
  give_engine();
  engine->crops = 4;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("所有主体(行业)"));
  const QString pic = picture("a.png");
  auto* list = window->image_show_left;
  const auto selected = [&] {
    QStringList out;
    for (QListWidgetItem* item : list->imageList->selectedItems()) out << ImageListWidget::item_path(item);
    return out;
  };
  // The number of this round's first query. A round makes four counted queries, so the rounds
  // begin at 1, 5, 9 and 13.
  int first_query = 1;
  // Every caller's position: the dialogs and the subject chooser pass 0, a paste or a
  // drop -1, and a repeat of the search passes no pictures.
  for (const auto& [files, position] : std::vector<std::pair<QStringList, int>>{
           {{pic}, 0}, {{pic}, -1}, {{}, 0}, {{}, -1}}) {
    SCOPED_TRACE(position);
    search(files, position);
    // Read again after each search, so that the test does not lean on the list widget staying the
    // same object.
    list = window->image_show_left;
    ASSERT_NE(list, nullptr);
    const QStringList keys = window->search_image_list.keys();
    ASSERT_EQ(keys.size(), 4);
    EXPECT_EQ(left_keys(), keys);
    // The grid holds the first subject's hits, and the query list marks that subject.
    EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit" + QString::number(first_query) + ".jpg"});
    EXPECT_EQ(list->imageList->marked_path(), keys[0]);
    // The items may not be there when the splash closes, and a selection cannot be checked before
    // its item exists.
    ASSERT_TRUE(wait_until([&] { return list->imageList->count() == 4; }));
    EXPECT_EQ(selected(), QStringList{keys[0]});
    first_query += 4;
  }
  // A click on another subject shows its list and moves the mark.
  const QString third = window->search_image_list.keys()[2];
  // Sends the signal of a click on the item instead of working out a mouse position.
  emit list->itemClickedPath(third);
  // After the last round first_query is 17 and the shown run had the numbers 13 to 16, so the
  // third subject's list is 17 - 2 = hit15.
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit" + QString::number(first_query - 2) + ".jpg"});
  EXPECT_EQ(selected(), QStringList{third});
}

TEST_F(SearchImagesTest, ACropSearchedAgainLivesWhileShownAndGoesAtClose) {
  give_engine();
  engine->crops = 2;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("所有主体(行业)"));
  search({picture("a.png")});
  const QStringList first = window->search_image_list.keys();
  ASSERT_EQ(first.size(), 2);

  // The first crop, searched again as a whole picture, is the query now.
  subject().set_value("switch_state_no", false);
  // The crop file is now the query itself. Removing the old run's crops must spare it, or the list
  // would point to a file that is gone.
  search({first[0]});
  EXPECT_EQ(left_keys(), QStringList{first[0]});
  EXPECT_TRUE(QFileInfo::exists(first[0]));
  // The second crop belonged to the replaced results and nothing shows it any more.
  EXPECT_FALSE(QFileInfo::exists(first[1]));
  EXPECT_EQ(crop_files().size(), 1);

  // The crop is cleared away at close even though it was last used as a query like any picture of
  // the user's.
  window.reset();
  EXPECT_TRUE(crop_files().isEmpty());
}

TEST_F(SearchImagesTest, CropsStillShownOutliveASearchThatShowsNothingNew) {
  struct Case {
    const char* name;
    // Called once the first search has ended, since the first case reads the engine's count at
    // that moment.
    std::function<QStringList()> second;  // the pictures of the search that fails
    QString box;
  };
  const std::vector<Case> cases = {
      {"a failed query", [this] {
         // The first search made 2 counted queries, so this gives 4: the new picture's first crop
         // is query 3 and succeeds, its second is query 4 and fails.
         engine->fail_on = engine->queries + 2;
         return QStringList{picture("b.png")};
       },
       "警告/索引文件损坏，请联系客服解决"},
      {"no result at all", [this] { return QStringList{"/no/such.png"}; }, "提示/搜索结果异常"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    // Each row needs a fresh window, so the fixture's set-up is run again by hand after the old
    // window has gone.
    SetUp();
    give_engine();
    engine->crops = 2;
    subject().set_value("switch_state_no", true);
    subject().set_value("main_body_select_value", QStringLiteral("所有主体(行业)"));
    search({picture("a.png")});
    const QStringList shown = left_keys();
    ASSERT_EQ(shown.size(), 2);
    sink->boxes.clear();

    search(c.second());
    EXPECT_EQ(boxes(), QStringList{c.box});
    // The left list still shows the first search, so its crop files have to be there too.
    EXPECT_EQ(left_keys(), shown);
    for (const QString& crop : shown) EXPECT_TRUE(QFileInfo::exists(crop)) << crop.toStdString();
    // Only the crops something can still show are on disk.
    QStringList can_show = shown + window->search_image_list.keys();
    // The list on the left and the result list may name the same crop. Without duplicates their
    // number equals the files on disk.
    can_show.removeDuplicates();
    EXPECT_EQ(crop_files().size(), can_show.size());

    window.reset();
    EXPECT_TRUE(crop_files().isEmpty());
    // A new engine starts its count at 0 and has no failure set. The maker reads this member when
    // it is called, so it follows the change.
    engine = std::make_shared<FakeEngine>();
  }
}

TEST_F(SearchImagesTest, AFailedQueryWarnsAndShowsNothing) {
  give_engine();
  engine->crops = 3;
  // Two pictures with three crops each would make six counted queries; the run stops at the
  // second.
  engine->fail_on = 2;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("鞋靴"));
  const int page = window->ui->stackedWidget->currentIndex();
  search({picture("a.png"), picture("b.png")});
  EXPECT_EQ(boxes(), QStringList{"警告/索引文件损坏，请联系客服解决"});
  // The crop that was searched before the failure keeps its entry, though nothing is shown.
  EXPECT_EQ(window->search_image_list.size(), 1);
  EXPECT_TRUE(grid.calls.isEmpty());
  // 1 means that no results were shown; a shown search leaves 0.
  EXPECT_EQ(window->btn_search_show, 1);
  EXPECT_EQ(window->ui->stackedWidget->currentIndex(), page);
  EXPECT_EQ(engine->queries, 2);  // nothing after the failure
  // The splash has to close after a failure as well, or it would stay over the window.
  EXPECT_EQ(effects, (QStringList{"splash", "splash closed"}));
}

TEST_F(SearchImagesTest, UnreadablePicturesAreLoggedAndSkipped) {
  give_engine();
  const QString good = picture("good.png");
  // The file exists and has a picture's extension, so the failure comes from decoding it and not
  // from finding it.
  std::ofstream(place.path("bad.png")) << "not a picture";
  const QString bad = QString::fromStdString(place.path("bad.png"));

  search({bad, good});
  EXPECT_EQ(window->search_image_list.keys(), QStringList{good});
  // One readable picture is enough for a result; the unreadable one goes to the log and gives no
  // box.
  EXPECT_EQ(boxes(), QStringList{});
  EXPECT_NE(place.log_text().find("图片异常: "), std::string::npos);

  search({bad, "/no/such.png"});
  // With nothing readable there is no result to show, and the user is told.
  EXPECT_EQ(boxes(), QStringList{"提示/搜索结果异常"});
  EXPECT_TRUE(window->search_image_list.isEmpty());
  EXPECT_EQ(effects.count("splash closed"), 2);
}

TEST_F(SearchImagesTest, EmptyHitsStillShowTheQuery) {
  give_engine();
  // The query succeeds and finds nothing, which is neither the failure nor the missing result of
  // the tests above.
  engine->empty_hits = true;
  const QString pic = picture("a.png");
  search({pic});
  // The grid is still set up and the page changes, so the user sees the query with an empty result
  // beside it.
  EXPECT_EQ(grid.calls, QStringList{"init_table"});
  EXPECT_TRUE(grid.shown.isEmpty());
  EXPECT_EQ(left_keys(), QStringList{pic});
  EXPECT_EQ(window->ui->stackedWidget->currentWidget(), window->ui->show);
}

TEST_F(SearchImagesTest, AFaceSearchOfAPictureWithoutAFaceSearchesNothingAndSaysSo) {
  give_engine();
  engine->crops = 1;
  engine->no_crops_width = 10;  // b.png: the detector finds nothing in it
  // The widths tell the pictures apart: a.png is 8 wide and gets a crop, b.png is 10 wide and gets
  // none.
  const QString a = picture("a.png"), b = picture("b.png", 10);
  struct Case {
    const char* name;
    QString label;
    QStringList files;
    std::vector<std::string> calls;
    QStringList boxes;
    QString status;        // the status line afterwards ("before": unchanged)
    QStringList no_hits;   // query entries listed without a hit
  } cases[] = {
      {"a face search, no face", "人脸", {b}, {"detect 298 true"}, {"提示/未检测到人脸"}, "before", {b}},
      // A face query is never searched whole, also beside one with a face.
      {"a face search, one picture with a face", "人脸", {a, b},
       {"detect 298 true", "query 0.index 298 w2", "detect 298 true"}, {}, "未检测到人脸: b.png", {b}},
      // Other subjects still search a picture without a subject whole.
      {"a subject search, no subject", "鞋靴", {b}, {"detect 4 true", "query 0.index 4 w10"}, {}, "before", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->calls.clear();
    sink->boxes.clear();
    window->ui->creditsLabel->setText("before");
    subject().set_value("switch_state_no", true);
    subject().set_value("main_body_select_value", c.label);
    search(c.files);
    EXPECT_EQ(engine->calls, c.calls);
    EXPECT_EQ(boxes(), c.boxes);
    // The status line may change after the splash has closed, so the text is waited for. "before"
    // holds at once where nothing should change.
    EXPECT_TRUE(wait_until([&] { return window->ui->creditsLabel->text() == c.status; }))
        << window->ui->creditsLabel->text().toStdString();
    // The queries that have an entry without hits. A picture missing from the results would not
    // show up here, which is why the list on the left is checked too.
    QStringList without_hits;
    for (const QString& key : window->search_image_list.keys())
      if (window->search_image_list.find(key)->isEmpty()) without_hits << key;
    EXPECT_EQ(without_hits, c.no_hits);
    // The picture without a face is listed among the queries, with nothing found.
    for (const QString& q : c.no_hits) EXPECT_TRUE(left_keys().contains(q)) << q.toStdString();
    // With a picture that has a face beside it, the grid may show that one's hits, so an empty
    // grid is asked for single pictures only.
    if (c.files.size() == 1 && !c.no_hits.isEmpty()) EXPECT_TRUE(grid.shown.isEmpty());
  }
}

TEST_F(SearchImagesTest, WithoutPicturesTheLastOnesAreSearchedAgain) {
  give_engine();
  const QString pic = picture("a.png");
  // Nothing has been searched yet, so there is no last picture to fall back on.
  search({});
  EXPECT_EQ(boxes(), QStringList{"提示/搜索结果异常"});
  search({pic});
  engine->calls.clear();
  // The second empty request takes the remembered a.png: one whole-picture query and the same key
  // in the results.
  search({});
  EXPECT_EQ(engine->calls, std::vector<std::string>{"query 0.index  w8"});
  EXPECT_EQ(window->search_image_list.keys(), QStringList{pic});
}

TEST_F(SearchImagesTest, DetectionRunsOffTheGuiThreadAndTheWindowAnswers) {
  give_engine();
  engine->crops = 1;
  engine->block = true;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("箱包"));
  bool probe = false;
  // Runs only if the GUI thread gets back to its events while the detection is held. A search that
  // waited for the worker would keep `probe` false.
  QTimer::singleShot(10, window.get(), [&] { probe = true; });
  window->functions.search_images(*window, {picture("a.png")}, 0);
  EXPECT_TRUE(wait_until([&] { return probe; }));
  // The engine is still held here, so an entry would mean that results appeared before the
  // detection had ended.
  EXPECT_TRUE(window->search_image_list.isEmpty());
  engine->block = false;
  ASSERT_TRUE(wait_until([&] { return effects.count("splash closed") == 1; }));
  EXPECT_TRUE(engine->detect_off_gui);
  EXPECT_EQ(window->search_image_list.size(), 1);
}

TEST_F(SearchImagesTest, ClosingDuringADetectionEndsAtOnceAndTheRunLeavesNoCrop) {
  give_engine();
  engine->crops = 2;
  engine->block = true;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("箱包"));
  window->functions.search_images(*window, {picture("a.png")}, 0);
  // The window is to close in the middle of a detection, so the test waits for the engine's first
  // recorded call, under the engine's mutex.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(engine->mutex);
    return !engine->calls.empty();
  }));
  QElapsedTimer clock;
  clock.start();
  // `block` is still set, so a close that joined the worker would never return. It has to leave
  // the worker behind.
  window.reset();
  EXPECT_LT(clock.elapsed(), 1000) << "the close waited for the detection";
  engine->block = false;
  // The run ends on its own and writes nothing for a window that has gone.
  ASSERT_TRUE(wait_until([] { return TaskPool::left_running() == 0; }));
  EXPECT_TRUE(crop_files().isEmpty());
  // The released run sees that its window has gone and stops after the detection, before it
  // queries any index.
  EXPECT_EQ(engine->queries, 0);
}

TEST_F(SearchImagesTest, ClosingTheWindowDuringAnExportOfManyFilesEndsAtOnce) {
  // The real results grid of the search session, not the fixture's fake, as the export is the
  // grid's own work.
  ImageWidgetPictureButton* results = search_session(*window).grid.data();
  ASSERT_TRUE(results);
  // Enough files that the export is still busy when the close comes.
  const int n = 2000;
  QDir().mkpath(QString::fromStdString(place.path("bulk")));
  std::vector<std::optional<QString>> files;
  for (int i = 0; i < n; ++i) {
    const std::string p = place.path("bulk/f" + std::to_string(i) + ".jpg");
    std::ofstream(p) << "picture " << i;
    files.push_back(QString::fromStdString(p));
  }
  const QString out = QString::fromStdString(place.path("out"));
  QDir().mkpath(out);
  // Counts the files in the target folder, so the progress is seen from outside while a worker
  // copies.
  const auto copied = [&] { return static_cast<int>(QDir(out).entryList(QDir::Files).size()); };
  // The folder question is Qt's own chooser: answered with `out`.
  QTimer::singleShot(50, [&] {
    // Looked up when the timer fires: export_picture is then inside the chooser's modal loop, and
    // the test has no pointer to the dialog.
    if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      chooser->setDirectory(out);
      // QFileDialog::accept is protected, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(chooser, "accept");
    }
  });
  results->export_picture(files);
  // One finished copy shows that the export has begun; closing earlier would test nothing.
  ASSERT_TRUE(wait_until([&] { return copied() > 0; }));
  QElapsedTimer clock;
  clock.start();
  window->close();
  window.reset();
  EXPECT_LT(clock.elapsed(), 1000) << "the close waited for the whole export";
  ASSERT_TRUE(wait_until([] { return TaskPool::left_running() == 0; }));
  // Fewer than n copies means that the export stopped on the way. Read after the pool has emptied,
  // the number can no longer grow.
  EXPECT_LT(copied(), n) << "the export went on after the window had gone";
}

TEST_F(SearchImagesTest, ARequestDuringARunShowsOnlyTheLaterResults) {
  give_engine();
  engine->crops = 2;
  engine->block = true;
  subject().set_value("switch_state_no", true);
  subject().set_value("main_body_select_value", QStringLiteral("箱包"));
  const QString first = picture("first.png");
  const QString second = picture("second.png");
  window->functions.search_images(*window, {first}, 0);
  // Waits until the first run is inside the detection, so that the second request really overlaps
  // it.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(engine->mutex);
    return !engine->calls.empty();
  }));
  window->functions.search_images(*window, {second}, 0);
  engine->block = false;
  // Two requests, but the splash closes once, for the later run.
  ASSERT_TRUE(wait_until([&] { return effects.count("splash closed") == 1; }));
  // Gives a late answer of the dropped run time to arrive; the checks below would then see a
  // second close or another call on the grid.
  QTest::qWait(50);
  EXPECT_EQ(effects.count("splash closed"), 1);
  EXPECT_EQ(grid.calls, QStringList{"init_table"});
  EXPECT_EQ(window->all_files, QStringList{second});
  // The two crops of second.png. Entries from both runs would make four.
  EXPECT_EQ(window->search_image_list.size(), 2);
  // The dropped run left no crop behind.
  EXPECT_EQ(crop_files().size(), 2);
}

TEST_F(SearchImagesTest, StartUpChecksEveryGalleryIndexAndReportsTheLastFailure) {
  // "/g/a" and "/g/b" have no record in the settings, so the engine is asked about 0.index alone.
  window->folder_list = {"全部文件夹", "/g/a", "/g/b"};
  engine->index_answers = {{"0.index", {false, "索引不存在"}}};
  // Galleries without a record are skipped; the all-galleries failure is not shown.
  const QString before = window->ui->creditsLabel->text();
  EXPECT_EQ(window->functions.init_load_index(*window), nullptr);  // a fake has no Search behind it
  QCoreApplication::processEvents();
  EXPECT_EQ(window->ui->creditsLabel->text(), before);
  EXPECT_EQ(engine->calls, std::vector<std::string>{"check 0.index"});
  // The session had no engine, so the start-up made one and kept it for the searches to come.
  EXPECT_EQ(search_session(*window).engine, engine);
}

TEST_F(SearchImagesTest, StartUpKeepsAnEngineBuiltBeforeAndOnlyChecks) {
  for (bool pool_thread : {false, true}) {
    SCOPED_TRACE(pool_thread ? "on a pool thread" : "on the GUI thread");
    // Already in the session when the start-up runs, as after an earlier load.
    auto before = std::make_shared<FakeEngine>();
    search_session(*window).engine = before;
    // A different object, so that an engine built by mistake could be told from the one that was
    // kept.
    engine = std::make_shared<FakeEngine>();  // what building one would give
    window->folder_list = {"全部文件夹"};
    std::shared_ptr<Search> made;
    if (pool_thread) {
      // Joined before the checks, so `made` is no longer written. What the thread posted to the
      // window is delivered by processEvents below.
      std::thread task([&] { made = window->functions.init_load_index(*window); });
      task.join();
    } else {
      made = window->functions.init_load_index(*window);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(engines_made.load(), 0);
    EXPECT_EQ(search_session(*window).engine, before);
    EXPECT_EQ(before->calls, std::vector<std::string>{"check 0.index"});
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(place.log_text().find("self.search is None"), std::string::npos);
  }
}

TEST_F(SearchImagesTest, GalleriesOfOtherModelsAreRefusedAloneAndLeftOutOfAllGalleries) {
  give_engine();
  read_model_digests();  // as the engine's load does
  // The identity a whole-picture gallery scanned with the installed models would carry; a record
  // with another digest, or none, has to be scanned again.
  const std::string current = current_vector_identity(VectorKind::WholePicture).digest;
  // "/g" holds the fake engine's hits; "/cats" none of them.
  const auto store = [&](const std::string& g_identity, const std::string& cats_identity) {
    ordered_json dict = ordered_json::object();
    for (const auto& [folder, id, identity] :
         {std::tuple{std::string("/g"), "g1", g_identity}, std::tuple{std::string("/cats"), "c1", cats_identity}}) {
      ordered_json rec{{"folder", folder}, {"index_id", id}, {"main_body", false}, {"image_storage_complete", 1}};
      // An empty identity leaves the field out, which is how a record from before identities
      // looks.
      if (!identity.empty()) rec[kRecordVectorIdentity] = identity;
      dict[folder] = rec;
      std::ofstream(index_folder().toStdString() + "/" + id + ".index") << "x";
    }
    ASSERT_TRUE(window->setting->set_database_value("category_dict", dict).ok());
  };
  const QString pic = picture("a.png");
  const QString refused_one = QString::fromUtf8(kGalleryNeedsRescanMessage);
  const QString refused_all = QString::fromUtf8(kAllGalleriesNeedRescanMessage);
  struct Case {
    const char* what;
    std::string g, cats;  // the galleries' identities ("" : none kept)
    QString range;
    QString box;          // the refusal, or none
    QString status;       // the status line after the results
    // The fake's one hit lies in "/g". With "/g" left out it is filtered away and 0 remain; with
    // "/cats" left out it stays and the count is 1.
    int hits;
  } cases[] = {
      {"alone, other models", std::string(64, 'a'), current, "/g", "提示/" + refused_one, "", 0},
      {"alone, from before identities", "", current, "/g", "提示/" + refused_one, "", 0},
      {"alone, current", current, "", "/g", "", "", 1},
      {"all, one left out", std::string(64, 'a'), current, "全部文件夹", "", "以下图库需要重新扫描，未参与搜索：/g", 0},
      {"all, the other left out", current, "", "全部文件夹", "", "以下图库需要重新扫描，未参与搜索：/cats", 1},
      {"all, none current", "", std::string(64, 'b'), "全部文件夹", "提示/" + refused_all, "", 0},
      {"all, all current", current, current, "全部文件夹", "", "before", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.g, c.cats);
    sink->boxes.clear();
    window->ui->creditsLabel->setText("before");
    // Emptied, so that an entry from the row before cannot pass for this one's.
    window->search_image_list.clear();
    // The engine's calls add up over the rows; a refused search must leave the number as it is.
    const size_t queries_before = engine->calls.size();
    subject().set_value("selected_search_folder", c.range);
    search({pic});
    if (!c.box.isEmpty()) {
      EXPECT_EQ(boxes(), QStringList{c.box});
      EXPECT_EQ(engine->calls.size(), queries_before) << "a refused search asks the engine nothing";
      continue;
    }
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(" ").toStdString();
    const PictureRecords* found = window->search_image_list.find(pic);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.hits);
    // An empty status means that the row does not check the line; "before" means that it must not
    // have changed.
    if (!c.status.isEmpty()) {
      EXPECT_TRUE(wait_until([&] { return window->ui->creditsLabel->text() == c.status; }))
          << window->ui->creditsLabel->text().toStdString();
    }
  }
}

// Face vectors are compared with face galleries only: a face gallery is searched as
// faces whatever the category chooser says, a face search of a gallery of whole
// pictures or subjects is refused, and a search of all galleries leaves out the
// galleries of the other kind and says which.
TEST_F(SearchImagesTest, AGalleryIsSearchedWithVectorsOfItsOwnKind) {
  give_engine();
  engine->crops = 1;
  read_model_digests();  // as the engine's load does
  // "/g" (whole pictures) holds the fake engine's hits.
  struct Gallery {
    std::string folder, id;
    // Merged into the record as it stands: a face gallery has main_body true and the face
    // category, a subject gallery true with "-2", a whole-picture gallery false with none.
    ordered_json kind;  // "main_body" and "cid"
    VectorKind vectors;
  };
  const Gallery faces{"/faces", "f1", {{"main_body", true}, {"cid", kFaceCid}}, VectorKind::Faces};
  const Gallery whole{"/g", "g1", {{"main_body", false}, {"cid", ""}}, VectorKind::WholePicture};
  const Gallery subjects{"/subjects", "s1", {{"main_body", true}, {"cid", "-2"}}, VectorKind::Subjects};
  const auto store = [&](const std::vector<Gallery>& galleries) {
    ordered_json dict = ordered_json::object();
    for (const Gallery& g : galleries) {
      // The fields the galleries share. The digest is the current one for the gallery's own kind
      // of vectors, so a refusal here is about the kind and not about old models.
      ordered_json rec{{"folder", g.folder}, {"index_id", g.id}, {"image_storage_complete", 1},
                       {kRecordVectorIdentity, current_vector_identity(g.vectors).digest}};
      rec.update(g.kind);
      dict[g.folder] = rec;
      std::ofstream(index_folder().toStdString() + "/" + g.id + ".index") << "x";
    }
    ASSERT_TRUE(window->setting->set_database_value("category_dict", dict).ok());
  };
  const QString pic = picture("a.png");
  // A detection in the face category 298 with the finer-class flag set. A run that starts with it
  // searches faces, whatever the chooser says.
  const QString face_run = "detect 298 true";
  struct Case {
    const char* what;
    std::vector<Gallery> galleries;
    QString range;
    QString label;  // the category; "" with subject recognition off
    QString box;    // the refusal, or none
    QString first_call;  // what the engine is asked first
    QString status;      // the status line after the results
    // Rows that end in a refusal leave this and the fields before it empty. 0 stands for the
    // search of all galleries by face, where the fake's hit in "/g" is filtered out with its
    // gallery.
    int hits;
  } cases[] = {
      {"a face gallery, every subject", {faces, whole}, "/faces", "所有主体(行业)", "", face_run,
       QString::fromUtf8(kSearchedAsFacesNote), 1},
      {"a face gallery, whole pictures", {faces, whole}, "/faces", "", "", face_run,
       QString::fromUtf8(kSearchedAsFacesNote), 1},
      {"a face gallery, faces", {faces, whole}, "/faces", "人脸", "", face_run, "before", 1},
      {"whole pictures, faces", {faces, whole}, "/g", "人脸", "提示/" + QString::fromUtf8(kNotAFaceGalleryMessage)},
      {"subjects, faces", {faces, subjects}, "/subjects", "人脸",
       "提示/" + QString::fromUtf8(kNotAFaceGalleryMessage)},
      {"subjects, every subject", {faces, subjects}, "/subjects", "所有主体(行业)", "", "detect -2 true", "before", 1},
      {"all, faces among others", {faces, whole, subjects}, "全部文件夹", "人脸", "", face_run,
       "以下图库不是人脸图库，未参与人脸搜索：/g、/subjects", 0},
      {"all, every subject among faces", {faces, whole}, "全部文件夹", "所有主体(行业)", "", "detect -2 true",
       "以下人脸图库未参与搜索（请选择\"人脸\"类别搜索它们）：/faces", 1},
      {"all, only faces", {faces}, "全部文件夹", "", "", face_run, QString::fromUtf8(kAllSearchedAsFacesNote), 1},
      {"all, faces but no face gallery", {whole, subjects}, "全部文件夹", "人脸",
       "提示/" + QString::fromUtf8(kNoFaceGalleryMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.galleries);
    sink->boxes.clear();
    engine->calls.clear();
    window->ui->creditsLabel->setText("before");
    window->search_image_list.clear();
    subject().set_value("selected_search_folder", c.range);
    // An empty label turns subject recognition off; any other turns it on and picks the category.
    subject().set_value("switch_state_no", !c.label.isEmpty());
    subject().set_value("main_body_select_value", c.label);
    search({pic});
    if (!c.box.isEmpty()) {
      EXPECT_EQ(boxes(), QStringList{c.box});
      EXPECT_TRUE(engine->calls.empty()) << "a refused search asks the engine nothing";
      continue;
    }
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(" ").toStdString();
    ASSERT_FALSE(engine->calls.empty());
    // The first call shows how the picture was read: a whole-picture run would start with a query
    // and not with a detection.
    EXPECT_EQ(QString::fromStdString(engine->calls.front()), c.first_call);
    // A face run asks for face vectors only.
    if (c.first_call == face_run)
      for (const std::string& call : engine->calls)
        if (call.rfind("query ", 0) == 0) EXPECT_NE(call.find(" 298 "), std::string::npos) << call;
    // The key is a crop's path, which the test cannot know beforehand, so it takes the first one.
    const QString first_key = window->search_image_list.keys().value(0);
    const PictureRecords* found = window->search_image_list.find(first_key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.hits);
    EXPECT_TRUE(wait_until([&] { return window->ui->creditsLabel->text() == c.status; }))
        << window->ui->creditsLabel->text().toStdString();
  }
}

TEST_F(SearchImagesTest, AFailingGalleryIndexShowsOnTheStatusLabelTheLaterOneLast) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> answers;
    int shown;  // the gallery named on the label, -1 for none
    std::string text;
  };
  // The answers go to "cats" and "dogs" in that order. When both fail, the label ends with the
  // message for "dogs", the later one.
  const std::vector<Case> cases = {
      {"missing", {{false, "索引不存在"}, {true, ""}}, 0, "索引不存在"},
      {"damaged", {{true, ""}, {false, "索引文件损坏，请联系客服解决"}}, 1, "索引文件损坏，请联系客服解决"},
      {"two failures", {{false, "索引不存在"}, {false, "索引文件损坏，请联系客服解决"}}, 1,
       "索引文件损坏，请联系客服解决"},
  };
  QStringList galleries;
  for (const char* name : {"cats", "dogs"}) {
    const QString folder = QString::fromStdString(place.path(name));
    QDir().mkpath(folder);
    // The record names no index file, so the fake answers these galleries from its queue and not
    // by name.
    ordered_json record{{"folder", folder.toStdString()}, {"scan_or_in", "in"}, {"main_body", false}};
    ASSERT_TRUE(window->setting->save_category_dict(record));
    galleries << folder;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->ui->creditsLabel->setText("before");
    window->folder_list = QStringList{"全部文件夹"} + galleries;
    engine->gallery_answers = c.answers;
    // The first round makes the engine and the next ones find it in the session; the indexes are
    // checked each time.
    window->functions.init_load_index(*window);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->ui->creditsLabel->text(),
              galleries[c.shown] + ": " + QString::fromStdString(c.text));
  }
}

// A stored gallery record with the installed models' vectors and an index file.
void store_galleries(SettingsManager& store, const std::string& index_folder,
                     const std::vector<std::pair<std::string, bool>>& galleries) {
  read_model_digests();  // as the engine's load does
  const std::string current = current_vector_identity(VectorKind::WholePicture).digest;
  ordered_json dict = ordered_json::object();
  int n = 0;
  for (const auto& [folder, imported] : galleries) {
    // The indexes are numbered i1, i2 and so on in the order given, and each gets a file so that
    // the search does not refuse it.
    const std::string id = "i" + std::to_string(++n);
    // image_storage_complete is what marks a gallery as unfinished. The identity is current either
    // way, so no gallery is left out because of its models.
    dict[folder] = ordered_json{{"folder", folder},          {"index_id", id},
                                {"main_body", false},        {"image_storage_complete", imported ? 1 : 0},
                                {kRecordVectorIdentity, current}};
    std::ofstream(index_folder + "/" + id + ".index") << "x";
  }
  ASSERT_TRUE(store.set_database_value("category_dict", dict).ok());
}

TEST_F(SearchImagesTest, ASearchOfAGalleryWhoseScanIsUnfinishedSaysItsResultsAreIncomplete) {
  give_engine();
  // The test starts no scan on it. What is unfinished comes from the records stored for each row.
  window->add_folder_category_threads = new FolderScanner(std::string("Setting.ini"), window.get());
  const QString pic = picture("a.png");
  const QString note = "(搜索结果不完整，图库扫描完成后请重新搜索)";
  struct Case {
    const char* what;
    bool g_imported, h_imported;
    QString range;
    QString status;  // after the results
    QString note;    // under the results grid
  };
  const Case cases[] = {
      {"the gallery alone, unfinished", false, true, "/g", "/g: 扫描未完成 105/400，搜索结果不完整", note},
      {"all galleries, one unfinished", false, true, "全部文件夹", "/g: 扫描未完成 105/400，搜索结果不完整", note},
      {"the whole one alone", false, true, "/h", "before", ""},
      {"all galleries, all whole", true, true, "全部文件夹", "before", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_galleries(*window->setting, index_folder().toStdString(), {{"/g", c.g_imported}, {"/h", c.h_imported}});
    window->folder_list = {"全部文件夹", "/g", "/h"};
    // The counts behind "105/400": inventory_image of image_total. They are the same in the last
    // row, where the gallery's record says it is complete and no note appears, so the record
    // decides and the counts only fill the text.
    window->gallery_info = ordered_json{{"/g", {{"image_total", 400}, {"inventory_image", 105}}}};
    window->ui->creditsLabel->setText("before");
    subject().set_value("selected_search_folder", c.range);
    search({pic});
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(" ").toStdString();
    ASSERT_TRUE(window->search_image_list.find(pic));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->ui->creditsLabel->text(), c.status);
    ASSERT_TRUE(search_session(*window).grid);
    // The note under the grid is checked apart from the status line and is empty when the searched
    // galleries are whole.
    EXPECT_EQ(search_session(*window).grid->standing_note(), c.note);
  }
}

// A gallery whose only scan failed before it stored anything is unfinished, searched
// alone or with all galleries, never a gallery of another model; a partly scanned one
// beside it takes part with what it stored and says so.
TEST_F(SearchImagesTest, AGalleryWhoseScanFailedWithNoRowsIsSaidToBeUnfinished) {
  give_engine();
  window->add_folder_category_threads = new FolderScanner(std::string("Setting.ini"), window.get());
  read_model_digests();  // as the engine's load does
  const std::string current = current_vector_identity(VectorKind::WholePicture).digest;
  const QString pic = picture("a.png");
  struct Case {
    const char* what;
    // The two refusals come first in the table, so no g1.index is written before the row that
    // needs it.
    bool with_partial;  // "/g" beside it: its first scan stopped after storing 105 of 400
    QString range;
    QString box;     // the refusal, or none
    QString status;  // the status line after the results
  };
  // Searched alone, "/f" gets the message for one gallery; as the only gallery of a search of all
  // it gets another. Beside "/g" the search goes ahead, and the status line joins the gallery left
  // out and the incomplete one with "；".
  const Case cases[] = {
      {"alone", false, "/f", QStringLiteral("提示/") + QString::fromUtf8(kGalleryScanUnfinishedMessage), ""},
      {"all galleries, the only one", false, "全部文件夹",
       QStringLiteral("提示/所有图库的扫描都未完成，请更新文件夹，扫描完成后再搜索"), ""},
      {"all galleries, beside a partly scanned one", true, "全部文件夹", "",
       "以下图库的扫描未完成，未参与搜索：/f；/g: 扫描未完成 105/400，搜索结果不完整"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json dict = ordered_json::object();
    // Its record as its failed import left it: no identity, no index file.
    dict["/f"] = ordered_json{{"folder", "/f"}, {"index_id", "f1"}, {"main_body", false}, {"image_storage_complete", 0}};
    // Removed for each row, so that the gallery has no index file to go by.
    QFile::remove(index_folder() + "/f1.index");
    if (c.with_partial) {
      dict["/g"] = ordered_json{{"folder", "/g"},       {"index_id", "g1"},
                                {"main_body", false},   {"image_storage_complete", 0},
                                {kRecordVectorIdentity, current}};
      std::ofstream(index_folder().toStdString() + "/g1.index") << "x";
    }
    // The all-galleries index of an earlier gallery.
    std::ofstream(index_folder().toStdString() + "/0.index") << "x";
    ASSERT_TRUE(window->setting->set_database_value("category_dict", dict).ok());
    // The range list follows the records, so that the window offers the galleries the settings
    // hold.
    window->folder_list = c.with_partial ? QStringList{"全部文件夹", "/f", "/g"} : QStringList{"全部文件夹", "/f"};
    window->gallery_info = ordered_json{{"/g", {{"image_total", 400}, {"inventory_image", 105}}}};
    window->ui->creditsLabel->setText("before");
    sink->boxes.clear();
    window->search_image_list.clear();
    const size_t queries_before = engine->calls.size();
    subject().set_value("selected_search_folder", c.range);
    search({pic});
    if (!c.box.isEmpty()) {
      EXPECT_EQ(boxes(), QStringList{c.box});
      EXPECT_EQ(engine->calls.size(), queries_before) << "a refused search asks the engine nothing";
      continue;
    }
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(" ").toStdString();
    ASSERT_TRUE(window->search_image_list.find(pic));
    EXPECT_TRUE(wait_until([&] { return window->ui->creditsLabel->text() == c.status; }))
        << window->ui->creditsLabel->text().toStdString();
  }
}

TEST_F(SearchImagesTest, AGalleryBeingScannedIsNotSaidToLackItsIndex) {
  window->add_folder_category_threads = new FolderScanner(std::string("Setting.ini"), window.get());
  const QString folder = QString::fromStdString(place.path("cats"));
  QDir().mkpath(folder);
  ordered_json record{{"folder", folder.toStdString()}, {"scan_or_in", "in"}, {"main_body", false}};
  ASSERT_TRUE(window->setting->save_category_dict(record));  // its first scan has not finished
  struct Case {
    std::pair<bool, std::string> answer;
    QString shown;
  };
  // The same unfinished gallery with two faults: a missing index is what a running scan leads one
  // to expect and is reported as unfinished, while a damaged one keeps its own message. Without
  // counts in gallery_info the text has no numbers.
  const Case cases[] = {
      {{false, "索引不存在"}, folder + ": 扫描未完成"},
      // Damage is damage, scanned or not.
      {{false, "索引文件损坏，请联系客服解决"}, folder + ": 索引文件损坏，请联系客服解决"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.second);
    window->ui->creditsLabel->setText("before");
    window->folder_list = {"全部文件夹", folder};
    // One answer for the one gallery; the check of 0.index does not use it up.
    engine->gallery_answers = {c.answer};
    window->functions.init_load_index(*window);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->ui->creditsLabel->text(), c.shown);
  }
}

TEST_F(SearchImagesTest, ANewSearchOrAnEmptiedPageLeavesNoDetailsOfAPictureShownBefore) {
  give_engine();
  const QString pic = picture("a.png");
  PictureDetails& details = PictureDetails::of(*window);
  ASSERT_TRUE(details.custom_frame_2);
  // The session's own grid, because the date filter's signal comes from it and not from the
  // fixture's fake.
  ImageWidgetPictureButton* results = search_session(*window).grid;
  ASSERT_TRUE(results);
  // What a click on a tile of an earlier search left in the details column.
  const auto show_old_details = [&] {
    window->ui->image_name_label_2->setText("old.jpg");
    window->ui->image_name_label_2->setToolTip("old.jpg");
    window->ui->image_info_label_2->setText("图片信息");
    window->ui->image_show_label_2->setText("picture");
    details.custom_frame_2->add_widget("label", QStringLiteral("类型："));
    details.custom_frame_2->add_widget("button", QStringLiteral("导出图片"));
  };
  const auto details_left = [&] {
    // The details column may drop its widgets with deleteLater. Without this they would still be
    // found as children and count as left over.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList left;
    for (QLabel* l : {window->ui->image_name_label_2, window->ui->image_info_label_2, window->ui->image_show_label_2})
      if (!l->text().isEmpty()) left << l->text();
    if (!window->ui->image_name_label_2->toolTip().isEmpty()) left << "tool tip";
    // Class names instead of a number, so that a failure says what kind of widget was left.
    for (QWidget* w : details.custom_frame_2->get_frame()->findChildren<QWidget*>()) left << w->metaObject()->className();
    return left;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a search with hits", [&] { search({pic}); }},
      {"a search whose page is empty",
       [&] {
         engine->empty_hits = true;
         search({pic});
         // Set back, so that the row after it starts from an engine that finds something.
         engine->empty_hits = false;
       }},
      {"a date filter that empties the page",
       [&] {
         // The signal is sent by hand after the list has been emptied, in the order the page
         // relies on: it looks at the records left when the signal arrives.
         results->image_info_list = PictureRecords{};
         emit results->date_filtered();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show_old_details();
    // Makes sure there was something to clear; otherwise an empty column would pass without the
    // action having done anything.
    ASSERT_FALSE(details_left().isEmpty());
    c.act();
    EXPECT_EQ(details_left(), QStringList{});
  }
  // A filter that leaves pictures on the page keeps the details of the one clicked.
  show_old_details();
  // One picture is left this time, so the same signal must not touch the details.
  results->image_info_list = PictureRecords{QVariantMap{{"path", "/g/hit.jpg"}}};
  emit results->date_filtered();
  EXPECT_FALSE(details_left().isEmpty());
}

TEST_F(SearchImagesTest, TheFileDialogsSearchWhatWasPicked) {
  give_engine();
  window->search_image_list.insert("/kept", {});
  // Both dialogs are cancelled first: each is asked once, and no search follows.
  picked = {};
  window->functions.add_images_search(*window);
  window->functions.add_images_search_from_show(*window);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(window->search_image_list.keys(), QStringList{"/kept"});  // a cancel empties nothing
  EXPECT_EQ(asked[0].parent, window.get());
  EXPECT_EQ(asked[0].caption, "Select Files");
  EXPECT_TRUE(asked[0].filter.startsWith("图片文件 (*.")) << asked[0].filter.toStdString();
  EXPECT_TRUE(asked[0].filter.endsWith(");"));
  EXPECT_TRUE(asked[0].filter.contains("*.jpg") && asked[0].filter.contains("*.JPG"));
  // The dialog starts in a folder that exists, not at a file or a stale path.
  EXPECT_TRUE(QFileInfo(asked[0].start).isDir());

  picked = {picture("a.png"), picture("b.png")};
  window->functions.add_images_search(*window);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].files, picked);
  EXPECT_EQ(handed[0].position, 0);
  // The kept entry was still in the list when the dialog opened. It is gone before search_images
  // runs, which the recorder can see because it looks first.
  EXPECT_EQ(handed[0].map_size, 0);  // emptied before the search
  ASSERT_TRUE(wait_until([&] { return effects.count("splash closed") == 1; }));
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit1.jpg"});

  window->functions.add_images_search_from_show(*window);
  ASSERT_EQ(handed.size(), 2u);
  // Pictures added from the results page show the last one picked; those added from the start page
  // show the first.
  EXPECT_EQ(handed[1].position, -1);
  ASSERT_TRUE(wait_until([&] { return effects.count("splash closed") == 2; }));
  // Two pictures make two queries in each search. The second search has the numbers 3 and 4, and
  // position -1 picks b.png, the last, with hit4.
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/g/hit4.jpg"});
  EXPECT_EQ(left_keys(), picked);
}

TEST_F(SearchImagesTest, ImageShowShowsTheLastCropOrSaysThereIsNone) {
  // Called with no results at all: it warns, leaves the grid alone and sets btn_search_show to 1.
  image_show(*window);
  EXPECT_EQ(boxes(), QStringList{"提示/搜索结果异常"});
  EXPECT_EQ(window->btn_search_show, 1);
  EXPECT_TRUE(grid.calls.isEmpty());
  window->search_image_list.insert("/c1.jpg", {QVariantMap{{"path", "/h1"}}});
  window->search_image_list.insert("/c2.jpg", {QVariantMap{{"path", "/h2"}}});
  image_show(*window);
  // Without a position the last entry is shown, while the list on the left keeps both in order of
  // insertion.
  EXPECT_EQ(paths_of(grid.shown), QStringList{"/h2"});
  EXPECT_EQ(left_keys(), (QStringList{"/c1.jpg", "/c2.jpg"}));
  EXPECT_EQ(window->btn_search_show, 0);
  EXPECT_EQ(window->ui->stackedWidget->currentWidget(), window->ui->show);
}

TEST_F(SearchImagesTest, AnEngineThatCannotLoadSaysSoOnceEnabledAndOnEverySearch) {
  load_error = "no model file";
  // A disabled window stands for the start-up before the user may act. The error is held back
  // until the window is enabled.
  window->setEnabled(false);
  window->functions.init_load_index(*window);
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes(), QStringList{});
  // Enabling the window lets the held message out; the events have to run for it to appear.
  window->setEnabled(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes(), QStringList{"错误/模型加载失败: no model file"});
  window->functions.search_images(*window, {picture("a.png")}, 0);
  window->functions.search_images(*window, {picture("a.png")}, 0);
  // One from the start-up and one from each of the two searches. Other boxes are not counted.
  EXPECT_EQ(boxes().count("错误/模型加载失败: no model file"), 3);
  EXPECT_TRUE(effects.isEmpty());
}

// A query is read as the scan read the stored picture: a whole picture small, for
// the feature input alone; with subject recognition for the product detector, whose
// crops the scan embedded, while the whole picture (when there are no crops) is read
// as every scan reads it for its whole-picture entry: a JPEG that the detector's read
// decodes at another reduction is read once more as a scan of whole pictures reads it.
// A photograph-like JPEG of `size` in `dir`; its path, or empty when it cannot be
// written.
std::string camera_photo(const QString& dir, cv::Size size = cv::Size(4000, 3000)) {
  QDir().mkpath(dir);
  const std::string path =
      (dir + QStringLiteral("/camera-%1x%2.jpg").arg(size.width).arg(size.height)).toStdString();
  // Noise alone would be unlike a photo and costly to compress; the blur below turns it into soft
  // patches with detail that a different reduction would change.
  cv::Mat photo(size, CV_8UC3);
  cv::randu(photo, 0, 255);
  cv::GaussianBlur(photo, photo, cv::Size(31, 31), 9);
  return cv::imwrite(path, photo) ? path : std::string();
}

TEST(QueryReading, TheQueryFeedsTheModelThePixelsTheScanFed) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  const QString dir = QDir::tempPath() + QStringLiteral("/pixorant-query-reading-") + QString::number(QCoreApplication::applicationPid());
  struct Case {
    cv::Size size;
    bool read_again;  // the detector's read and the feature input's decode it differently
  };
  // 4000 x 3000: both at an eighth; 2880 x 1800: the detector's at a quarter.
  for (const Case& c : {Case{{4000, 3000}, false}, Case{{2880, 1800}, true}}) {
    const std::string path = camera_photo(dir, c.size);
    ASSERT_FALSE(path.empty());
    for (const bool detect : {false, true}) {
      SCOPED_TRACE(std::string(detect ? "subjects " : "whole pictures ") + std::to_string(c.size.width));
      FakeEngine engine;
      QueryPlan plan;
      // Never opened, since the fake answers without reading an index.
      plan.index_path = "/nowhere/1.index";
      plan.detect = detect;
      plan.temp_folder = dir;
      // The last argument asks whether the run should stop; here it never does.
      const RunOutcome out = run_queries(engine, {QString::fromStdString(path)}, plan, [] { return false; });
      ASSERT_TRUE(out.picture_errors.isEmpty()) << out.picture_errors.join(' ').toStdString();
      ASSERT_FALSE(engine.last_query.empty());
      // The scan's side of the comparison, reading the same file through the dataset that a scan
      // uses. The fake gives no crops, so the query with detection falls back to the whole picture
      // as well.
      const auto item = CustomDataset({path}, detect).get_item(0);
      ASSERT_TRUE(item && !item->failed());
      if (detect) {
        // whole_img is filled when the detector's read cannot serve the whole-picture entry, so it
        // is empty for 4000 x 3000 and set for 2880 x 1800.
        EXPECT_EQ(!item->whole_img.empty(), c.read_again);
        const cv::Mat& whole = item->whole_img.empty() ? item->origin_img : item->whole_img;
        ASSERT_EQ(engine.last_query.size(), whole.size());
        // The largest difference of any pixel is 0, so the two are identical and not merely close.
        EXPECT_EQ(cv::norm(engine.last_query, whole, cv::NORM_INF), 0);
        const auto whole_scan = CustomDataset({path}, false).get_item(0);
        ASSERT_TRUE(whole_scan && !whole_scan->failed());
        const ModelInput entry = make_feature_input(whole);
        ASSERT_TRUE(entry.ok());
        // The sizes are compared first, as memcmp below reads that many floats from both.
        ASSERT_EQ(entry.input.total(), whole_scan->img.total());
        EXPECT_EQ(std::memcmp(entry.input.data, whole_scan->img.data, whole_scan->img.total() * sizeof(float)), 0)
            << "a subject scan's whole entry and a whole-picture scan's are the same";
      } else {
        // Without detection the engine gets the picture before the feature input is made, so the
        // test makes that input from it and compares the result with the scan's.
        const ModelInput query = make_feature_input(engine.last_query);
        ASSERT_TRUE(query.ok());
        ASSERT_EQ(query.input.total(), item->img.total());
        EXPECT_EQ(std::memcmp(query.input.data, item->img.data, item->img.total() * sizeof(float)), 0);
      }
    }
  }
  QDir(dir).removeRecursively();
}

// A subject too small for the feature input in the picture read for the detector is
// cut from the file read again, for the query as for the scan: the same pixels.
TEST(QueryReading, ASmallSubjectIsCutFromTheFileReadAgainAsTheScanCutsIt) {
  const QString dir = QDir::tempPath() + QStringLiteral("/pixorant-query-subject-") + QString::number(QCoreApplication::applicationPid());
  const std::string path = camera_photo(dir);
  ASSERT_FALSE(path.empty());
  // Read at an eighth, 500 x 375: a 40 x 30 subject needs the file at the cap.
  const std::string coord = "100,140,100,130,0.9,0.0;";
  // The box is 140 - 100 = 40 wide and 130 - 100 = 30 high, measured in the reduced picture whose
  // size is checked below.
  const auto item = CustomDataset({path}, true).get_item(0);
  ASSERT_TRUE(item && !item->failed());
  ASSERT_EQ(item->origin_img.size(), cv::Size(500, 375));
  // The scan's own way to a sharper crop: it gets the path, the picture's full size and the first
  // read, so it can carry the box over to the larger read.
  const auto scan = sharper_crops(path, item->picture_size, item->origin_img, coord, item->file_stamp);
  ASSERT_TRUE(scan && scan->size() == 1u);
  // The 40 x 30 box at four times the scale of the first read.
  ASSERT_EQ(scan->front().size(), cv::Size(160, 120));
  FakeEngine engine;
  // The fake's own crop is 2 wide and takes no notice of the box; the box string is what lets the
  // run cut the subject again.
  engine.crops = 1;
  engine.coord = coord;
  QueryPlan plan;
  plan.index_path = "/nowhere/1.index";
  plan.detect = true;
  plan.temp_folder = dir;
  const RunOutcome out = run_queries(engine, {QString::fromStdString(path)}, plan, [] { return false; });
  ASSERT_TRUE(out.picture_errors.isEmpty()) << out.picture_errors.join(' ').toStdString();
  // A query 160 wide can come neither from the fake's 2-wide crop nor from the picture 500 wide,
  // so finding one shows that the subject was cut from the file read again.
  const auto searched = std::find_if(engine.calls.begin(), engine.calls.end(),
                                     [](const std::string& c) { return c.ends_with(" w160"); });
  EXPECT_NE(searched, engine.calls.end());
  QDir(dir).removeRecursively();
}

}  // namespace
}  // namespace pixorant
