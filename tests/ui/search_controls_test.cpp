// The search page's filters and the file-name search, on a real main window over a
// settings file of the test's own: the gallery list offered as search range, the range
// menu, the two subject choosers with the real pop-up, the theme's colours, and the
// keyword search over a real encrypted picture table.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/settings.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "settings/setting_subject.h"
#include "settings/settings_test_util.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_controls.h"
#include "ui/dialogs/window_main_body_select.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"
#include "ui/widgets/category_button_main.h"
#include "ui/widgets/main_body_select_button_main.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/window_test_support.h"

namespace pixorant {
namespace {

using uitest::CallLog;
using uitest::RecordingSink;
using uitest::Workplace;

// Drives the range menu, the subject choosers, the theme colours, message boxes and the file-name
// search of a real MainWindow and checks what reaches the widgets and the setting store. The base
// fixture installs the gallery page and the search controls into a function table, then swaps
// search_images for a recorder, so a search that a chooser starts becomes a line in `searches`.
// The derived fixture adds a picture table and the grid that shows its matches. Those searches run
// on a pool, so a test has to settle before it reads the grid. Objects released with deleteLater
// go when a test sends the DeferredDelete events itself.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a copy, so the caller's list keeps its order. It serves the checks where order is not part
// of what is tested.
QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// The "全部文件夹" entry leads the list only when at least one gallery is left: {"/"} gives an empty
// list, not that entry alone. Galleries keep the order they came in, so "/g/B" stays before
// "/g/A", and a trailing slash as in "/g/A/" is kept in the range text.
TEST(SearchRanges, GalleriesAtARootAreLeftOut) {
  struct Case {
    std::vector<std::string> keys;
    QStringList ranges;
  };
  const Case cases[] = {
      {{}, {}},
      {{"/"}, {}},
      {{"//"}, {}},
      {{"/g/A", "/g/B"}, {"全部文件夹", "/g/A", "/g/B"}},
      {{"/g/B", "/", "/g/A"}, {"全部文件夹", "/g/B", "/g/A"}},
      {{"/g/A/"}, {"全部文件夹", "/g/A/"}},
      {{"/g/:"}, {}},
      {{"/g/a:b"}, {"全部文件夹", "/g/a:b"}},
  };
  for (const Case& c : cases) {
    std::string keys;
    // Joined for the failure message, to tell which row of the table failed.
    for (const auto& k : c.keys) keys += k + " ";
    EXPECT_EQ(search_ranges(c.keys), c.ranges) << keys;
  }
}

class SearchControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place.write_settings();
    // The function table has to be complete before the window is built, since the window's
    // construction already runs init_combobox_search and setThemeHack.
    AppFunctions base = AppFunctions::defaults();
    install_gallery_page(base);
    install_search_controls(base);
    // Set after both installs, so that neither can put another search back over the recorder.
    base.search_images = [this](WindowContext&, const QStringList& files, int position) {
      // The two-argument arg() fills both places in one pass, so a "%2" inside a file name is not
      // replaced. A search without files at position 0 is recorded as "|0".
      searches << QStringLiteral("%1|%2").arg(files.join(','), QString::number(position));
    };
    window = std::make_unique<MainWindow>(nullptr, uitest::idle_services(log, sink, base));
    window->setEnabled(true);
    form = window->ui;
  }
  void TearDown() override {
    // The window goes first, then the deletions that it and its widgets put off. No event loop
    // runs between tests, so without the explicit call those objects would linger into the next
    // test.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::string make_folder(const std::string& name) {
    // canonical() throws on a path that does not exist, so the folder is made first. The canonical
    // form keeps a symbolic link in the temporary path out of the comparisons below.
    std::filesystem::create_directories(place.path(name));
    return std::filesystem::canonical(place.path(name)).string();
  }
  // Saves a gallery record straight into the settings, without telling the window; the range
  // changes when init_combobox_search is run afterwards. The ASSERT leaves this helper only, not
  // the calling test.
  void store_gallery(const std::string& folder) {
    ordered_json rec{{"folder", folder}, {"scan_or_in", "in"}, {"old_folder_time", ""}, {"image_storage_complete", 0}};
    ASSERT_TRUE(SettingsManager::instance().save_category_dict(rec));
  }
  SettingSubject& subject() { return SettingSubjectFactory::create_setting_subject(); }
  QStringList menu_texts() {
    QStringList out;
    // A button without a menu and a menu without entries both give an empty list.
    if (QMenu* m = form->category_range->menu())
      for (QAction* a : m->actions()) out << a->text();
    return out;
  }

  // Declared before the window, so it is destroyed after it and the settings file outlives its
  // user.
  Workplace place;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<MainWindow> window;
  // Borrowed from the window and dangling once the window is reset.
  Ui_MainWindow* form = nullptr;
  QStringList searches;
};

TEST_F(SearchControlsTest, NoGalleriesGiveAnEmptyRangeAndWriteNothing) {
  // The window's own start ran the operation once already.
  EXPECT_TRUE(log->has("init_combobox_search"));
  EXPECT_TRUE(window->folder_list.isEmpty());
  store_gallery("/");  // a root: never a range
  test::Recorder seen;
  // The subject keeps a plain pointer to the recorder, a local of the test, so the test has to
  // unregister it before it returns.
  subject().register_observer(QStringLiteral("folder_list"), &seen);
  const std::string before = file_text(place.path("Setting.ini"));
  window->functions.init_combobox_search(*window);
  EXPECT_TRUE(window->folder_list.isEmpty());
  EXPECT_TRUE(seen.seen.empty());
  EXPECT_TRUE(subject().get_value(QStringLiteral("folder_list")).toStringList().isEmpty());
  EXPECT_TRUE(menu_texts().isEmpty());
  subject().remove_observer_everywhere(&seen);
}

TEST_F(SearchControlsTest, TwoGalleriesFollowAllFoldersAndARepeatedCallWritesNothing) {
  const std::string a = make_folder("galleries/A"), b = make_folder("galleries/B");
  store_gallery(a);
  store_gallery(b);
  test::Recorder seen;
  subject().register_observer(QStringLiteral("folder_list"), &seen);
  window->functions.init_combobox_search(*window);
  const QStringList expected{"全部文件夹", QString::fromStdString(a), QString::fromStdString(b)};
  EXPECT_EQ(window->folder_list, expected);
  EXPECT_EQ(subject().get_value(QStringLiteral("folder_list")).toStringList(), expected);
  // Two galleries were stored, but one call gives one notice with the whole list.
  ASSERT_EQ(seen.seen.size(), 1u);
  // The menu shows the last part of each path, while the folder list and the store keep the full
  // path: ".../galleries/A" appears as "A".
  EXPECT_EQ(menu_texts(), (QStringList{"全部文件夹", "A", "B"}));

  // The old menu is still waiting for its deferred deletion when the pointers are compared below,
  // so its address cannot have been reused and a different pointer means a new menu.
  QMenu* first_menu = form->category_range->menu();
  const std::string written = file_text(place.path("Setting.ini"));
  window->functions.init_combobox_search(*window);
  EXPECT_EQ(seen.seen.size(), 1u);  // nobody told again
  EXPECT_EQ(file_text(place.path("Setting.ini")), written);
  // A new chooser took the button over.
  EXPECT_NE(form->category_range->menu(), first_menu);
  subject().remove_observer_everywhere(&seen);

  // One click opens exactly one menu: the old chooser let go of the button.
  int shown = 0;
  // This finds the replaced menu too, since it has not been deleted yet. If the old chooser still
  // answered the button, the count would reach 2.
  for (QMenu* m : window->findChildren<QMenu*>())
    QObject::connect(m, &QMenu::aboutToShow, [&shown] { ++shown; });
  // A press and release on the button's main part, away from its arrow.
  QTest::mouseClick(form->category_range, Qt::LeftButton, {}, QPoint(5, form->category_range->height() / 2));
  EXPECT_EQ(shown, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old menu goes
  ASSERT_TRUE(form->category_range->menu());
  EXPECT_TRUE(form->category_range->menu()->isVisible());
  // Picking an entry stores the range.
  form->category_range->menu()->actions().at(2)->trigger();
  // Entry 2 is gallery B, after "全部文件夹" at 0 and A at 1. The stored value is its full path, not
  // the "B" shown in the menu.
  EXPECT_EQ(subject().get_value(QStringLiteral("selected_search_folder")).toString(), QString::fromStdString(b));
  form->category_range->menu()->close();
}

TEST_F(SearchControlsTest, ADeletedGalleryLeavesTheRangeAndClearsItsChoice) {
  const std::string a = make_folder("galleries/A"), b = make_folder("galleries/B");
  store_gallery(a);
  store_gallery(b);
  window->functions.init_combobox_search(*window);
  subject().set_value(QStringLiteral("selected_search_folder"), QString::fromStdString(b));
  // The record goes from the settings while the choice still points to it; the next
  // init_combobox_search has to notice and drop both.
  ASSERT_TRUE(SettingsManager::instance().del_category(b));
  window->functions.init_combobox_search(*window);
  EXPECT_EQ(window->folder_list, (QStringList{"全部文件夹", QString::fromStdString(a)}));
  EXPECT_EQ(subject().get_value(QStringLiteral("selected_search_folder")).toString(), QString());
  // With the choice gone the button returns to its prompt. The two spaces at the end belong to the
  // text.
  EXPECT_EQ(form->category_range->text(), "请选择搜索范围  ");
}

// Clicks the pop-up's radio `label` as a user would.
void pick(WindowMainBodySelect& popup, const QString& label) {
  for (QRadioButton* r : popup.findChildren<QRadioButton*>())
    if (r->text() == label) {
      // click() goes through the radio's signals, unlike setChecked alone, so the pop-up reacts as
      // it does to the mouse.
      r->click();
      return;
    }
  // A non-fatal failure: the test goes on and its later checks will probably fail as well.
  ADD_FAILURE() << "no radio " << label.toStdString();
}

TEST_F(SearchControlsTest, TheResultsPageSubjectSearchesAgainAndTheStartPageOnlyStores) {
  // The subject buttons follow this switch, so it is turned on before the button is clicked.
  subject().set_value(QStringLiteral("switch_state_no"), true);
  ASSERT_TRUE(form->main_body_button_sub->isEnabled());
  form->main_body_button_sub->click();  // through the window's button dispatch
  // The pop-up is open and the click has returned: no nested event loop.
  auto* popup = qobject_cast<WindowMainBodySelect*>(SearchControls::of(*window).main_body_select_button_sub->popup());
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(popup->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_EQ(popup->pos(), form->main_body_button_sub->mapToGlobal(form->main_body_button_sub->rect().bottomLeft()));
  // Each chooser holds its own pop-up; opening one must not create the other's.
  EXPECT_FALSE(SearchControls::of(*window).main_body_select_button_main->popup());
  pick(*popup, QStringLiteral("鞋靴"));
  EXPECT_EQ(subject().get_value(QStringLiteral("main_body_select_value")).toString(), "鞋靴");
  // One search, with no files and position 0: the chooser asks for the last pictures to be
  // searched again.
  EXPECT_EQ(searches, QStringList{"|0"});
  // Both buttons follow the store.
  EXPECT_TRUE(form->main_body_button_main->text().startsWith("主体：鞋靴"));
  EXPECT_TRUE(form->main_body_button_sub->text().startsWith("主体：鞋靴"));
  // close() on a WA_DeleteOnClose widget defers the deletion, so the guarded pointer turns null
  // only after the events sent below.
  QPointer<WindowMainBodySelect> gone(popup);
  popup->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());

  form->main_body_button_main->click();
  auto* main_popup =
      qobject_cast<WindowMainBodySelect*>(SearchControls::of(*window).main_body_select_button_main->popup());
  ASSERT_TRUE(main_popup);
  EXPECT_EQ(main_popup->pos(),
            form->main_body_button_main->mapToGlobal(form->main_body_button_main->rect().bottomLeft()));
  pick(*main_popup, QStringLiteral("箱包"));
  EXPECT_EQ(subject().get_value(QStringLiteral("main_body_select_value")).toString(), "箱包");
  EXPECT_EQ(searches, QStringList{"|0"});  // stored only
  main_popup->close();

  // The switches: the results page's searches again, the start page's does not.
  SearchControls::of(*window).main_body_select_button_main->main_body_switch(false);
  EXPECT_EQ(searches, QStringList{"|0"});
  SearchControls::of(*window).main_body_select_button_sub->main_body_switch(true);
  // The second "|0" comes from the results page's switch; the start page's switch before it added
  // nothing.
  EXPECT_EQ(searches, (QStringList{"|0", "|0"}));
}

TEST_F(SearchControlsTest, TheThemeColoursMarkTheOpenRightBox) {
  // The window's construction ran it; a second run gives the same values.
  window->functions.setThemeHack(*window);
  EXPECT_EQ(Settings::BTN_LEFT_BOX_COLOR, "background-color: #495474;");
  EXPECT_EQ(Settings::BTN_RIGHT_BOX_COLOR, "background-color: #495474;");
  EXPECT_EQ(Settings::MENU_SELECTED_STYLESHEET,
            "\n        border-left: 22px solid qlineargradient(spread:pad, x1:0.034, y1:0, x2:0.216, y2:0, "
            "stop:0.499 rgba(255, 121, 198, 255), stop:0.5 rgba(85, 170, 255, 0));\n"
            "        background-color: #566388;\n        ");
  window->show();
  // The open state is marked by adding a rule to the button's own style, so the earlier text is
  // kept to check that the second click takes away exactly that rule.
  const QString before = form->settingsTopBtn->styleSheet();
  form->settingsTopBtn->click();
  EXPECT_EQ(form->settingsTopBtn->styleSheet(), before + "background-color: #495474;");
  // Polled for up to three seconds, because the box need not have its full width when the click
  // returns.
  QTRY_COMPARE_WITH_TIMEOUT(form->extraRightBox->width(), Settings::RIGHT_BOX_WIDTH, 3000);
  form->settingsTopBtn->click();
  EXPECT_EQ(form->settingsTopBtn->styleSheet(), before);
}

TEST_F(SearchControlsTest, PlainMessagesDoNotWaitAndGoOnceClosed) {
  show_message(*window, QStringLiteral("提示"), QStringLiteral("第一"));
  // Reaching this line shows that the first message did not wait for an answer.
  show_message(*window, QStringLiteral("提示"), QStringLiteral("第二"));
  // Guarded pointers, since a closed box deletes itself and a plain pointer would dangle in the
  // checks at the end.
  QList<QPointer<QMessageBox>> boxes;
  for (QMessageBox* b : window->findChildren<QMessageBox*>()) boxes << b;
  ASSERT_EQ(boxes.size(), 2);
  QStringList texts;
  for (const auto& b : boxes) {
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(b->windowModality(), Qt::NonModal);
    EXPECT_EQ(b->windowTitle(), "提示");
    texts << b->text();
  }
  EXPECT_EQ(sorted(texts), sorted({"第一", "第二"}));
  EXPECT_FALSE(QApplication::activeModalWidget());
  boxes[0]->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(boxes[0].isNull());
  EXPECT_TRUE(boxes[1] && boxes[1]->isVisible());
}

// ---- the file-name search ----

class FileNameSearchTest : public SearchControlsTest {
 protected:
  void SetUp() override {
    SearchControlsTest::SetUp();
    gallery = make_folder("photos");
    pool = std::make_shared<ConnPool>(place.path("img.db"), 2);
    // Puts the test's own table behind the window. It has to happen before the gallery page is set
    // up and any keyword is searched.
    window->sql = SQLiteSQLAL::create(pool);
    ASSERT_TRUE(window->sql);
    int64_t id = 0;
    for (const char* name : {"ABC.JPG", "xabcx.png", "a_c.png", "aXc.gif", "photo.jpg", "jpgart.png", "o'neil.png",
                             "plain.bmp"}) {
      PictureRecord r;
      r.id = ++id;
      r.file_name = name;
      r.path = gallery + "/" + name;
      r.folder = gallery;
      // An empty feature list; the keyword search looks at file names.
      r.img_feature = "[]";
      ASSERT_TRUE(window->sql->add_data(r).ok());
    }
    window->functions.init_image_tree_widget(*window);
    grid = GalleryPage::of(*window).image_widget_picture;
    ASSERT_TRUE(grid);
  }

  void TearDown() override {
    // The galleries page leaves its grid (a parentless object) to its maker: it goes
    // while the window is whole, once its thumbnails are in.
    if (grid) {
      // Workers may still be producing thumbnails for the grid. They finish first, then their
      // queued answers are delivered, and only then is the grid deleted.
      grid->threadpool.waitForDone();
      QCoreApplication::sendPostedEvents();
      delete grid.data();
    }
    SearchControlsTest::TearDown();
  }

  // Runs the search for `keyword` as the button does and waits for its answer.
  void search(const QString& keyword) {
    form->like_search_lineEdit->setText(keyword);
    form->btn_like_search->click();
    settle();
  }
  // The order matters: the worker finishes and posts its answer, the posted answer is delivered,
  // and whatever that sets off gets a turn. Reading the grid earlier would show the list from
  // before the search.
  void settle() {
    SearchControls::of(*window).pool.waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  // Cuts the gallery folder and its slash from each path, so "<gallery>/ABC.JPG" becomes
  // "ABC.JPG", and sorts the rest.
  QStringList names(const PictureRecords& records) const {
    QStringList out;
    for (const QVariantMap& r : records) out << r.value("path").toString().mid(static_cast<int>(gallery.size()) + 1);
    return sorted(out);
  }
  QStringList shown() const { return grid->total_images ? names(*grid->total_images) : QStringList{"<none>"}; }

  std::string gallery;
  std::shared_ptr<ConnPool> pool;
  QPointer<ImageWidgetPictureButton> grid;
};

TEST_F(FileNameSearchTest, KeywordsMatchAsLikePatterns) {
  struct Case {
    QString keyword;
    QStringList names;
  };
  // Upper and lower case match each other, so "abc" finds "ABC.JPG". A keyword matches anywhere in
  // the name: "jpg" finds "jpgart.png" as well as the extension. The quote has to reach the query
  // as plain text, and an empty keyword lists the whole table.
  const Case cases[] = {
      {"abc", {"ABC.JPG", "xabcx.png"}},
      {"jpg", {"ABC.JPG", "jpgart.png", "photo.jpg"}},
      {"a_c", {"ABC.JPG", "a_c.png", "aXc.gif", "xabcx.png"}},  // "_" is any one character
      {"a%c", {"ABC.JPG", "a_c.png", "aXc.gif", "xabcx.png"}},  // "%" is any run
      {"p%g", {"ABC.JPG", "a_c.png", "jpgart.png", "o'neil.png", "photo.jpg", "xabcx.png"}},
      {"o'neil", {"o'neil.png"}},
      {"'", {"o'neil.png"}},
      {"nothing", {}},
      {"", {"ABC.JPG", "a_c.png", "aXc.gif", "jpgart.png", "o'neil.png", "photo.jpg", "plain.bmp", "xabcx.png"}},
  };
  for (const Case& c : cases) {
    search(c.keyword);
    EXPECT_EQ(shown(), sorted(c.names)) << c.keyword.toStdString();
    EXPECT_EQ(names(SearchControls::of(*window).image_list_picture), sorted(c.names)) << c.keyword.toStdString();
    EXPECT_EQ(grid->is_init, 1);
  }
  EXPECT_TRUE(sink->boxes.empty());
}

TEST_F(FileNameSearchTest, OnlyTheLatestRequestIsShown) {
  form->like_search_lineEdit->setText("jpg");
  // The second search is asked for without settling, so the first answer may still be under way.
  // Whichever worker ends first, the grid must end with the answer for "o'".
  form->btn_like_search->click();
  form->like_search_lineEdit->setText("o'");
  form->btn_like_search->click();
  settle();
  EXPECT_EQ(shown(), QStringList{"o'neil.png"});
  EXPECT_EQ(names(SearchControls::of(*window).image_list_picture), QStringList{"o'neil.png"});
}

TEST_F(FileNameSearchTest, AFailingQueryIsLoggedAndChangesNothing) {
  search("abc");
  ASSERT_EQ(shown(), (QStringList{"ABC.JPG", "xabcx.png"}));
  // Takes the table away under the open search, so the next query fails inside the database and
  // not for want of a match.
  ASSERT_TRUE(window->sql->conn_pool().execute("DROP TABLE feature_table").ok());
  search("png");
  // The old matches stay, which sets a failed query apart from a keyword that matches nothing and
  // empties the grid.
  EXPECT_EQ(shown(), (QStringList{"ABC.JPG", "xabcx.png"}));
  EXPECT_EQ(names(SearchControls::of(*window).image_list_picture), (QStringList{"ABC.JPG", "xabcx.png"}));
  EXPECT_EQ(form->like_search_lineEdit->text(), "png");
  EXPECT_TRUE(sink->boxes.empty());
  const std::string logged = place.log_text();
  const auto at = logged.find("like_search no such table: feature_table");
  ASSERT_NE(at, std::string::npos) << logged;
  const auto line_start = logged.rfind('\n', at);
  EXPECT_NE(logged.substr(line_start == std::string::npos ? 0 : line_start, at).find("ERROR"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace pixorant
