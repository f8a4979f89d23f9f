// The detail panels: the panel builder's rows, names and clearing, the figures of a
// gallery, the folder and picture panels on real folders and pictures, and what the
// picture buttons do (search, export without replacing, the copy-path box).

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/file_facts.h"
#include "ui/widgets/message_box.h"
#include "core/thumbnail.h"
#include "db/gallery_key.h"
#include "pipeline/vector_identity.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/info_panels.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/search_images.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/custom_frame.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "window_test_support.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using uitest::RecordingSink;
using uitest::Workplace;

// Polls a condition while turning the event loop by hand. The condition is tested before the
// clock, so one that holds already returns true without handling an event. After more than ms
// milliseconds the result is false, and the caller has to check it.
bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // processEvents leaves objects given to deleteLater alone when no event loop is running, so
    // their deletion is delivered here. Without it a condition that waits for a widget to go would
    // run into the time limit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

// One line per item of a layout: "label:<text>", "button:<text>", "row[...]" with the
// row's own items, "stretch" for a row's stretch, "vspace" for the panel's spacer.
QStringList items_of(QLayout* layout) {
  QStringList out;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    QWidget* w = item->widget();
    // The order of the casts matters: QLabel derives from QFrame, so a label tested as a frame
    // first would be read as a row and its missing layout followed. Only a plain frame is
    // descended into, by calling this function again on its layout.
    if (auto* b = qobject_cast<QPushButton*>(w)) out << "button:" + b->text();
    else if (auto* l = qobject_cast<QLabel*>(w)) out << "label:" + l->text();
    else if (auto* f = qobject_cast<QFrame*>(w)) out << "row[" + items_of(f->layout()).join(",") + "]";
    else if (QSpacerItem* s = item->spacerItem()) {
      // Recognised by the 20x40 size hint together with an expanding vertical policy. A spacer
      // that differs in either, such as the one addStretch makes, is reported as a stretch.
      const bool vspace = s->sizeHint() == QSize(20, 40) && s->sizePolicy().verticalPolicy() == QSizePolicy::Expanding;
      out << (vspace ? "vspace" : "stretch");
    }
  }
  return out;
}

// Looks at the panel's own items and not inside its rows, and compares the whole text. The result
// is null when no button matches; the tests below click the result directly, so a missing button
// ends the run instead of failing one check.
QPushButton* button_in(CustomFrame& panel, const QString& text) {
  for (int i = 0; i < panel.layout->count(); ++i)
    if (auto* b = qobject_cast<QPushButton*>(panel.layout->itemAt(i)->widget()); b && b->text() == text) return b;
  return nullptr;
}

// ---- the panel builder ----

TEST(CustomFrame, RowsPutAStretchBetweenNeighboursOnly) {
  struct Case {
    PanelRow row;
    QString want;
  };
  // The stretch belongs to the gap between two entries of the list, whatever those entries turn
  // into. Three entries therefore give two stretches, and the unknown kind "nothing" adds no
  // widget but still leaves the stretch before it. A bare "label" without a tuple becomes a label
  // with empty text.
  const Case cases[] = {
      {{}, "row[]"},
      {{"label"}, "row[label:]"},
      {{row_tuple("label", "a"), row_tuple("label", "b")}, "row[label:a,stretch,label:b]"},
      {{row_tuple("label", "a"), "vspace", row_tuple("button", "c")}, "row[label:a,stretch,vspace,stretch,button:c]"},
      {{row_tuple("hframe", PanelRow{row_tuple("label", "in")}), "nothing"}, "row[row[label:in],stretch]"},
  };
  for (const auto& c : cases) {
    // A new host for each case, since a widget holds one layout and the items of an earlier case
    // would show up in the next.
    QFrame host;
    CustomFrame panel(&host);
    panel.add_widget("hframe", c.row);
    EXPECT_EQ(items_of(panel.layout).join(" "), c.want);
  }
  QFrame host;
  CustomFrame panel(&host);
  panel.add_widget("hframe", PanelRow{"label"});
  // The panel keeps 6 pixels on all sides, while a row inside it narrows its left and right
  // margins to 2.
  EXPECT_EQ(panel.layout->contentsMargins(), QMargins(6, 6, 6, 6));
  auto* row = qobject_cast<QFrame*>(panel.layout->itemAt(0)->widget());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->layout()->contentsMargins(), QMargins(2, 6, 2, 6));
  EXPECT_EQ(row->parentWidget(), &host);
}

TEST(CustomFrame, TuplesOfTwoFiveAndSixValues) {
  QFrame host;
  CustomFrame panel(&host);
  int clicks = 0;
  // The values of a tuple are kind, text, click handler, tooltip and name. Two values are enough
  // for a widget that is neither clicked nor looked up later; a sixth value is accepted and
  // changes neither the text nor the name.
  panel.add_widget("hframe", PanelRow{row_tuple("label", "two"),
                                 row_tuple("button", "five", [&clicks] { ++clicks; }, "tip", "five_name"),
                                 row_tuple("label", "six", nullptr, nullptr, "six_name", 42)});
  EXPECT_EQ(items_of(panel.layout).join(" "), "row[label:two,stretch,button:five,stretch,label:six]");
  ASSERT_EQ(panel.widgets.size(), 2u);  // the two-value label has no name
  auto* five = qobject_cast<QPushButton*>(panel.widgets.at("five_name").data());
  ASSERT_TRUE(five);
  EXPECT_EQ(five->toolTip(), "tip");
  five->click();
  EXPECT_EQ(clicks, 1);
  auto* six = qobject_cast<QLabel*>(panel.widgets.at("six_name").data());
  ASSERT_TRUE(six);
  EXPECT_EQ(six->text(), "six");
}

TEST(CustomFrame, ButtonsAreStyledAndOnlyLabelsAndButtonsAreRecorded) {
  QFrame host;
  CustomFrame panel(&host);
  // Called directly, add_widget takes the name as its sixth argument. This button stops at the
  // fifth, so it is shown but not recorded.
  panel.add_widget("button", "plain", nullptr, {}, "");
  panel.add_widget("hframe", PanelRow{"label"}, nullptr, {}, {}, "row_name");
  panel.add_widget("vspace", {}, nullptr, {}, {}, "space_name");
  // The kind is compared with its case: "Label" creates nothing, which is why neither an item nor
  // the name "odd" turns up below.
  panel.add_widget("Label", "wrong case", nullptr, {}, {}, "odd");
  panel.add_widget("label", "unnamed", nullptr, {}, {}, "");
  panel.add_widget("label", "first", nullptr, {}, {}, "same");
  panel.add_widget("label", "second", nullptr, {}, {}, "same");
  EXPECT_EQ(items_of(panel.layout).join(" "), "button:plain row[label:] vspace label:unnamed label:first label:second");
  auto* plain = qobject_cast<QPushButton*>(panel.layout->itemAt(0)->widget());
  EXPECT_EQ(plain->styleSheet(), "QPushButton { background-color: rgb(170, 0, 255); color: #ffffff; }");
  EXPECT_TRUE(plain->toolTip().isEmpty());
  plain->click();  // nothing connected, nothing happens
  // Seven calls leave one record. The row and the spacer were given names that are not kept, an
  // empty name counts as none, and the two labels called "same" share one entry.
  ASSERT_EQ(panel.widgets.size(), 1u);
  // Both labels stay in the layout, but the later one has taken over the name, so update_label
  // would reach the second.
  EXPECT_EQ(qobject_cast<QLabel*>(panel.widgets.at("same").data())->text(), "second");
}

TEST(CustomFrame, UpdateLabelAfterClearWidgetsReachesNoDeletedLabel) {
  QFrame host;
  CustomFrame panel(&host);
  panel.add_widget("hframe", PanelRow{row_tuple("label", "a", nullptr, nullptr, "value")});
  panel.add_widget("button", "b", nullptr, {}, {}, "button");
  panel.add_widget("vspace");
  panel.update_label("value", "changed");
  EXPECT_EQ(qobject_cast<QLabel*>(panel.widgets.at("value").data())->text(), "changed");

  // A name that cannot be served is reported on standard output, so the output is captured to
  // compare it. A button under the given name is treated like an unknown name, and its text stays
  // as it was.
  testing::internal::CaptureStdout();
  panel.update_label("button", "x");
  panel.update_label("never", "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No QLabel found with name: button\nNo QLabel found with name: never\n");
  EXPECT_EQ(qobject_cast<QPushButton*>(panel.widgets.at("button").data())->text(), "b");

  // A QPointer turns null when its widget is destroyed, which lets the test tell "taken out of the
  // layout" from "deleted".
  QPointer<QWidget> row = panel.layout->itemAt(0)->widget();
  panel.clear_widgets();
  EXPECT_EQ(panel.layout->count(), 0);
  EXPECT_TRUE(row);  // deleted at the next turn of the event loop
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(row);
  EXPECT_EQ(panel.widgets.count("value"), 1u);  // the record stays
  testing::internal::CaptureStdout();
  // The name is still in the map but its label is gone, so the lookup has to notice the dead
  // widget and report a miss instead of writing into freed memory.
  panel.update_label("value", "after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No QLabel found with name: value\n");
  panel.clear_widgets();  // empty: nothing to do
  EXPECT_EQ(panel.layout->parentWidget(), &host);
}

TEST(CustomFrame, WithoutAFrameItMakesItsOwn) {
  QPointer<QFrame> own;
  {
    CustomFrame panel;
    own = panel.get_frame();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->layout(), panel.layout);
  }
  EXPECT_FALSE(own);  // never placed: it goes with the panel
  QFrame host;
  auto* panel = new CustomFrame(&host);
  EXPECT_EQ(panel->get_frame(), &host);
}

TEST(GetFolderInfo, Table) {
  // The figures are keyed by folder path. The entries differ in what they leave out or hold in
  // another type, since each field of the result has its own rule for that.
  const ordered_json info{
      {"/g/named", {{"main_body", true}, {"main_body_name", "包"}, {"image_total", 10}, {"pending_image", 2},
                    {"inventory_image", 8}, {"indexed_image", 7}, {"exception_image", 1}}},
      {"/g/unnamed", {{"main_body", true}, {"main_body_name", ""}, {"image_total", 3}}},
      {"/g/no_name", {{"main_body", true}}},
      {"/g/whole", {{"main_body", false}, {"indexed_image", ""}}},
      {"/g/odd", {{"main_body", "1"}, {"image_total", "12"}}},
      {"/g/empty", ordered_json::object()},
  };
  struct Case {
    QString folder;
    FolderInfo want;
  };
  // The fields are subject, total, pending, stored, searchable and exceptions. A true main_body
  // shows its name, or 是 when the name is empty or absent; false shows 否, and the text "1" shows
  // nothing. A missing pending figure becomes "0" while the other missing figures stay empty. An
  // empty entry, a sub folder and a path in other case give a result with all fields empty.
  const Case cases[] = {
      {"/g/named", {"包", "10", "2", "8", "7", "1"}},
      {"/g/unnamed", {"是", "3", "0", "", "", ""}},
      {"/g/no_name", {"是", "", "0", "", "", ""}},
      {"/g/whole", {"否", "", "0", "", "", ""}},
      {"/g/odd", {"", "12", "0", "", "", ""}},
      {"/g/empty", {}},
      {"/g/named/sub", {}},
      {"/G/NAMED", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_folder_info(info, c.folder), c.want) << c.folder.toStdString();
}

// ---- the panels on a window's form ----

class PanelTest : public ::testing::Test {
 protected:
  // services() reads sink while window is being built. Members are built in the order of their
  // declaration, so sink has to stay above window in the list below.
  PanelTest() : window(services()) {
    // The form is set up on a bare WindowContext and not on a MainWindow, so no click is wired to
    // a panel here. The tests call the panel functions themselves.
    form.setupUi(&window);
    window.ui = &form;
    window.logger = &app_log();
    fs::create_directories(place.path("thumbs"));
    set_thumbnail_folder_provider([t = place.path("thumbs")] { return t; });
    panel = new CustomFrame(form.gallery_image_label);
    // Filled by position, so the order must match the fields of FolderPanelActions. Each action
    // records its own name, and a swapped pair would show up as a wrong name in calls.
    folder_actions = {record("on_button_clicked"),   record("push_gallery_info"),
                      record("openInFolder"),        record("tree_scan_in_folder"),
                      record("show_exception_image_table"), record("make_faiss_index_tree")};
    picture_actions = {record("gallery_search_image"), record("on_button_clicked1"), record("on_button_clicked")};
  }
  ~PanelTest() override { set_thumbnail_folder_provider({}); }
  WindowServices services() {
    WindowServices s;
    s.messages = sink;
    return s;
  }
  // The returned action writes "name path" into calls and holds a pointer to the fixture, so it
  // must not be run after the test has ended.
  PathAction record(const QString& name) {
    return [this, name](const QString& path) { calls << name + " " + path; };
  }
  QString make_folder(const std::string& name) {
    fs::create_directories(place.path(name));
    return QString::fromStdString(place.path(name));
  }
  // The format is given explicitly, so a JPEG is written even under names such as ".png" or "a.",
  // from which Qt could not choose a fitting format.
  QString make_picture(const std::string& name, int w = 40, int h = 30) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    const QString path = QString::fromStdString(place.path(name));
    fs::create_directories(fs::path(path.toStdString()).parent_path());
    EXPECT_TRUE(img.save(path, "JPG")) << name;
    return path;
  }
  QStringList panel_items() const { return items_of(panel->layout); }
  // Clicks a picture and waits for the panel to fill.
  QStringList click_picture(const QString& path) {
    item_click_image(window, *panel, picture_actions, path);
    // The spacer is the last item of a filled picture panel, so its presence means the rows and
    // buttons are there too. For a second click this relies on the panel being emptied as soon as
    // the click is handled.
    EXPECT_TRUE(wait_until([&] { return panel_items().contains("vspace"); })) << path.toStdString();
    return panel_items();
  }
  // The first 16 characters leave out the seconds. For a file that no longer exists the panel is
  // expected to show an empty date instead.
  static QString date_of(const QString& path) {
    return QString::fromStdString(get_update_time(path.toStdString())).left(16);
  }

  // Stands first so that it is built before the logger, whose path is relative, and destroyed
  // after everything that uses its folders.
  Workplace place;
  Logger logger{"logs/mylog.log", false, true};  // the log file of the workplace
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  WindowContext window;
  Ui_MainWindow form;
  CustomFrame* panel = nullptr;
  QStringList calls;
  FolderPanelActions folder_actions;
  PicturePanelActions picture_actions;
};

TEST_F(PanelTest, AGalleryRootShowsSevenRowsAndSixButtonsInOrder) {
  const QString root = make_folder("photos.2024");
  window.gallery_info[root.toStdString()] = {{"main_body", true}, {"main_body_name", "包"}, {"image_total", 10},
                                             {"pending_image", 2}, {"inventory_image", 8}, {"indexed_image", 7},
                                             {"exception_image", 1}};
  show_folder_info_to_frame(window, *panel, folder_actions, 1, root);
  const QString date = date_of(root);
  ASSERT_EQ(date.size(), 16);  // no seconds
  // The rows do not follow the order of the stored figures: pending comes after stored and
  // searchable. The numbers are all different, so two exchanged rows would be noticed.
  EXPECT_EQ(panel_items(), (QStringList{
                               "row[label:主体识别：,stretch,label:包]",
                               "row[label:图片总数：,stretch,label:10]",
                               "row[label:已识别图片：,stretch,label:8]",
                               "row[label:可搜索图片：,stretch,label:7]",
                               "row[label:待识别图片：,stretch,label:2]",
                               "row[label:异常图片：,stretch,label:1]",
                               "row[label:修改日期：,stretch,label:" + date + "]",
                               "button:查看异常图片",
                               "button:文件夹路径",
                               "button:刷新文件夹信息",
                               "button:更新文件夹",
                               "button:更新可搜索图片",
                               "button:在资源管理器中打开",
                               "vspace",
                           }));
  // The title drops what follows the last dot, for folders as well: "photos.2024" is shown as
  // "photos".
  EXPECT_EQ(form.image_name_label->text(), "photos");
  EXPECT_EQ(form.image_name_label->toolTip(), "photos");
  EXPECT_EQ(form.image_info_label->text(), "文件夹信息");
  // The folder's picture is fitted into 170 pixels with its proportions kept, so one side reaching
  // 170 is enough.
  ASSERT_TRUE(form.image_show_label->pixmap().width() == 170 || form.image_show_label->pixmap().height() == 170);
  for (const QPushButton* b : panel->get_frame()->findChildren<QPushButton*>()) EXPECT_TRUE(b->toolTip().isEmpty());

  // A root without figures: the captions with empty values, pending as 0, the date.
  const QString bare = make_folder("bare");
  show_folder_info_to_frame(window, *panel, folder_actions, 1, bare);
  const QStringList items = panel_items();
  // Seven rows, six buttons and the spacer.
  ASSERT_EQ(items.size(), 14);
  EXPECT_EQ(items[0], "row[label:主体识别：,stretch,label:]");
  // The folder has no entry at all in gallery_info, so the pending value is empty here. The "0"
  // seen in the table test needs an entry that holds other figures.
  EXPECT_EQ(items[4], "row[label:待识别图片：,stretch,label:]");
  EXPECT_EQ(items[6], "row[label:修改日期：,stretch,label:" + date_of(bare) + "]");
}

TEST_F(PanelTest, AGalleryWhoseVectorsCameFromOtherModelsIsMarked) {
  place.write_settings();
  window.setting = &SettingsManager::instance();
  read_model_digests();  // as the window's engine load does
  const QString root = make_folder("album");
  const std::string key = gallery_key(root.toStdString());
  // The scan is recorded as complete, which keeps the wording for an unfinished scan out of this
  // test and leaves the vector identity to decide.
  ordered_json rec{{"folder", key}, {"scan_or_in", "in"}, {"main_body", false}, {"image_storage_complete", 1}};
  ASSERT_TRUE(window.setting->save_category_dict(rec));
  const QString mark = "row[label:状态：,stretch,label:需要重新扫描]";
  struct Case {
    const char* what;
    std::optional<std::string> identity;
    bool marked;
  } cases[] = {
      {"made before identities were kept", std::nullopt, true},
      {"made by other models", std::string(64, 'a'), true},
      {"made by the installed models", current_vector_identity(VectorKind::WholePicture).digest, false},
  };
  // The cases build on one another: the first needs a gallery without a stored identity, and each
  // later one overwrites the identity before it. A case without an identity would no longer test
  // that state if it were moved down.
  for (const auto& c : cases) {
    if (c.identity) ASSERT_TRUE(window.setting->save_category_vector_identity(key, *c.identity, {})) << c.what;
    show_folder_info_to_frame(window, *panel, folder_actions, 1, root);
    const QStringList items = panel_items();
    EXPECT_EQ(items.contains(mark), c.marked) << c.what;
    // The state row is put in at position 4, after subject, total, stored and searchable, and
    // pushes the pending row to 5.
    if (c.marked) EXPECT_EQ(items.indexOf(mark), 4) << c.what << ": below the searchable pictures";
    EXPECT_TRUE(items.contains("button:更新文件夹")) << c.what;
  }
}

// The state row says the gallery's verdict in its own words: an unfinished scan is
// never called a model change.
TEST_F(PanelTest, AGalleryWhoseScanDidNotFinishSaysHowFarItGot) {
  place.write_settings();
  window.setting = &SettingsManager::instance();
  read_model_digests();  // as the window's engine load does
  const std::string current = current_vector_identity(VectorKind::WholePicture).digest;
  const QString root = make_folder("album");
  const std::string key = gallery_key(root.toStdString());
  struct Case {
    const char* what;
    int complete;
    std::string identity;
    bool index_file;
    QString state;  // "" for no state row
  } cases[] = {
      {"its first scan failed with 0 rows", 0, "", false, "扫描未完成，请更新文件夹"},
      {"its first scan killed before a build", 0, current, false, "扫描未完成，请更新文件夹"},
      {"its first scan stopped after a build", 0, current, true, "扫描未完成，部分图片可以搜索"},
      {"scanned whole", 1, current, true, ""},
      {"of other models", 1, std::string(64, 'a'), true, "需要重新扫描"},
  };
  // The order counts here as well. The index file written by the third case stays on disk, so the
  // cases that expect none have to come before it, and the case without an identity comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json rec{{"folder", key}, {"scan_or_in", "in"}, {"main_body", false}, {"image_storage_complete", c.complete}};
    ASSERT_TRUE(window.setting->save_category_dict(rec));
    if (!c.identity.empty()) ASSERT_TRUE(window.setting->save_category_vector_identity(key, c.identity, {}));
    // Asked for after the record has been saved, because the path belongs to a category that the
    // settings must know.
    const std::string index_file = window.setting->get_category_index_path(key);
    ASSERT_FALSE(index_file.empty());
    std::filesystem::create_directories(std::filesystem::path(index_file).parent_path());
    // One byte is not a real index. The expected wording therefore has to follow from the file
    // being there and not from what it contains.
    if (c.index_file) std::ofstream(index_file) << "x";
    show_folder_info_to_frame(window, *panel, folder_actions, 1, root);
    const QStringList items = panel_items();
    const QString row = "row[label:状态：,stretch,label:" + c.state + "]";
    // A gallery without anything to report has no state row at all, so the caption itself is
    // searched for in all items, not just a row with an empty value.
    if (c.state.isEmpty()) {
      for (const QString& item : items) EXPECT_FALSE(item.contains("状态：")) << item.toStdString();
    } else {
      EXPECT_EQ(items.indexOf(row), 4) << items.join(" ").toStdString();
    }
  }
}

TEST_F(PanelTest, ASubFolderShowsTheDateAndTwoButtons) {
  const QString sub = make_folder("g/.sub");
  // Figures are supplied on purpose: with 0 as the fourth argument the folder is shown as a sub
  // folder, and the total of 10 must not appear.
  window.gallery_info[sub.toStdString()] = {{"image_total", 10}};
  show_folder_info_to_frame(window, *panel, folder_actions, 0, sub);
  EXPECT_EQ(panel_items(), (QStringList{"row[label:修改日期：,stretch,label:" + date_of(sub) + "]",
                                        "button:文件夹路径", "button:在资源管理器中打开", "vspace"}));
  // A leading dot does not start an extension, so ".sub" keeps its full name.
  EXPECT_EQ(form.image_name_label->text(), ".sub");
}

TEST_F(PanelTest, AMissingFolderLogsOnceAndChangesNothing) {
  // Something has to be on show first, otherwise an emptied panel could not be told from an
  // untouched one.
  const QString shown = make_folder("shown");
  show_folder_info_to_frame(window, *panel, folder_actions, 1, shown);
  const QStringList before = panel_items();
  const QString gone = QString::fromStdString(place.path("gone"));
  show_folder_info_to_frame(window, *panel, folder_actions, 1, gone);
  EXPECT_EQ(panel_items(), before);
  EXPECT_EQ(form.image_name_label->text(), "shown");
  const std::string log = place.log_text();
  const std::string line = gone.toStdString() + " 路径不存在";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search goes on one character after the first hit, so a second copy of the message would be
  // found.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
  button_in(*panel, "更新文件夹")->click();  // the shown folder's buttons still act on it
  EXPECT_EQ(calls, QStringList{"tree_scan_in_folder " + shown});
}

TEST_F(PanelTest, ButtonsActOnTheFolderShownLast) {
  const QString a = make_folder("a");
  const QString b = make_folder("b");
  show_folder_info_to_frame(window, *panel, folder_actions, 1, a);
  show_folder_info_to_frame(window, *panel, folder_actions, 1, b);
  // The first set of buttons has left the layout but remains a child of the frame until its
  // deferred deletion is delivered. Counting before that could give 12 instead of 6.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(panel->get_frame()->findChildren<QPushButton*>().size(), 6);  // only the second set
  for (const char* text : {"查看异常图片", "文件夹路径", "刷新文件夹信息", "更新文件夹", "更新可搜索图片", "在资源管理器中打开"})
    button_in(*panel, text)->click();
  // The clicks go from top to bottom of the panel, which is not the order of the fields in
  // FolderPanelActions. The list thus checks that each caption leads to its own action as well as
  // to folder b.
  EXPECT_EQ(calls, (QStringList{"show_exception_image_table " + b, "on_button_clicked " + b, "push_gallery_info " + b,
                                "tree_scan_in_folder " + b, "make_faiss_index_tree " + b, "openInFolder " + b}));
}

TEST_F(PanelTest, ThePicturePanelPerState) {
  const QString pending = make_picture("pending.jpg");
  const QString stored = make_picture("stored.jpg", 64, 48);
  const QString failed = make_picture("failed.jpg");
  const QString changed = make_picture("changed.jpg");
  const QString blank = make_picture("blank.jpg");
  const QString gone = make_picture("gone.jpg");
  // These three start out the same, as pictures with a valid record. Two are altered below: one
  // gets another file time and one is deleted. The picture called pending gets no thumbnail at
  // all.
  for (const QString& p : {stored, changed, gone})
    ASSERT_TRUE(save_thumbnail(QImage(p), p.toStdString(), std::nullopt, std::nullopt));
  ASSERT_TRUE(save_thumbnail(QImage(failed), failed.toStdString(), std::string("无法读取"), std::nullopt));
  {  // a thumbnail without its information block
    QImage plain(10, 10, QImage::Format_RGB32);
    plain.fill(Qt::blue);
    ASSERT_TRUE(plain.save(QString::fromStdString(get_thumbnail_path(blank.toStdString()).string()), "JPG"));
  }
  // The new time differs from the one the file had when its thumbnail was saved, and this alone
  // makes the picture count as changed; its contents are untouched.
  const struct utimbuf earlier{1700000000, 1700000000};
  ASSERT_EQ(::utime(changed.toLocal8Bit().constData(), &earlier), 0);
  const QString stored_size = QString::fromStdString(get_file_size(stored.toStdString()));
  const QString failed_size = QString::fromStdString(get_file_size(failed.toStdString()));
  // Sizes and dates are read while the files are all present. After the removal below, the size
  // expected for the deleted picture could not be asked for any more.
  const QString gone_size = QString::fromStdString(get_file_size(gone.toStdString()));
  const QString failed_date = date_of(failed);
  fs::remove(gone.toStdString());

  struct Case {
    QString path;
    QStringList values;  // type, size, resolution, date
  };
  // Size and resolution come from the thumbnail's record and the date from the file. The deleted
  // picture hence keeps its size and 40x30 but has no date, and the pending one has a date but
  // neither of the others.
  const Case cases[] = {
      {pending, {"待入库", "", "", date_of(pending)}},
      {stored, {"已入库", stored_size, "64x48", date_of(stored)}},
      {failed, {"异常: 无法读取", failed_size, "40x30", failed_date}},
      {changed, {"已更改", QString::fromStdString(get_file_size(changed.toStdString())), "40x30", date_of(changed)}},
      {blank, {"异常: 无法获取图片元数据", "", "", ""}},
      {gone, {"已更改", gone_size, "40x30", ""}},
  };
  for (const auto& c : cases) {
    const QStringList items = click_picture(c.path);
    EXPECT_EQ(items, (QStringList{"row[label:类型：,stretch,label:" + c.values[0] + "]",
                                  "row[label:大小：,stretch,label:" + c.values[1] + "]",
                                  "row[label:分辨率：,stretch,label:" + c.values[2] + "]",
                                  "row[label:修改日期：,stretch,label:" + c.values[3] + "]", "button:以图搜图",
                                  "button:导出图片", "button:图片路径", "vspace"}))
        << c.path.toStdString();
    EXPECT_EQ(form.image_info_label->text(), "图片信息");
    EXPECT_EQ(form.creditsLabel->text(), c.path);
    // Unlike a folder's picture, this one fills the whole square, although the pictures are 64x48
    // and 40x30.
    EXPECT_EQ(form.image_show_label->pixmap().size(), QSize(170, 170));
  }
  ASSERT_EQ(date_of(stored).size(), 16);
  // The deleted picture was clicked last and its buttons still pass on its path. Checking that the
  // file exists is left to the actions.
  for (const char* text : {"以图搜图", "导出图片", "图片路径"}) button_in(*panel, text)->click();
  EXPECT_EQ(calls, (QStringList{"gallery_search_image " + gone, "on_button_clicked1 " + gone, "on_button_clicked " + gone}));
}

TEST_F(PanelTest, PictureNamesKeepAllButARealLastExtension) {
  // The last extension is cut once, so "a.b.jpg" gives "a.b". A name that is nothing but a dot and
  // an ending, or that ends in a dot, has no extension to cut.
  const std::pair<std::string, QString> cases[] = {{"a.b.jpg", "a.b"}, {".png", ".png"}, {"a.", "a."}};
  for (const auto& [file, want] : cases) {
    click_picture(make_picture(file));
    EXPECT_EQ(form.image_name_label->text(), want);
    EXPECT_EQ(form.image_name_label->toolTip(), want);
  }
}

TEST_F(PanelTest, OnlyTheLastClickFillsThePanel) {
  const QString first = make_picture("first.jpg");
  const QString second = make_picture("second.jpg");
  const QString folder = make_folder("folder");
  // Two pictures are asked for without waiting in between, so results of older clicks may arrive
  // while the last one counts.
  item_click_image(window, *panel, picture_actions, first);
  item_click_image(window, *panel, picture_actions, second);
  click_picture(second);
  // The three steps belong in this order: the workers finish reading, their results are then
  // handled on this thread, and the widgets replaced by that are deleted at the end. Checking
  // earlier could miss a late result that adds a second set.
  PictureDetails::of(window).pool.waitForDone();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Four rows, three buttons and the spacer; a stale result that was let through would make it 16.
  EXPECT_EQ(panel_items().size(), 8);  // one set of rows and buttons
  EXPECT_EQ(panel->get_frame()->findChildren<QPushButton*>().size(), 3);
  EXPECT_EQ(form.creditsLabel->text(), second);

  // A folder clicked while a picture is still being read wins.
  item_click_image(window, *panel, picture_actions, first);
  show_folder_info_to_frame(window, *panel, folder_actions, 0, folder);
  PictureDetails::of(window).pool.waitForDone();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.image_info_label->text(), "文件夹信息");
  // One date row, two buttons and the spacer. The late picture result must be dropped here as
  // well, so folders and pictures have to share the notion of the last click.
  EXPECT_EQ(panel_items().size(), 4);
}

// ---- what the picture buttons do ----

class DetailsActionTest : public PanelTest {
 protected:
  DetailsActionTest() {
    // Replaces the folder question of this window. The reply is given before the function returns,
    // so a test sets answer first and needs no dialog; an empty answer means the question was
    // cancelled.
    PictureDetails::of(window).ask_folder = [this](QWidget* parent, const QString& caption, const QString& start,
                                                   PictureDetails::FolderAnswer reply) {
      asked << caption;
      EXPECT_EQ(parent, &window);
      EXPECT_FALSE(start.isEmpty());
      if (delete_before_answer) fs::remove(delete_before_answer->toStdString());
      reply(answer);
    };
  }
  QStringList boxes() const {
    QStringList out;
    for (const auto& b : sink->boxes) out << b.title + "|" + b.text;
    return out;
  }
  // Exports and waits until the copy has ended.
  void export_picture(const QString& path) {
    on_button_clicked1(window, path);
    // The copy runs in the pool, and its outcome is handled on this thread afterwards. Without the
    // event turn that follows, a message about a failed copy could still be outstanding when the
    // test looks at the boxes.
    PictureDetails::of(window).pool.waitForDone();
    QCoreApplication::processEvents();
  }
  static fs::file_time_type mtime(const QString& p) { return fs::last_write_time(p.toStdString()); }

  QString answer;
  QStringList asked;
  std::optional<QString> delete_before_answer;  // the picture goes while the question is shown
};

TEST_F(DetailsActionTest, ExportAsksFirstThenChecksThePicture) {
  const QString picture = make_picture("p.jpg");
  export_picture(picture);  // cancelled
  EXPECT_EQ(asked, QStringList{"选择文件夹"});
  EXPECT_EQ(boxes(), QStringList{"警告|请选择要导出的文件夹"});

  answer = make_folder("out");
  // The fixture removes the file inside the question, after the click and before the reply. A
  // check made at the click alone would miss this, so the picture has to be looked at again once
  // the folder is known.
  delete_before_answer = picture;  // deleted after the click
  export_picture(picture);
  EXPECT_EQ(asked.size(), 2);
  EXPECT_EQ(boxes().last(), "警告|" + picture + "不存在");
  // The refused export must not leave an empty or partial file behind.
  EXPECT_TRUE(QDir(answer).isEmpty());
}

TEST_F(DetailsActionTest, TheFolderChooserDoesNotWait) {
  // With no replacement set, the export opens a real QFileDialog, which is found below as a child
  // of the window.
  PictureDetails::of(window).ask_folder = nullptr;  // Qt's own chooser
  const QString picture = make_picture("p.jpg");
  const QString out = make_folder("out");
  on_button_clicked1(window, picture);  // returns with the chooser shown
  QPointer<QFileDialog> chooser = window.findChild<QFileDialog*>();
  ASSERT_TRUE(chooser);
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_EQ(chooser->windowTitle(), "选择文件夹");
  EXPECT_TRUE(sink->boxes.empty());
  // Closing the chooser counts as an empty answer and leads to the same warning as in the test
  // above, without an event turn in between.
  chooser->reject();
  EXPECT_EQ(boxes(), QStringList{"警告|请选择要导出的文件夹"});

  on_button_clicked1(window, picture);
  chooser = window.findChild<QFileDialog*>();
  ASSERT_TRUE(chooser);
  // A user's choice is played back by hand: first the signal with the folder, then the closing of
  // the dialog. Both reach the export code, which must take the first as the answer and not read
  // the closing as a second one.
  chooser->fileSelected(out);
  // done is protected in QFileDialog but public in QDialog, so the call goes through the base
  // class and still runs the derived version.
  static_cast<QDialog*>(chooser.data())->done(QDialog::Accepted);
  PictureDetails::of(window).pool.waitForDone();
  QCoreApplication::processEvents();
  EXPECT_TRUE(QFileInfo::exists(out + "/p.jpg"));
  // The one box is the warning from the cancelled round; the successful export adds none.
  EXPECT_EQ(sink->boxes.size(), 1u);  // one answer per question
}

TEST_F(DetailsActionTest, ATakenNameGivesANumberedCopyAndTheOldFileStays) {
  const QString picture = make_picture("a.b.jpg");
  // A time long past, so a copy that was given the current time would differ clearly from its
  // source. The unusual mode 0640 set below does the same for the permissions.
  const struct utimbuf old_time{1600000000, 1600000000};
  ASSERT_EQ(::utime(picture.toLocal8Bit().constData(), &old_time), 0);
  ::chmod(picture.toLocal8Bit().constData(), 0640);
  answer = make_folder("out");
  std::ofstream(answer.toStdString() + "/a.b.jpg") << "someone else's";
  export_picture(picture);
  EXPECT_TRUE(boxes().isEmpty());
  // The number goes before the last extension: "a.b.jpg" is taken, so the copy becomes
  // "a.b(1).jpg" and not "a(1).b.jpg".
  const QString copy = answer + "/a.b(1).jpg";
  ASSERT_TRUE(QFileInfo::exists(copy));
  EXPECT_EQ(mtime(copy), mtime(picture));
  EXPECT_EQ(fs::status(copy.toStdString()).permissions(), fs::status(picture.toStdString()).permissions());
  QFile old(answer + "/a.b.jpg");
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), "someone else's");
  QFile a(picture), b(copy);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  EXPECT_EQ(a.readAll(), b.readAll());
}

TEST_F(DetailsActionTest, IntoThePicturesOwnFolderItIsRefusedAndTold) {
  const QString picture = make_picture("own/p.jpg");
  answer = QFileInfo(picture).absolutePath();
  export_picture(picture);
  ASSERT_EQ(sink->boxes.size(), 1u);
  EXPECT_EQ(sink->boxes[0].title, "提示");
  // Only the title is fixed; the wording is free as long as there is some, and the log check at
  // the end takes the text from the box.
  EXPECT_FALSE(sink->boxes[0].text.isEmpty());
  // No numbered copy such as "p(1).jpg" may appear either: the picture's own folder is refused
  // before the rule for taken names applies.
  EXPECT_EQ(QDir(answer).entryList(QDir::Files), QStringList{"p.jpg"});
  EXPECT_NE(place.log_text().find("export_picture: " + sink->boxes[0].text.toStdString()), std::string::npos);
}

TEST_F(DetailsActionTest, AFolderThatTakesNoFileIsTold) {
  const QString picture = make_picture("p.jpg");
  answer = make_folder("locked");
  ::chmod(answer.toLocal8Bit().constData(), 0555);
  // Whoever may write into a read-only folder still cannot create a file here.
  const bool writes_anyway = ::access(answer.toLocal8Bit().constData(), W_OK) == 0;
  // A privileged user passes the access check despite mode 0555, so the locked folder would accept
  // the copy. A folder under /proc takes no new file from that user either.
  if (writes_anyway) answer = "/proc/self";
  export_picture(picture);
  ::chmod(place.path("locked").c_str(), 0755);
  // The mode is given back before the first ASSERT, because a failing ASSERT leaves the test at
  // once and the workplace would be left with a folder it cannot write to.
  ASSERT_EQ(sink->boxes.size(), 1u);
  EXPECT_EQ(sink->boxes[0].title, "提示");
  EXPECT_FALSE(QFileInfo::exists(answer + "/p.jpg"));
  if (!writes_anyway) EXPECT_TRUE(QDir(answer).isEmpty());
}

TEST_F(DetailsActionTest, ACopyFailingHalfWayLeavesNoPartialFile) {
  const QString big = QString::fromStdString(place.path("big.bin"));
  // 3 MiB against a limit of 1 MiB, so the copy is well under way when a write fails.
  std::ofstream(big.toStdString(), std::ios::binary) << std::string(3 << 20, 'x');
  answer = make_folder("out");
  // Files may not grow beyond 1 MiB for the copy: its writes fail half-way.
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write returns an error, and that is what the copy has to handle.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The soft limit alone is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  on_button_clicked1(window, big);
  // The limit applies to the whole process, so it must hold until the copy in the pool has ended.
  // It is lifted before the checks, whose own output could otherwise be cut off.
  PictureDetails::of(window).pool.waitForDone();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  QCoreApplication::processEvents();
  ASSERT_EQ(sink->boxes.size(), 1u);
  EXPECT_EQ(sink->boxes[0].title, "提示");
  // Hidden entries are listed too, so a temporary file with a dotted name would be found as well.
  EXPECT_TRUE(QDir(answer).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(DetailsActionTest, TheCopyPathBoxCopiesOnlyOnYes) {
  QApplication::clipboard()->setText("before");
  const QString path = "/g/some picture.jpg";
  on_button_clicked(window, path);
  // A QPointer, because the box may be deleted once it is answered or replaced.
  QPointer<MessageBoxInfo> first = PictureDetails::of(window).dialog;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->titleLabel->text(), "复制路径");
  EXPECT_EQ(first->cancelButton->text(), "取消");
  first->cancelButton->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "before");

  on_button_clicked(window, "/g/other.jpg");
  QPointer<MessageBoxInfo> second = PictureDetails::of(window).dialog;
  on_button_clicked(window, path);  // replaces the box still shown
  QPointer<MessageBoxInfo> third = PictureDetails::of(window).dialog;
  ASSERT_TRUE(third);
  // The replaced box has to be destroyed and not just hidden. Its deletion may be deferred, which
  // wait_until delivers.
  EXPECT_TRUE(wait_until([&] { return !second; }));
  EXPECT_EQ(third->yesButton->text(), "确定");
  third->yesButton->click();
  // The clipboard gets the path of the third box; "/g/other.jpg" from the replaced one must not
  // reach it.
  EXPECT_EQ(QApplication::clipboard()->text(), path);
}

// ---- the results page ----

TEST(ResultDetails, AClickedResultFillsTheDetailsColumnAndItsButtonsSearch) {
  Workplace place;
  place.write_settings();
  auto sink = std::make_shared<RecordingSink>();
  auto log = std::make_shared<uitest::CallLog>();
  AppFunctions base = AppFunctions::defaults();
  // Installed before search_images is replaced below. In the other order the installation could
  // put the real search back, and the click would not be recorded.
  install_search_functions(base);
  // Declared above the window, since the recording function holds a reference to it and the window
  // may use that function until it is destroyed.
  QList<QPair<QStringList, int>> searches;
  base.search_images = [&searches](WindowContext&, const QStringList& files, int position) {
    searches.push_back({files, position});
  };
  MainWindow window(nullptr, uitest::idle_services(log, sink, base));
  window.setEnabled(true);  // as once the engine has loaded
  window.functions.init_image_show(window);
  ImageWidgetPictureButton* grid = search_session(window).grid;
  ASSERT_TRUE(grid);
  QImage img(20, 10, QImage::Format_RGB32);
  img.fill(Qt::green);
  const QString picture = QString::fromStdString(place.path("result.v2.png"));
  ASSERT_TRUE(img.save(picture));

  // Emitting the grid's signal stands in for a click on a tile, so the connection made by
  // init_image_show is tested along with the panel.
  emit grid->itemClickedPath(picture);
  CustomFrame* panel = PictureDetails::of(window).custom_frame_2;
  ASSERT_TRUE(panel);
  // The results page fills its own column, the form's second set of labels, and not the gallery
  // column used in the tests above.
  EXPECT_EQ(panel->get_frame(), window.ui->gallery_image_label_2);
  ASSERT_TRUE(wait_until([&] { return items_of(panel->layout).contains("vspace"); }));
  // No thumbnail was saved for this picture, so it is shown as pending even though it was clicked
  // as a result.
  EXPECT_EQ(items_of(panel->layout).first(), "row[label:类型：,stretch,label:待入库]");
  EXPECT_EQ(window.ui->image_name_label_2->text(), "result.v2");
  EXPECT_EQ(window.ui->image_info_label_2->text(), "图片信息");
  EXPECT_EQ(window.ui->creditsLabel->text(), picture);
  button_in(*panel, "以图搜图")->click();
  ASSERT_EQ(searches.size(), 1);
  // The button goes through the window's function table to the recording function, with the
  // clicked picture as the single file and 0 as the position.
  EXPECT_EQ(searches[0].first, QStringList{picture});
  EXPECT_EQ(searches[0].second, 0);
}

}  // namespace
}  // namespace pixorant
