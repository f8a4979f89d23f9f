// The main window's controls: the dispatched buttons, the page switches, the query
// crops' results, the tools page's tiles, paste, drop, the Paste keys, presses on the
// window and the close.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "jobs/folder_scanner.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"
#include "ui/window_test_support.h"
#include "ui/widgets/results_grid.h"

using namespace pixorant;
using namespace pixorant::uitest;

// Catches the browser pages the window opens.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // The handler is called by its name, "open", so it must be a slot of a class with Q_OBJECT; that
  // is why the moc file is included at the end. Only https links are caught.
  UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  // The registration is global and would otherwise keep pointing at a destroyed object.
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  QStringList urls;

 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

namespace {

// The whole style sheet of a title button, compared as text. The marked form differs from the
// plain one only by its text colour, so a changed space would already fail.
const QString kMarked = QStringLiteral(
    "QPushButton{border:none;color:rgb(161, 10, 255);}\nQPushButton:hover{background-color: rgb(189, 147, 249);}");
const QString kPlain =
    QStringLiteral("QPushButton{border:none;}\nQPushButton:hover{background-color: rgb(189, 147, 249);}");

// What the window writes on standard output while it lives.
class CoutCapture {
 public:
  // rdbuf() puts the new buffer in and returns the old one, which is kept for the destructor.
  // `out_` is declared before `old_` and so already exists when its buffer is taken.
  CoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  // std::cout must have its own buffer back before `out_` is destroyed, or later output would go
  // to a dead one.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return out_.str(); }
  void clear() { out_.str({}); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};


// Score and main_body are the same in each record, so two lists are equal exactly when their paths
// are, in order.
PictureRecords hits(std::initializer_list<const char*> paths) {
  PictureRecords out;
  for (const char* p : paths) out << QVariantMap{{"path", QString::fromUtf8(p)}, {"score", 90.5}, {"main_body", 0}};
  return out;
}

// The search calls, as (files, position).
struct SearchCall {
  QStringList files;
  // The position as the window passed it on: the tests expect -1 for a pasted bitmap or a drop,
  // and 0 for pasted files.
  int position;
};

class WindowControlsTest : public ::testing::Test {
 protected:
  // search_images is replaced before the window is built, so each search lands in `searches` with
  // its arguments. The other calls are read back from the log by name.
  void SetUp() override {
    place.write_settings();
    AppFunctions base = AppFunctions::defaults();
    base.search_images = [this](WindowContext&, const QStringList& files, int position) {
      searches.push_back({files, position});
    };
    window = std::make_unique<MainWindow>(nullptr, idle_services(log, sink, base));
    window->setEnabled(true);
    ui = window->ui;
  }
  void TearDown() override { window.reset(); }

  // The calls made since `from`, without the construction's.
  QStringList calls_since(qsizetype from) const { return log->calls().mid(from); }
  void settle_boxes() {
    // There is no group until a box has been toggled, so this may be called before that as well.
    if (window->group) window->group->setCurrentTime(500);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  QString temp_folder() const { return QString::fromStdString(place.path("data/temp_folder")); }
  // Writes a real PNG or a one-letter file. The format is given outright, so the file name's
  // ending plays no part in it.
  std::string make_file(const std::string& name, bool picture = false) {
    const std::string path = place.path(name);
    if (picture) QImage(4, 3, QImage::Format_RGB32).save(QString::fromStdString(path), "PNG");
    else std::ofstream(path) << "x";
    return path;
  }

  Workplace place;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<SearchCall> searches;
  std::unique_ptr<MainWindow> window;
  Ui_MainWindow* ui = nullptr;
  // A member is built before SetUp runs and destroyed after TearDown, so the capture covers the
  // window from construction to destruction.
  CoutCapture out;
};

}  // namespace

// Presses each button of the table and compares the logged calls, the opened pages and the printed
// line. The line is the last thing a press does, so it also shows that the row ran to its end.
TEST_F(WindowControlsTest, EveryDispatchedButtonRunsItsRowThenWritesItsLine) {
  // The three web links are built from this host. It is a static setting, so the end of the test
  // sets it again.
  Settings::set_service_host("pages.example.org");
  UrlCatcher catcher;
  struct Row {
    QAbstractButton* button;
    QStringList calls;
    QStringList urls;
  };
  const QString site = QStringLiteral("https://pages.example.org");
  const Row rows[] = {
      {ui->extraCloseColumnBtn, {}, {}},
      {ui->title_search, {}, {}},
      {ui->title_picture, {"init_image_tree_widget", "add_picture_from_setting"}, {}},
      {ui->title_tool, {}, {}},
      {ui->search_file, {"add_images_search"}, {}},
      {ui->add_images, {"add_images_search_from_show"}, {}},
      {ui->add_picture_main_body, {"open_main_body_window"}, {}},
      {ui->scan_picture, {"update_all_pictures"}, {}},
      {ui->btn_like_search, {"like_search_filename"}, {}},
      {ui->btn_setting, {"open_setting_window"}, {}},
      {ui->btn_about, {"open_about"}, {}},
      {ui->check_update_btn, {"check_version"}, {}},
      {ui->btn_tutorial, {}, {site}},
      {ui->feedback, {}, {site + "/feedback/"}},
      {ui->contact_us, {}, {site + "/contact-us/"}},
      {ui->main_body_button_main, {"clicked_main_body_button"}, {}},
      {ui->main_body_button_sub, {"clicked_main_body_button"}, {}},
  };
  // Each recorder notes whether the row's line was already out when it ran.
  AppFunctions& f = window->functions;
  // The output is cleared before each click, so a "pressed!" found here can only come from the row
  // now running.
  const auto late = [this] { return out.text().find("pressed!") != std::string::npos; };
  bool any_late = false;
  std::vector<bool> main_flags;
  // Wraps the recorder already in place. The old function is copied into `inner` before the new
  // one is assigned, so the call is still logged.
  f.check_version = [&, inner = f.check_version](WindowContext& w, bool start_flag) {
    any_late |= late();
    EXPECT_FALSE(start_flag);
    inner(w, start_flag);
  };
  // Both main body buttons log the same name; the flag tells them apart, true for the first and
  // false for the second.
  f.clicked_main_body_button = [&, inner = f.clicked_main_body_button](WindowContext& w, bool is_main) {
    any_late |= late();
    main_flags.push_back(is_main);
    inner(w, is_main);
  };
  for (const Row& row : rows) {
    const QString name = row.button->objectName();
    // The buttons in the settings box are recognised by their parent. Pressing one also closes the
    // box, which is why it is opened first and measured afterwards.
    const bool in_right_box = row.button->parentWidget()->objectName() == "topMenus";
    if (in_right_box) {
      UIFunctions::toggleRightBox(*window, true);  // the box is open when its buttons are pressed
      settle_boxes();
      ASSERT_EQ(ui->extraRightBox->width(), 240) << name.toStdString();
    }
    // Taken after the box has been opened, so that only what the click itself causes is compared.
    const qsizetype from = log->calls().size();
    catcher.urls.clear();
    out.clear();
    row.button->click();
    EXPECT_EQ(calls_since(from), row.calls) << name.toStdString();
    EXPECT_EQ(catcher.urls, row.urls) << name.toStdString();
    // The whole output must be this one line; a second line or an added message would fail.
    EXPECT_EQ(out.text(), "Button \"" + name.toStdString() + "\" pressed!\n");
    if (in_right_box) {
      settle_boxes();
      EXPECT_EQ(ui->extraRightBox->width(), 0) << name.toStdString();
      EXPECT_EQ(ui->settingsTopBtn->styleSheet(), "") << name.toStdString();
    }
  }
  // No recorder found the line already written, so the function runs before the line is printed.
  EXPECT_FALSE(any_late);
  EXPECT_EQ(main_flags, (std::vector<bool>{true, false}));
  // A button of no row still writes its line.
  QPushButton stray;
  stray.setObjectName(QStringLiteral("stray"));
  QObject::connect(&stray, &QPushButton::clicked, window.get(), &MainWindow::buttonClick);
  out.clear();
  stray.click();
  EXPECT_EQ(out.text(), "Button \"stray\" pressed!\n");
  Settings::set_service_host("www.pixorant.com");
}

// An exception from a row is caught in buttonClick and logged under that name. The line after the
// row is skipped, and the window stays usable.
TEST_F(WindowControlsTest, AFailingRowEndsWithoutItsLineAndTheNextPressWorks) {
  int calls = 0;
  // Throws on the first call only, so the second press can show that nothing was left blocked.
  window->functions.open_setting_window = [&](WindowContext&) {
    if (++calls == 1) throw std::runtime_error("settings dialog broke");
  };
  UIFunctions::toggleRightBox(*window, true);
  settle_boxes();
  out.clear();
  ui->btn_setting->click();
  EXPECT_EQ(out.text(), "");
  EXPECT_NE(place.log_text().find("buttonClick: settings dialog broke"), std::string::npos);
  // What ran before the failure stays: the box is closing.
  settle_boxes();
  EXPECT_EQ(ui->extraRightBox->width(), 0);
  // The box is closed by now, but click() needs only an enabled button, not a visible one.
  ui->btn_setting->click();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.text(), "Button \"btn_setting\" pressed!\n");
}

// The search button leads to one of two pages, the query page or the results page, and
// btn_search_show decides which at each press.
TEST_F(WindowControlsTest, TitleSearchShowsTheSearchPageToReturnTo) {
  struct Step {
    int btn_search_show;
    QWidget* page;
  };
  // The third step goes back to 1, so a page that was chosen once and then kept would fail.
  for (const Step& s : {Step{1, ui->search}, Step{0, ui->show}, Step{1, ui->search}}) {
    // Cleared before the press, so the 1 checked below must come from the press itself.
    window->btn_search_page = 0;
    window->btn_search_show = s.btn_search_show;
    ui->title_search->click();
    EXPECT_EQ(ui->stackedWidget->currentWidget(), s.page) << s.btn_search_show;
    EXPECT_EQ(window->btn_search_page, 1);
    EXPECT_EQ(ui->title_search->styleSheet(), kMarked);
    EXPECT_EQ(ui->title_picture->styleSheet(), kPlain);
    EXPECT_EQ(ui->title_tool->styleSheet(), kPlain);
  }
}

TEST_F(WindowControlsTest, GalleriesPageIsBuiltOnceAndAFailedBuildIsRetried) {
  EXPECT_EQ(ui->title_picture->styleSheet(), "");  // nothing marked after set-up
  int builds = 0;
  // Replaces the recorder, so the builds are counted here and do not appear in the log.
  window->functions.init_image_tree_widget = [&](WindowContext&) {
    if (++builds == 1) throw std::runtime_error("tree broke");
  };
  ui->title_picture->click();
  // The flag means the page is still to be built. After a failed build it stays set, and neither
  // the page shown nor the section flag has changed.
  EXPECT_TRUE(window->tree_init);
  EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->search);
  EXPECT_EQ(window->btn_search_page, 1);

  const qsizetype from = log->calls().size();
  // The second press builds the page and the third only shows it. Over both, the log holds a
  // single add_picture_from_setting, so that call belongs to the build and not to every visit.
  ui->title_picture->click();
  ui->title_picture->click();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(calls_since(from), QStringList{"add_picture_from_setting"});
  EXPECT_FALSE(window->tree_init);
  EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->picture_tree);
  EXPECT_EQ(window->btn_search_page, 0);
  EXPECT_EQ(ui->title_picture->styleSheet(), kMarked);
  EXPECT_EQ(ui->title_search->styleSheet(), kPlain);
  EXPECT_EQ(ui->title_tool->styleSheet(), kPlain);
}

// The flag is 1 after the search page and 0 after the galleries page. Opening the tools page must
// keep either value, because the paste keys go by it.
TEST_F(WindowControlsTest, ToolsPageKeepsTheSectionFlag) {
  for (QAbstractButton* before : {static_cast<QAbstractButton*>(ui->title_search),
                                  static_cast<QAbstractButton*>(ui->title_picture)}) {
    before->click();
    const int flag = window->btn_search_page;
    ui->title_tool->click();
    EXPECT_EQ(window->btn_search_page, flag) << before->objectName().toStdString();
    EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->Tool);
    int marked = 0;
    for (QPushButton* b : {ui->title_search, ui->title_picture, ui->title_tool}) {
      // The comparison counts as 1 or 0, so the sum is the number of marked buttons; exactly one
      // may be marked, and it must be the tools button.
      marked += b->styleSheet() == kMarked;
      EXPECT_TRUE(b->styleSheet() == kMarked || b->styleSheet() == kPlain);
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(ui->title_tool->styleSheet(), kMarked);
  }
}

// The results are kept under the path of the query crop. The first known crop fills the grid with
// init_table, and later ones go through update_table.
TEST_F(WindowControlsTest, QueryCropResultsFillTheGridFirstThenUpdateIt) {
  FakeGrid grid;
  window->image_show_right = &grid;
  window->search_image_list.insert("/tmp/a.jpg", hits({"/g/1.jpg", "/g/2.jpg"}));
  window->search_image_list.insert("/tmp/b.jpg", hits({"/g/3.jpg"}));
  // An empty path and one without results must not touch the grid, nor use up the first fill.
  window->get_current_label_path("");
  window->get_current_label_path("/tmp/unknown.jpg");
  EXPECT_TRUE(grid.calls.isEmpty());
  window->get_current_label_path("/tmp/a.jpg");
  window->get_current_label_path("/tmp/b.jpg");
  EXPECT_EQ(grid.calls, (QStringList{"init_table", "update_table"}));
  EXPECT_EQ(grid.shown, hits({"/g/3.jpg"}));
  // The grid is local to this test while the window lives until TearDown, so the pointer is
  // cleared before the grid goes.
  window->image_show_right = nullptr;
}

TEST_F(WindowControlsTest, TilePressesEndAtTheTileAndOnlyLeftOpens) {
  struct Case {
    QFrame* tile;
    Qt::MouseButton button;
    QStringList calls;
  };
  const Case cases[] = {
      {ui->face_frame, Qt::LeftButton, {"open_face_window"}},
      {ui->face_frame, Qt::RightButton, {}},
      {ui->face_frame, Qt::MiddleButton, {}},
      {ui->camera_frame, Qt::LeftButton, {"open_camera_window"}},
      {ui->camera_frame, Qt::RightButton, {}},
      {ui->camera_frame, Qt::MiddleButton, {}},
  };
  ui->title_tool->click();
  window->resize(1225, 782);
  EXPECT_TRUE(ui->face_frame->hasMouseTracking());
  EXPECT_TRUE(ui->camera_frame->hasMouseTracking());
  for (const Case& c : cases) {
    // A left press that reached the window would clear this text and write a "Mouse click" line.
    // Both are checked below, since an event that a tile ignored would be passed up to its
    // parents.
    ui->creditsLabel->setText(QStringLiteral("状态"));
    out.clear();
    const qsizetype from = log->calls().size();
    QTest::mousePress(c.tile, c.button, {}, QPoint(5, 5));
    QTest::mouseRelease(c.tile, c.button, {}, QPoint(5, 5));
    EXPECT_EQ(calls_since(from), c.calls) << c.tile->objectName().toStdString() << " " << c.button;
    // The window's own press handling never saw it.
    EXPECT_EQ(ui->creditsLabel->text(), "状态");
    EXPECT_EQ(out.text().find("Mouse click"), std::string::npos);
  }
}

TEST_F(WindowControlsTest, OnlyALeftPressOnTheWindowClearsTheStatusLine) {
  struct Case {
    Qt::MouseButtons held;
    bool cleared;
    const char* line;
  };
  // The event's own button is always the left one and only the held buttons vary, so the decision
  // rests on these. It needs exactly one button: left and right together count as neither.
  const Case cases[] = {
      {Qt::LeftButton, true, "Mouse click: LEFT CLICK\n"},
      {Qt::RightButton, false, "Mouse click: RIGHT CLICK\n"},
      {Qt::MiddleButton, false, ""},
      {Qt::LeftButton | Qt::RightButton, false, ""},
  };
  for (const Case& c : cases) {
    ui->creditsLabel->setText(QStringLiteral("状态"));
    out.clear();
    // The values 1, 2, 4 and 3 give x = 301, 302, 304 and 303, so a drag position left over from
    // the case before can't pass the last check.
    const QPoint global(300 + int(c.held), 200);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 40), QPointF(global), Qt::LeftButton, c.held, {});
    QApplication::sendEvent(window.get(), &press);
    EXPECT_EQ(ui->creditsLabel->text().isEmpty(), c.cleared) << int(c.held);
    EXPECT_EQ(out.text(), c.line) << int(c.held);
    EXPECT_EQ(window->dragPos, global);
  }
}

TEST_F(WindowControlsTest, PasteSearchesTheBitmapOrThePictureFiles) {
  // The test doesn't create these files, so a paste goes by the ending alone, in capitals too. A
  // drop, by contrast, refuses a missing file.
  const QUrl picture = QUrl::fromLocalFile(QString::fromStdString(place.path("a.JPG")));
  const QUrl text_file = QUrl::fromLocalFile(QString::fromStdString(place.path("notes.txt")));
  const QUrl no_ending = QUrl::fromLocalFile(QString::fromStdString(place.path("snaps")));
  QImage bitmap(6, 4, QImage::Format_RGB32);
  bitmap.fill(QColor(10, 200, 30));
  enum class Expect { Bitmap, Files, Nothing };
  struct Case {
    const char* name;
    bool image;
    QList<QUrl> urls;
    QString text;
    Expect expect;
  };
  // A bitmap wins over URLs in the same clipboard. Among URLs only local files with a picture
  // ending are kept, and a path given as plain text is not taken as a file.
  const Case cases[] = {
      {"bitmap", true, {}, {}, Expect::Bitmap},
      {"bitmap with urls", true, {picture, text_file}, {}, Expect::Bitmap},
      {"files", false, {picture, text_file, no_ending}, {}, Expect::Files},
      {"refused files", false, {text_file, no_ending, QUrl("https://example.org/a.jpg")}, {}, Expect::Nothing},
      {"text", false, {}, QStringLiteral("/home/user/a.jpg"), Expect::Nothing},
  };
  for (const Case& c : cases) {
    // On the heap because the clipboard takes ownership of it.
    auto* data = new QMimeData;
    if (c.image) data->setImageData(bitmap);
    if (!c.urls.isEmpty()) data->setUrls(c.urls);
    if (!c.text.isEmpty()) data->setText(c.text);
    QApplication::clipboard()->setMimeData(data);
    searches.clear();
    out.clear();
    window->paste_image();
    switch (c.expect) {
      // The bitmap is searched through a new file in the temp folder, named with 32 hex digits. It
      // is read back to show that size and colour survived, and it must be on the window's list of
      // pasted files.
      case Expect::Bitmap: {
        ASSERT_EQ(searches.size(), 1u) << c.name;
        ASSERT_EQ(searches[0].files.size(), 1) << c.name;
        const QString file = searches[0].files[0];
        EXPECT_EQ(searches[0].position, -1) << c.name;
        const QFileInfo info(file);
        EXPECT_EQ(info.path(), temp_folder()) << c.name;
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}\\.png$").match(info.fileName()).hasMatch())
            << file.toStdString();
        QImageReader reader(file);
        EXPECT_EQ(reader.format(), "png") << c.name;
        const QImage back = reader.read();
        EXPECT_EQ(back.size(), QSize(6, 4)) << c.name;
        EXPECT_EQ(back.pixelColor(2, 2), QColor(10, 200, 30)) << c.name;
        EXPECT_TRUE(window->pasted_files().contains(file)) << c.name;
        break;
      }
      case Expect::Files:
        ASSERT_EQ(searches.size(), 1u) << c.name;
        // The text file and the name without an ending are dropped from the list; the picture is
        // passed under its own path, without a copy.
        EXPECT_EQ(searches[0].files, QStringList{picture.toLocalFile()}) << c.name;
        EXPECT_EQ(searches[0].position, 0) << c.name;
        break;
      case Expect::Nothing:
        EXPECT_TRUE(searches.empty()) << c.name;
        EXPECT_EQ(out.text(), "No image data or file path found in the clipboard.\n") << c.name;
        break;
    }
  }
  // Two bitmaps, two files.
  EXPECT_EQ(window->pasted_files().size(), 2);
  EXPECT_NE(window->pasted_files()[0], window->pasted_files()[1]);
}

TEST_F(WindowControlsTest, CtrlVPastesOncePerPressAndNotWhileDisabled) {
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(place.path("a.png")))});
  QApplication::clipboard()->setMimeData(data);
  window->activateWindow();
  // A shortcut fires only in the active window, so the key is not sent before the window is
  // active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  struct Step {
    const char* name;
    int page_flag;
    bool enabled;
    std::size_t searches;
  };
  // Ctrl+V pastes on every page, the galleries page included.
  for (const Step& s : {Step{"search page", 1, true, 1}, Step{"galleries page", 0, true, 1},
                        Step{"disabled", 1, false, 0}}) {
    window->btn_search_page = s.page_flag;
    window->setEnabled(s.enabled);
    searches.clear();
    // Sends a press and a release, which together must give one search. In a disabled window they
    // give none.
    QTest::keyClick(window.get(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(searches.size(), s.searches) << s.name;
  }
}

TEST_F(WindowControlsTest, PasteKeysOfTheWindowPasteOnTheSearchPagesOnly) {
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(place.path("a.png")))});
  QApplication::clipboard()->setMimeData(data);
  for (const int flag : {1, 0}) {
    window->btn_search_page = flag;
    searches.clear();
    out.clear();
    // Shift+Insert is sent straight to the window, to reach its own key handling and not the
    // Ctrl+V of the test above. This way in does obey the page flag.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
    QApplication::sendEvent(window.get(), &key);
    EXPECT_EQ(searches.size(), flag ? 1u : 0u) << flag;
    EXPECT_EQ(out.text(), flag ? "粘贴\n" : "") << flag;
  }
  // Another key does nothing.
  window->btn_search_page = 1;
  searches.clear();
  QKeyEvent other(QEvent::KeyPress, Qt::Key_Insert, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &other);
  EXPECT_TRUE(searches.empty());
}

TEST_F(WindowControlsTest, DropSearchesTheExistingPicturesOnceTheDropHasReturned) {
  const std::string png = make_file("drop.png", true);
  const std::string doc = make_file("report.doc");
  // A folder with a picture ending, to show that the name alone is not enough for a drop.
  std::filesystem::create_directories(place.path("folder.jpg"));
  struct Case {
    const char* name;
    QList<QUrl> urls;
    bool accepted;
    QStringList searched;
  };
  const auto local = [](const std::string& p) { return QUrl::fromLocalFile(QString::fromStdString(p)); };
  const Case cases[] = {
      {"picture and document", {local(png), local(doc)}, true, {QString::fromStdString(png)}},
      {"folder", {local(place.path("folder.jpg"))}, false, {}},
      {"web link", {QUrl("https://example.org/a.png")}, false, {}},
      {"missing file", {local(place.path("gone.png"))}, false, {}},
      {"document only", {local(doc)}, false, {}},
  };
  for (const Case& c : cases) {
    QMimeData data;
    data.setUrls(c.urls);
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(window.get(), &enter);
    // Entry asks only whether there are URLs; which of them are usable is decided at the drop.
    EXPECT_TRUE(enter.isAccepted()) << c.name;
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    // Cleared first, so an accepted drop must have been accepted by the window.
    drop.setAccepted(false);
    searches.clear();
    QApplication::sendEvent(window.get(), &drop);
    EXPECT_EQ(drop.isAccepted(), c.accepted) << c.name;
    EXPECT_TRUE(searches.empty()) << c.name << ": searched inside the drop";
    // The search is only queued by the drop and runs here, once the event loop turns.
    QCoreApplication::processEvents();
    if (c.searched.isEmpty()) {
      EXPECT_TRUE(searches.empty()) << c.name;
    } else {
      ASSERT_EQ(searches.size(), 1u) << c.name;
      EXPECT_EQ(searches[0].files, c.searched) << c.name;
      EXPECT_EQ(searches[0].position, -1) << c.name;
    }
  }
  // A drag without URLs is refused on entry.
  QMimeData text;
  text.setText(QStringLiteral("a.png"));
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, {});
  QApplication::sendEvent(window.get(), &enter);
  EXPECT_FALSE(enter.isAccepted());
}

// This test sets neither a database nor a scanner, so the close has nothing to stop and must not
// write a failure to the log.
TEST_F(WindowControlsTest, CloseBeforeTheDatabaseStepLogsNothing) {
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(log->has("stop_threads"));
  EXPECT_EQ(place.log_text().find("closeEvent"), std::string::npos) << place.log_text();
}

// Each part of the close has to run even if an earlier one throws: the failure is logged, the
// database is closed, and the pasted files are deleted.
TEST_F(WindowControlsTest, AFailingStopStillClosesTheDatabaseAndThePastedPicturesGo) {
  QImage bitmap(3, 3, QImage::Format_RGB32);
  bitmap.fill(Qt::red);
  QApplication::clipboard()->setImage(bitmap);
  window->paste_image();
  QApplication::clipboard()->setImage(bitmap);
  window->paste_image();
  // A copy, since the close empties the window's own list and the paths are needed afterwards.
  const QStringList pasted = window->pasted_files();
  ASSERT_EQ(pasted.size(), 2);
  for (const QString& f : pasted) ASSERT_TRUE(QFile::exists(f));

  // The window is the scanner's parent and deletes it. The null store is enough here, as the test
  // starts no scan.
  window->add_folder_category_threads = new FolderScanner(std::shared_ptr<GalleryStore>(), window.get());
  auto pool = std::make_shared<ConnPool>(place.path("img.db"), 2);
  window->sql = SQLiteSQLAL::create(pool);
  ASSERT_TRUE(window->sql && window->sql->ok());
  // Of the pool's two connections the store holds one, which leaves one free. After the close the
  // count is 0: the pool itself was closed, since a connection merely handed back would make it 2.
  ASSERT_EQ(pool->get_free_conn(), 1);
  window->functions.stop_threads = [this](WindowContext&) {
    // The replacement has to log its own name, because it takes the place of the recorder that did
    // so.
    log->add("stop_threads");
    throw std::runtime_error("scan queue broke");
  };
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(log->has("stop_threads"));
  EXPECT_EQ(pool->get_free_conn(), 0);
  EXPECT_NE(place.log_text().find("closeEvent: scan queue broke"), std::string::npos) << place.log_text();
  for (const QString& f : pasted) EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
  EXPECT_TRUE(window->pasted_files().isEmpty());
}

#include "window_controls_test.moc"
