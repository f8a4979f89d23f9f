// The galleries page's actions: the file manager, the recount, the failed-pictures
// dialog and its re-identification, the searches from the grid, the tips splash, the
// rescan of every gallery and the deletion from the tree's menu. The scan queue is the
// window's real one; its jobs are scripted processes of the job tests' host program.

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplashScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "ui/widgets/message_box.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "jobs/child_roles.h"
#include "jobs/folder_scanner.h"
#include "jobs/job_process_setup.h"
#include "jobs/scan_folder.h"
#include "jobs/scan_messages.h"
#include "jobs/scan_services.h"
#include "search/query_features.h"
#include "search/search.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/gallery_actions.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_controls.h"
#include "ui/behaviours/search_images.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/exception_table_window.h"
#include "ui/dialogs/main_body_window.h"
#include "ui/dialogs/process_window_del.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/custom_frame.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "fake_dialog_seams.h"
#include "support/child_processes.h"
#include "window_test_support.h"

namespace pixorant {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using uitest::FakeDialogSeams;
using uitest::RecordingSink;
using uitest::Workplace;

// A scripted job that runs until it is stopped.
const ordered_json kRunsUntilStopped = ordered_json::parse(R"([{"wait_stop_ms": 20000}])");

// The message sink, which also notes what the bottom bar and the progress row showed
// when each box came up.
class BarAtBoxSink : public RecordingSink {
 public:
  // Both readings are taken before the base class notes the box, so they show the window as it was
  // at the call. Entry i of each list belongs to box i only while the lists and boxes are cleared
  // together.
  void show(QWidget* parent, Kind kind, const QString& title, const QString& text) override {
    // "?" marks a label that is not set or already destroyed, so a check for "" passes only when a
    // live label is really empty.
    bar_at_box << (bar ? bar->text() : QStringLiteral("?"));
    // isHidden() is true only for a row hidden itself. isVisible() would also be false whenever
    // the window was never shown, as in the tests that do not call window.show().
    row_shown_at_box.push_back(row && !row->isHidden());
    RecordingSink::show(parent, kind, title, text);
  }
  // Guarded pointers turn null when the form's widgets die, so a box shown during teardown does
  // not reach a deleted label or frame.
  QPointer<QLabel> bar;
  QPointer<QFrame> row;
  QStringList bar_at_box;
  std::vector<bool> row_shown_at_box;
};

// The job processes this test started that run `role`.
std::vector<int> role_children(const std::string& role) {
  return testsupport::running_children(child_role_argument(role));
}

// A scan's report of `done` of `total` pictures stored, as a script step.
ordered_json counted(const std::string& folder, long long done, long long total) {
  // The folder is given as a full path, but the bar shows only its last part: counted(g, 4, 10)
  // for a gallery folder named g makes the bar read "g 识别中 4/10".
  FullReportFields f;
  f.processed_items = done;
  f.image_total = total;
  f.folder = folder;
  f.main_body = false;
  f.scan_or_in = "scan";
  ordered_json step = ordered_json::object();
  step["put"] = full_report(f);
  return step;
}

// Sets up a whole galleries page for each test. Jobs run as real child processes that follow the
// script in a gallery's record, while searches, recounts, file manager calls, questions and
// message boxes are only written to lists. A test stores galleries with gallery(), calls a page
// function or emits a signal, then compares waiting(), boxes() and the lists with the expected
// texts.
class GalleryActionsTest : public ::testing::Test {
 protected:
  // services() runs here, before the constructor's body, and reads sink. That works because sink
  // is declared ahead of window and is therefore already built.
  GalleryActionsTest() : window(services()) {
    set_child_program(JOBS_TEST_HOST);
    set_job_process_arguments_provider([] { return std::vector<std::string>{}; });
    scan_services().thumbnail_folder = [this] { return place.path("thumbs"); };
    // The grace is static and outlives the fixture, so the destructor sets it again for whatever
    // runs next.
    ScanFolder::set_stop_grace(30s);
    form.setupUi(&window);
    window.ui = &form;
    place.write_settings();
    window.setting = &SettingsManager::instance();
    // The recorders below are assigned after this call, so they stand whatever it put in those
    // slots.
    install_gallery_page(window.functions);
    // An empty file list is noted as "", so a repeat of the last queries still leaves an entry
    // that can be checked.
    window.functions.search_images = [this](WindowContext&, const QStringList& files, int) {
      searches << files.join(",");
    };
    // The number of boxes shown so far goes in front of the folders. "1:/x/g" therefore means that
    // one box was already up when the count of /x/g began, which checks the order as well as the
    // call.
    window.functions.count_folder_images = [this](WindowContext&, const QStringList& folders) {
      counts << QString::number(sink->boxes.size()) + ":" + folders.join(",");
    };
    auto& page = GalleryPage::of(window);
    page.dialogs = dialogs;
    page.show_in_file_manager = [this](const QString& path) { shown_in_manager << path; };
    window.sql = SQLiteSQLAL::create(std::make_shared<ConnPool>(place.path("img.db"), 2));
    window.functions.init_bottom_progress_frame(window);
    window.functions.init_add_category_process(window);
    window.functions.init_image_tree_widget(window);
    window.functions.init_combobox_search = init_combobox_search;
    window.setting_subject = &SettingSubjectFactory::create_setting_subject();
    // The label and the frame exist only since setupUi, so the sink cannot be given them when it
    // is built.
    sink->bar = form.version;
    sink->row = form.progress_frame;
  }
  // Stops the scans and lets events run for up to 10 s until the job thread is gone or its
  // processes have ended. Without this, child processes could still be working in the test's
  // folder while the members are destroyed. The wait's result is dropped on purpose: a slow stop
  // does not fail the test.
  ~GalleryActionsTest() override {
    if (FolderScanner* scanner = window.add_folder_category_threads) {
      scanner->stop_scan_folder();
      (void)QTest::qWaitFor(
          [&] { return !scanner->add_folder_thread() || scanner->add_folder_thread()->processes_ended(); }, 10000);
    }
    // Set after the wait, so that the stop above still runs under the short grace.
    ScanFolder::set_stop_grace(120s);
  }
  WindowServices services() {
    WindowServices s;
    s.messages = sink;
    s.delay_factor = 0.01;  // the 5 s confirmation takes 50 ms
    return s;
  }
  // A stored gallery whose scan jobs run `script`.
  std::string gallery(const std::string& name, const ordered_json& script = ordered_json::array()) {
    // The folder has to exist before fs::canonical, which throws for a missing path. The canonical
    // form is used as the record's key and returned, so tests compare the same text even if the
    // temporary folder is reached through a link. Calling this again with the same name saves the
    // record anew, which is how a test swaps in another script.
    fs::create_directories(place.path(name));
    const std::string folder = fs::canonical(place.path(name)).string();
    ordered_json rec{{"folder", folder}, {"scan_or_in", "in"}, {"old_folder_time", "2024-05-01 10:00:00"},
                     {"image_storage_complete", 1}, {"test_script", script}};
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(SettingsManager::instance().save_category_dict(rec));
    return folder;
  }
  FolderScanner& scanner() { return *window.add_folder_category_threads; }
  // Lists the queued jobs as "folder|mode", front first. The running job is not among them: with a
  // running and b queued, the result is just b's "…/b|scan".
  QStringList waiting() {
    QStringList out;
    for (const auto& job : scanner().folder_queue())
      out << QString::fromStdString(job->value("folder", "") + "|" + job->value("scan_or_in", ""));
    return out;
  }
  QStringList boxes() const {
    QStringList out;
    for (const auto& b : sink->boxes) out << b.title + "|" + b.text;
    return out;
  }

  // Members are destroyed in reverse order, so the window goes before the sink and the seams it
  // uses, and the workplace goes last. Keep place, sink and dialogs ahead of window.
  Workplace place;
  std::shared_ptr<BarAtBoxSink> sink = std::make_shared<BarAtBoxSink>();
  std::shared_ptr<FakeDialogSeams> dialogs = std::make_shared<FakeDialogSeams>();
  WindowContext window;
  Ui_MainWindow form;
  QStringList searches, counts, shown_in_manager;
};

TEST_F(GalleryActionsTest, TheFileManagerGetsTheAbsolutePathWithLinksResolved) {
  const std::string real = gallery("real");
  fs::create_directory_symlink(real, place.path("link"));
  struct Case {
    QString given;
    QString expected;
  };
  // The third case is relative, so it holds only while the workplace is the process's current
  // folder. In the last case the link is resolved even though the file behind it is missing:
  // link/gone.jpg becomes real/gone.jpg.
  const Case cases[] = {
      {QString::fromStdString(place.path("link")), QString::fromStdString(real)},
      {QString::fromStdString(place.path("real/../link")), QString::fromStdString(real)},
      {"link", QString::fromStdString(real)},  // relative to the current folder
      // Not checked first: a missing path still goes to the file manager.
      {QString::fromStdString(place.path("link/gone.jpg")), QString::fromStdString(real + "/gone.jpg")},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the comparison also proves that exactly one path was handed over.
    shown_in_manager.clear();
    openInFolder(window, c.given);
    EXPECT_EQ(shown_in_manager, QStringList{c.expected}) << c.given.toStdString();
  }
  EXPECT_TRUE(boxes().isEmpty());
}

TEST_F(GalleryActionsTest, ARecountTellsTheUserFirstAndCountsOnlyThatGallery) {
  const std::string g = gallery("g");
  push_gallery_info(window, QString::fromStdString(g));
  EXPECT_EQ(boxes(), QStringList{"提示|正在后台扫描图库信息，请点击左侧的文件夹刷新查看扫描结果"});
  EXPECT_EQ(counts, QStringList{"1:" + QString::fromStdString(g)});  // the box was up when the count began
}

TEST_F(GalleryActionsTest, TheGridAndTheTreeReachTheSearchTheTipsAndTheScanQueue) {
  auto& page = GalleryPage::of(window);
  // The signals are emitted directly, so what is tested is their connection to the page's actions,
  // not the mouse handling that would raise them.
  emit page.image_widget_picture->gallerySearchPath("/p/a.jpg");
  emit page.image_widget_picture->ReSearch(1);
  EXPECT_EQ(searches, (QStringList{"/p/a.jpg", ""}));  // the picture, then the last queries again

  // The number picks the action: 1 opens the splash, 2 takes it away and 3 leaves it alone. No
  // events run between the last emit and its check, so the pointer has to be cleared within the
  // call itself.
  emit page.image_tree_widget->show_tips_image(1);
  ASSERT_TRUE(page.tips_splash);
  EXPECT_TRUE(page.tips_splash->isVisible());
  emit page.image_tree_widget->show_tips_image(3);  // nothing
  EXPECT_TRUE(page.tips_splash && page.tips_splash->isVisible());
  emit page.image_tree_widget->show_tips_image(2);
  EXPECT_FALSE(page.tips_splash);

  // Gallery a holds the queue until it is stopped, so b has to wait and can be seen there. With an
  // empty script a might end first and let b start.
  const std::string a = gallery("a", kRunsUntilStopped), b = gallery("b");
  emit page.image_tree_widget->scan_folder(QString::fromStdString(a));
  emit page.image_tree_widget->scan_folder(QString::fromStdString(b));
  EXPECT_TRUE(scanner().runs_gallery(a));
  EXPECT_EQ(waiting(), QStringList{QString::fromStdString(b) + "|scan"});
}

// The panel's button with `text`, once the widgets of earlier fills have gone.
QPushButton* panel_button(QWidget* panel, const QString& text) {
  // Running events lets widgets due for deletion go first. Otherwise findChildren could return a
  // button of an earlier fill with the same text, which acts on the wrong folder.
  QTest::qWait(20);
  for (auto* b : panel->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST_F(GalleryActionsTest, ThePanelsButtonsActOnTheFolderOrPictureShownLast) {
  // The running gallery keeps the queue busy, so an update asked for from the panel stays visible
  // in waiting(). The panel is filled for first and then for shown, and a button still tied to
  // first would give the wrong path below.
  const std::string running = gallery("running", kRunsUntilStopped), first = gallery("first");
  const std::string shown = gallery("shown");
  fs::create_directories(shown + "/sub");
  auto& page = GalleryPage::of(window);
  ASSERT_TRUE(page.custom_frame);
  EXPECT_EQ(page.custom_frame->get_frame(), form.gallery_image_label);
  scan_one_folder(window, QString::fromStdString(running));
  auto& tree = *page.image_tree_widget;
  emit tree.show_folder_info(1, QString::fromStdString(first));
  emit tree.show_folder_info(1, QString::fromStdString(shown));
  EXPECT_EQ(form.image_info_label->text(), "文件夹信息");
  const QString path = QString::fromStdString(shown);

  panel_button(form.gallery_image_label, "更新文件夹")->click();
  EXPECT_EQ(waiting(), QStringList{path + "|scan"});
  panel_button(form.gallery_image_label, "在资源管理器中打开")->click();
  EXPECT_EQ(shown_in_manager, QStringList{path});
  panel_button(form.gallery_image_label, "刷新文件夹信息")->click();
  // The 1 also shows that neither the update nor the file manager button before it raised a box.
  EXPECT_EQ(counts, QStringList{"1:" + path});
  panel_button(form.gallery_image_label, "查看异常图片")->click();
  ASSERT_TRUE(page.my_table_widget);
  EXPECT_EQ(page.my_table_widget->windowTitle(), ExceptionTableWindow::title_for(path));
  page.my_table_widget->close();

  // A sub-folder offers only its path and the file manager.
  emit tree.show_folder_info(0, path + "/sub");
  EXPECT_FALSE(panel_button(form.gallery_image_label, "更新文件夹"));
  panel_button(form.gallery_image_label, "在资源管理器中打开")->click();
  EXPECT_EQ(shown_in_manager.last(), path + "/sub");

  // A picture of the grid: its search takes that picture.
  const QString picture = path + "/a.jpg";
  QImage(40, 30, QImage::Format_RGB32).save(picture);
  emit page.image_widget_picture->itemClickedPath(picture);
  // The picture's panel may be filled only after the signal returns, so its button is polled for
  // instead of being read once.
  QTRY_VERIFY(panel_button(form.gallery_image_label, "以图搜图"));
  EXPECT_EQ(form.image_info_label->text(), "图片信息");
  panel_button(form.gallery_image_label, "以图搜图")->click();
  EXPECT_EQ(searches, QStringList{picture});
}

TEST_F(GalleryActionsTest, TheFailedPicturesDialogQueuesItsReIdentificationBehindTheRunningScan) {
  const std::string a = gallery("a", kRunsUntilStopped), b = gallery("b");
  scan_one_folder(window, QString::fromStdString(a));
  ASSERT_TRUE(scanner().runs_gallery(a));

  show_exception_image_table(window, QString::fromStdString(b));
  // A guarded pointer, so that the test can tell a dialog that was deleted from one that was
  // merely closed or hidden.
  QPointer<ExceptionTableWindow> first = GalleryPage::of(window).my_table_widget;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parentWidget(), nullptr);
  EXPECT_EQ(first->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(first->isVisible());

  // A second opening replaces the first.
  show_exception_image_table(window, QString::fromStdString(b));
  QPointer<ExceptionTableWindow> table = GalleryPage::of(window).my_table_widget;
  ASSERT_TRUE(table);
  // Holds whether the first dialog is already deleted, and first therefore null, or still waits
  // for its deletion. The next line waits until it is gone.
  EXPECT_NE(table, first);
  QTRY_VERIFY(!first);

  emit table->exception_image_re_identify(QStringList{"/x/1.jpg", "/x/2.png"});
  ASSERT_EQ(waiting(), QStringList{QString::fromStdString(b) + "|exception"});
  // Two plain strings in braces make a JSON array of two items. An object would need each item to
  // be a pair that starts with a string.
  EXPECT_EQ(scanner().folder_queue().front()->at("exception_image_list"),
            (ordered_json{"/x/1.jpg", "/x/2.png"}));

  // Without a picture table nothing can be listed: no dialog.
  table->close();
  // The page's pointer must be empty before the next call, or the last check would find this
  // dialog instead of proving that none was opened.
  QTRY_VERIFY(!table);
  window.sql.reset();
  show_exception_image_table(window, QString::fromStdString(b));
  EXPECT_FALSE(GalleryPage::of(window).my_table_widget);
}

TEST_F(GalleryActionsTest, UpdatingAllGalleriesAsksFirstAndOnYesRescansEachInStoredOrder) {
  const std::string a = gallery("a", kRunsUntilStopped), b = gallery("b"), c = gallery("c");
  // The answer No comes first: the question is asked, yet nothing runs and nothing is queued.
  // After Yes, a blocks the queue, so b and c stay in it and show their order.
  dialogs->yes = false;
  window.functions.update_all_pictures(window);
  EXPECT_EQ(dialogs->question_titles, QStringList{"扫描"});
  EXPECT_EQ(dialogs->questions, QStringList{"你确定要更新全部图库吗?"});
  EXPECT_FALSE(scanner().currently_scanning());
  EXPECT_TRUE(waiting().isEmpty());

  dialogs->yes = true;
  window.functions.update_all_pictures(window);
  EXPECT_TRUE(scanner().runs_gallery(a));
  EXPECT_EQ(waiting(), (QStringList{QString::fromStdString(b) + "|scan", QString::fromStdString(c) + "|scan"}));
}

TEST_F(GalleryActionsTest, TheDesktopQuestionIsTitledDefaultsToNoAndDoesNotWait) {
  const std::string a = gallery("a", kRunsUntilStopped);
  GalleryPage::of(window).dialogs = desktop_dialog_seams();
  window.show();
  // No has to come before Yes. Yes starts a job that runs until it is stopped, and the check in
  // the next round that nothing is being scanned would then fail.
  for (const bool yes : {false, true}) {
    window.functions.update_all_pictures(window);  // returns with the box up
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "扫描");
    EXPECT_EQ(box->text(), "你确定要更新全部图库吗?");
    ASSERT_TRUE(box->defaultButton());
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    EXPECT_FALSE(scanner().currently_scanning());
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    // Waiting for the box to close also runs the events that may carry the answer, so the scan is
    // looked at only afterwards.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    EXPECT_EQ(scanner().runs_gallery(a), yes);
  }
}

TEST_F(GalleryActionsTest, ADeletedGallerysWaitingImportIsDropped) {
  const std::string a = gallery("a", kRunsUntilStopped);
  // Made by hand and not with gallery(), which would store a record. The last check needs a folder
  // that never had one.
  fs::create_directories(place.path("new"));
  const std::string fresh = fs::canonical(place.path("new")).string();
  scan_one_folder(window, QString::fromStdString(a));
  add_folder_category(window, ordered_json{{"folder", fresh}, {"scan_or_in", "in"}});
  ASSERT_EQ(waiting(), QStringList{QString::fromStdString(fresh) + "|in"});

  del_picture(window, QString::fromStdString(fresh));
  EXPECT_TRUE(waiting().isEmpty());
  EXPECT_EQ(boxes(), QStringList{"提示|删除成功"});
  // Once the running job has ended nothing brings the deleted gallery's record back.
  scanner().stop_running_job();
  // Once the running job is over, a job left in the queue would get its turn. Only after this wait
  // does an empty record show that the import was really dropped.
  QTRY_VERIFY_WITH_TIMEOUT(!scanner().currently_scanning(), 10000);
  EXPECT_TRUE(SettingsManager::instance().get_category_dict(fresh).empty());
}

TEST_F(GalleryActionsTest, TheTreesMenuDeletesAGalleryAfterTheDelayedConfirmation) {
  const std::string kept = gallery("kept"), doomed = gallery("doomed");
  window.functions.add_picture_from_setting(window);
  window.show();
  auto& tree = *GalleryPage::of(window).image_tree_widget;
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  tree.setCurrentItem(tree.topLevelItem(1));
  // This action shares nothing but its text with the tree's own menu, so the text alone must be
  // enough to select the deletion.
  QAction remove(QStringLiteral("在软件内删除文件夹"));
  tree.process_trigger(&remove);

  auto* box = qobject_cast<DelayedMessageBox*>(QApplication::activeModalWidget());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "您确定要删除吗?");
  EXPECT_FALSE(box->yes_button->isEnabled());  // five steps before Yes can be pressed
  EXPECT_EQ(tree.topLevelItemCount(), 2);
  // The shortened delay still needs events to run. Clicking a disabled button does nothing, so the
  // click has to wait for this.
  QTRY_VERIFY(box->yes_button->isEnabled());
  box->yes_button->click();

  // The deletion goes on after the click returns. Its box is the sign that it is over, so the tree
  // and the records are read only then.
  QTRY_VERIFY_WITH_TIMEOUT(!sink->boxes.empty(), 10000);
  EXPECT_EQ(boxes(), QStringList{"提示|删除成功"});
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  EXPECT_EQ(ImageTreeWidget::item_path(tree.topLevelItem(0)), QString::fromStdString(kept));
  EXPECT_TRUE(SettingsManager::instance().get_category_dict(doomed).empty());
  EXPECT_FALSE(SettingsManager::instance().get_category_dict(kept).empty());
}

TEST_F(GalleryActionsTest, AnEngineThatFailedToLoadRefusesAdding) {
  search_session(window).load_error = QStringLiteral("model file missing");
  // The fake has a folder ready to hand out, so only the refusal can explain that none was asked
  // for and that no window opened.
  dialogs->directories = {QString::fromStdString(place.path("x"))};
  window.functions.open_main_body_window(window);
  EXPECT_EQ(boxes(), QStringList{"错误|模型加载失败: model file missing"});
  EXPECT_TRUE(dialogs->starts.isEmpty());  // no folder was asked for
  EXPECT_FALSE(GalleryPage::of(window).main_Body_Window);
}

}  // namespace
}  // namespace pixorant

namespace pixorant {
namespace {

// Every end of a job takes what the job wrote off the bottom bar, in the turn of its
// box: killed, failed, or stopped by "暂停", which says so instead.
TEST_F(GalleryActionsTest, EveryEndOfAScanTakesItsTextOffTheBottomBarInTheTurnOfItsBox) {
  enum class End { Killed, Failed, Paused };
  struct Case {
    const char* what;
    End end;
    QString before_end;  // what the bar reads while the job runs
  };
  const Case cases[] = {
      {"killed while it walks the folder", End::Killed, "已发现 12 张图片"},
      {"killed while it counts", End::Killed, "g 识别中 4/10"},
      {"failed while it counts", End::Failed, "g 识别中 4/10"},
      {"paused while it counts", End::Paused, "g 识别中 4/10"},
  };
  auto& page = GalleryPage::of(window);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round uses the same gallery name, so the folder is emptied of what the round before
    // left in it.
    fs::remove_all(place.path("g"));
    ordered_json script = ordered_json::parse(R"([{"put": {"label_text": "已发现 12 张图片"}}])");
    // Called first for the canonical path, which the counted step needs. The second call below
    // saves the record again, now with the finished script.
    const std::string g = gallery("g");
    if (c.before_end.contains("识别中")) script.push_back(counted(g, 4, 10));
    // The pause gives the test time to see the bar's text before the failure takes it away.
    // Without it the wait for before_end could miss the text.
    if (c.end == End::Failed) script.push_back(ordered_json::parse(R"({"sleep_ms": 500})"));
    if (c.end == End::Failed) script.push_back(ordered_json::parse(R"({"text": "扫描失败: 模型无法加载"})"));
    else script.push_back(ordered_json::parse(R"({"wait_stop_ms": 20000})"));
    script.push_back(ordered_json::parse(R"({"return_if_stopped": true})"));
    gallery("g", script);
    // The boxes and the two lists taken with them are emptied together so that index 0 means this
    // round's box. The counts are emptied too, as a new entry there is what tells that the job has
    // ended.
    sink->boxes.clear();
    sink->bar_at_box.clear();
    sink->row_shown_at_box.clear();
    counts.clear();
    scan_one_folder(window, QString::fromStdString(g));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.version->text() == c.before_end; }, 20000))
        << form.version->text().toStdString();
    // Only the counting cases check the row. They need it shown now, so that finding it hidden at
    // the box later means that it was taken away.
    if (c.before_end.contains("识别中")) EXPECT_FALSE(form.progress_frame->isHidden());
    if (c.end == End::Killed) {
      const std::vector<int> scans = role_children("scan");
      // Exactly one process may match. A second one, left over from an earlier round, would make
      // it unclear which job the signal ends.
      ASSERT_EQ(scans.size(), 1u);
      ASSERT_EQ(::kill(scans[0], SIGKILL), 0);
    }
    if (c.end == End::Paused) {
      ASSERT_TRUE(page.start_button);
      page.start_button->click();
      // Said at once, before the job's processes have ended.
      EXPECT_EQ(form.version->text(), "g 扫描已暂停");
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !sink->boxes.empty(); }, 20000)) << "no box";
      // Exactly one box: a killed or failed job must not be reported twice.
      ASSERT_EQ(sink->bar_at_box.size(), 1);
      EXPECT_EQ(sink->bar_at_box[0], "") << "the bar outlived its job";
      EXPECT_FALSE(sink->row_shown_at_box[0]) << "the row and its 暂停 outlived their job";
      if (c.end == End::Killed) EXPECT_EQ(boxes(), QStringList{"错误|扫描进程意外结束（信号 SIGKILL），本次扫描未完成"});
      else EXPECT_EQ(boxes(), QStringList{"错误|扫描失败: 模型无法加载"});
    }
    // Its processes end: the job's end counts the gallery again and leaves the bar as it was.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !counts.isEmpty(); }, 20000)) << "the job never ended";
    // A little more time for events, so that a late message of the ended job would still reach the
    // bar and be caught by the next check.
    QTest::qWait(50);
    EXPECT_EQ(form.version->text(), c.end == End::Paused ? "g 扫描已暂停" : "");
    if (c.end == End::Paused) EXPECT_TRUE(sink->boxes.empty());
  }
}

// A gallery is a search range from the moment it is added until it is deleted,
// whatever its scan does; one whose first scan was killed before it stored anything
// is said to be unfinished, never to be of another model.
TEST_F(GalleryActionsTest, AGalleryStaysASearchRangeAndItsKilledFirstScanIsUnfinished) {
  const std::string running = gallery("running", kRunsUntilStopped);
  // One picture gives the grid a count of 1, so its later fall to 0 proves that the page moved to
  // the new, empty gallery.
  QImage(40, 30, QImage::Format_RGB32).save(QString::fromStdString(running + "/a.jpg"));
  auto& page = GalleryPage::of(window);
  // The gallery shown before: its grid lists its picture.
  QTreeWidgetItem* shown = page.image_tree_widget->find_item(QString::fromStdString(running));
  if (!shown) {
    page.image_tree_widget->add_folder_picture(QString::fromStdString(running));
    shown = page.image_tree_widget->find_item(QString::fromStdString(running));
  }
  ASSERT_TRUE(shown);
  page.image_tree_widget->treeItemClicked(shown, 0);
  // -1 means that the grid has no list yet. It is kept apart from 0, so the later wait for an
  // empty grid cannot pass just because nothing was loaded.
  const auto grid_count = [&] {
    return page.image_widget_picture->image_info_list ? page.image_widget_picture->image_info_list->size() : -1;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid_count() == 1; }, 10000)) << grid_count();
  fs::create_directories(place.path("new"));
  const std::string fresh = fs::canonical(place.path("new")).string();
  const QString qfresh = QString::fromStdString(fresh);
  scan_one_folder(window, QString::fromStdString(running));
  ASSERT_TRUE(scanner().runs_gallery(running));
  // Added while another scan runs: its import waits and has stored no record yet.
  const ordered_json job{{"folder", fresh},
                         {"scan_or_in", "in"},
                         {"main_body", false},
                         {"test_script", ordered_json::parse(R"([{"put": {"label_text": "已发现 3 张图片"}},
                                                                 {"wait_stop_ms": 20000}])")}};
  add_folder_category(window, job);
  ASSERT_TRUE(SettingsManager::instance().get_category_dict(fresh).empty()) << "the import did not wait";
  // The folder is already a search range although no record of it exists, so the range cannot
  // depend on the import having started.
  EXPECT_TRUE(window.folder_list.contains(qfresh)) << window.folder_list.join(" ").toStdString();
  // The page shows the new gallery: not the grid of the one shown before.
  EXPECT_TRUE(QTest::qWaitFor([&] { return grid_count() == 0; }, 10000)) << grid_count();
  EXPECT_EQ(page.panel_gallery, qfresh);
  // Its turn comes; it is killed before it stored a picture.
  scanner().stop_running_job();
  // Only the new gallery's script reports 3 pictures, so this text shows that its import has taken
  // over from the stopped job.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.version->text() == "已发现 3 张图片"; }, 20000))
      << form.version->text().toStdString();
  const std::vector<int> scans = role_children("scan");
  // The stopped job's process must be gone by now, so the one left is the import, which runs under
  // the scan role too although its mode is "in".
  ASSERT_EQ(scans.size(), 1u);
  ASSERT_EQ(::kill(scans[0], SIGKILL), 0);
  // The stopped job's end may have added a count of its own gallery, so the new path is looked for
  // instead of just any entry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return counts.join(" ").contains(qfresh); }, 20000)) << "the job never ended";
  EXPECT_TRUE(window.folder_list.contains(qfresh)) << window.folder_list.join(" ").toStdString();
  EXPECT_EQ(form.version->text(), "");
  // One verdict: the panel says it is unfinished.
  EXPECT_EQ(gallery_verdict(window, qfresh), GalleryVerdict::ScanUnfinished);
  emit page.image_tree_widget->show_folder_info(1, qfresh);
  // Carries out the pending deletions now. Labels of an earlier fill would otherwise still be
  // children of the panel, and their texts would mix with those of the last one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (QLabel* label : form.gallery_image_label->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("状态：")) << texts.join(" ").toStdString();
  EXPECT_TRUE(texts.contains("扫描未完成，请更新文件夹")) << texts.join(" ").toStdString();
  // The rescan text must be absent as well, because showing both would give the user two different
  // verdicts on one gallery.
  EXPECT_FALSE(texts.contains("需要重新扫描")) << texts.join(" ").toStdString();
}

}  // namespace
}  // namespace pixorant
