// The two range controls: the start page's chooser on the main form's button and the
// result toolbar's range button, kept in step through a real settings store.
#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "ui/search_filters_support.h"
#include "ui/widgets/category_button_main.h"
#include "ui/widgets/category_button_sub.h"

namespace pixorant::uitest {
namespace {

QStringList menu_texts(const QMenu* menu) {
  QStringList out;
  for (const QAction* a : menu->actions()) out << a->text();
  return out;
}

class RangeControlsTest : public FilterTest {
 protected:
  // Store first (the gallery list is set before any control exists), then the controls.
  void start(const QStringList& folders, const QString& stored = {}) {
    // Written to the settings file and not through the store, so the range is found there like one
    // left by an earlier run. An empty `stored` writes nothing.
    if (!stored.isEmpty()) write_ini_elsewhere({{"selected_search_folder", stored}});
    ASSERT_TRUE(store().set_value("folder_list", folders));
  }
  // One gallery change as the search behaviours make it: the new list, a new chooser,
  // the old one destroyed.
  void change_galleries(std::unique_ptr<CategoryButtonMain>& chooser, const QStringList& folders) {
    ASSERT_TRUE(store().set_value("folder_list", folders));
    // The new chooser is built while the old one still exists, and the move then destroys the old
    // one. For a moment both are attached to the same button, so the old one's destructor must not
    // take away the new one's menu.
    auto next = std::make_unique<CategoryButtonMain>(window);
    chooser = std::move(next);
  }
  // Triggers the entry without opening the menu. The index must lie within the menu, as at() does
  // not accept others.
  void pick(QMenu* menu, int index) { menu->actions().at(index)->trigger(); }

  FormRangeWindow window;
};

// One starting situation and what both controls must show for it. The button texts differ in their
// prefix, so each control has its own field.
struct StartCase {
  const char* name;
  QStringList folders;
  QString stored;
  QStringList menu;  // the same on both controls
  QString main_text;
  QString sub_text;
  std::optional<QString> file;  // selected_search_folder in Setting.ini; nullopt: never written
};

TEST_F(RangeControlsTest, BothControlsShowTheStoredRangeAlike) {
  const QString none = "请选择搜索范围  ";
  // A button shows up to 12 units of the folder name and a menu entry up to 14, with ".." after a
  // cut: 13 letters are cut on the button and whole in the menu, 15 are cut in both. A stored
  // range that is missing from the galleries is replaced by an empty string in the file. With no
  // range at all the file is left alone and the form's button keeps its text without trailing
  // spaces.
  const std::vector<StartCase> cases = {
      {"no galleries, no range", {}, "", {}, "请选择搜索范围", none, std::nullopt},
      {"no galleries, a range of an earlier run", {}, "/old", {}, none, none, QString("")},
      {"a stored gallery", {"全部文件夹", "/p/猫咪"}, "/p/猫咪", {"全部文件夹", "猫咪"}, "搜索范围:猫咪  ", "范围:猫咪  ",
       QString("/p/猫咪")},
      {"all galleries", {"全部文件夹", "/p/猫咪"}, "全部文件夹", {"全部文件夹", "猫咪"}, "搜索范围:全部文件夹  ",
       "范围:全部文件夹  ", QString("全部文件夹")},
      {"12 units whole on the button", {"全部文件夹", "/g/abcdefghijkl"}, "/g/abcdefghijkl",
       {"全部文件夹", "abcdefghijkl"}, "搜索范围:abcdefghijkl  ", "范围:abcdefghijkl  ", QString("/g/abcdefghijkl")},
      {"13 units cut on the button only", {"全部文件夹", "/g/abcdefghijklm"}, "/g/abcdefghijklm",
       {"全部文件夹", "abcdefghijklm"}, "搜索范围:abcdefghijkl..  ", "范围:abcdefghijkl..  ",
       QString("/g/abcdefghijklm")},
      {"15 units cut in the menu too", {"全部文件夹", "/g/abcdefghijklmno"}, "/g/abcdefghijklmno",
       {"全部文件夹", "abcdefghijklmn.."}, "搜索范围:abcdefghijkl..  ", "范围:abcdefghijkl..  ",
       QString("/g/abcdefghijklmno")},
      {"a dotted folder name loses its last dot", {"全部文件夹", "/p/trip.2023"}, "/p/trip.2023", {"全部文件夹", "trip"},
       "搜索范围:trip  ", "范围:trip  ", QString("/p/trip.2023")},
      {"two galleries with one last name", {"全部文件夹", "/a/猫", "/b/猫"}, "/b/猫", {"全部文件夹", "猫", "猫"},
       "搜索范围:猫  ", "范围:猫  ", QString("/b/猫")},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once for this test, so it is undone first and each row then
    // starts with a new store. The controls are locals of the loop body and are gone before the
    // next TearDown.
    TearDown();
    SetUp();
    // A window of its own for each row, because the button would otherwise keep the text of the
    // row before.
    FormRangeWindow fresh;
    start(c.folders, c.stored);
    CategoryButtonMain chooser(fresh);
    CategoryButtonSub sub;
    EXPECT_EQ(menu_texts(chooser.menu()), c.menu);
    EXPECT_EQ(menu_texts(sub.range_menu()), c.menu);
    EXPECT_EQ(fresh.form.ui.category_range->text(), c.main_text);
    EXPECT_EQ(sub.text(), c.sub_text);
    EXPECT_EQ(fresh.form.ui.category_range->menu(), chooser.menu());
    const QVariant file = file_value("selected_search_folder");
    if (c.file) EXPECT_EQ(file, QVariant(*c.file));
    else EXPECT_FALSE(file.isValid()) << file.toString().toStdString();
    for (const QAction* a : chooser.menu()->actions()) EXPECT_FALSE(a->icon().isNull());
  }
}

TEST_F(RangeControlsTest, AToolbarPickRelabelsEveryControlBeforeItIsAnnounced) {
  start({"全部文件夹", "/p/a", "/a/猫", "/b/猫"});
  CategoryButtonMain chooser(window);
  CategoryButtonSub shown, hidden;
  // Hiding it shows that a toolbar out of sight is still relabelled, while it reports no pick of
  // its own.
  hidden.hide();
  Recorder watch;
  store().register_observer("selected_search_folder", &watch);

  QStringList seen_at_signal;
  QObject::connect(&shown, &CategoryButtonSub::select_folder, [&](const QString&) {
    // Collected inside the slot, so the list shows what a receiver finds at the moment of the
    // signal: the three labels and the store must already agree on the new range.
    seen_at_signal = {window.form.ui.category_range->text(), shown.text(), hidden.text(),
                      store().get_value("selected_search_folder").toString()};
  });
  QSignalSpy shown_spy(&shown, &CategoryButtonSub::select_folder);
  QSignalSpy hidden_spy(&hidden, &CategoryButtonSub::select_folder);

  // Entry 3 is /b/猫. Entry 2 has the same text in the menu, so the folder has to be found by
  // position and not by text.
  pick(shown.range_menu(), 3);
  EXPECT_EQ(seen_at_signal, (QStringList{"搜索范围:猫  ", "范围:猫  ", "范围:猫  ", "/b/猫"}));
  ASSERT_EQ(shown_spy.count(), 1);
  EXPECT_EQ(shown_spy.at(0).at(0).toString(), QString("/b/猫"));  // the full entry, not the menu's text
  EXPECT_EQ(hidden_spy.count(), 0);
  EXPECT_EQ(file_value("selected_search_folder"), QVariant(QString("/b/猫")));
  EXPECT_EQ(watch.seen.size(), 1u);

  // The same entry again: nothing is written or announced, and it is still reported.
  pick(shown.range_menu(), 3);
  EXPECT_EQ(shown_spy.count(), 2);
  EXPECT_EQ(watch.seen.size(), 1u);

  // Two entries with one menu text still store their own folders.
  pick(shown.range_menu(), 2);
  EXPECT_EQ(store().get_value("selected_search_folder"), QVariant(QString("/a/猫")));

  // A pick on the start page relabels the toolbars and reports nothing.
  pick(chooser.menu(), 0);
  EXPECT_EQ(shown.text(), QString("范围:全部文件夹  "));
  EXPECT_EQ(hidden.text(), QString("范围:全部文件夹  "));
  EXPECT_EQ(window.form.ui.category_range->text(), QString("搜索范围:全部文件夹  "));
  // Three signals for the three picks on this toolbar; the pick on the start page added none.
  EXPECT_EQ(shown_spy.count(), 3);
}

TEST_F(RangeControlsTest, NewGalleriesRebuildTheMenusAndClearAVanishedRangeOnce) {
  start({"全部文件夹", "/p/a", "/p/b"}, "/p/b");
  auto chooser = std::make_unique<CategoryButtonMain>(window);
  CategoryButtonSub one, two;
  Recorder watch;
  store().register_observer("selected_search_folder", &watch);
  // A QPointer becomes null when its object is destroyed, so it can be checked safely after the
  // rebuild.
  QPointer<QAction> old_entry = one.range_menu()->actions().at(1);

  change_galleries(chooser, {"全部文件夹", "/p/c", "/p/a"});
  // Objects given to deleteLater go when their events are handled. No event loop runs here, so the
  // events are processed by hand before the pointer is checked.
  run_deferred_deletes();
  EXPECT_TRUE(old_entry.isNull());  // rebuilt-away entries go
  ASSERT_EQ(watch.seen.size(), 1u);  // the first to rebuild clears it, the rest find it empty
  EXPECT_EQ(watch.seen[0], QVariant(QString("")));
  EXPECT_EQ(file_value("selected_search_folder"), QVariant(QString("")));
  for (const QString& text : {window.form.ui.category_range->text(), one.text(), two.text()})
    EXPECT_EQ(text, QString("请选择搜索范围  "));
  EXPECT_EQ(menu_texts(one.range_menu()), (QStringList{"全部文件夹", "c", "a"}));
  EXPECT_EQ(menu_texts(chooser->menu()), (QStringList{"全部文件夹", "c", "a"}));

  // Entry i of the new menu stands for element i of the new list.
  QSignalSpy spy(&two, &CategoryButtonSub::select_folder);
  // Entry 1 was /p/a before the change and is /p/c now. A list kept from the old menu would report
  // the wrong folder.
  pick(two.range_menu(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), QString("/p/c"));
  EXPECT_EQ(window.form.ui.category_range->text(), QString("搜索范围:c  "));
}

TEST_F(RangeControlsTest, AReplacedChooserIsNeverCalledAgain) {
  start({"全部文件夹", "/p/a"});
  auto chooser = std::make_unique<CategoryButtonMain>(window);
  CategoryButtonSub sub;
  // Baseline with one chooser and one toolbar button alive. Each replacement registers one chooser
  // and removes another, so both counts must be the same after five rounds.
  const size_t range_observers = store().observers("selected_search_folder").size();
  const size_t list_observers = store().observers("folder_list").size();
  QPointer<QMenu> first_menu = chooser->menu();

  for (int i = 0; i < 5; ++i) {
    QStringList folders{"全部文件夹", "/p/a"};
    // The list grows by one gallery each round. The last round has i = 4, which gives g0 to g4
    // behind the two fixed entries: 7 in all, with /q/g4 at index 6.
    for (int g = 0; g <= i; ++g) folders << QString("/q/g%1").arg(g);
    change_galleries(chooser, folders);
  }
  EXPECT_EQ(store().observers("selected_search_folder").size(), range_observers);
  EXPECT_EQ(store().observers("folder_list").size(), list_observers);
  EXPECT_EQ(window.form.ui.category_range->menu(), chooser->menu());
  run_deferred_deletes();
  EXPECT_TRUE(first_menu.isNull());  // a destroyed chooser's menu goes

  // The pick comes from the toolbar, so the form's button must be relabelled by the chooser that
  // is alive now.
  pick(sub.range_menu(), 6);
  EXPECT_EQ(window.form.ui.category_range->text(), QString("搜索范围:g4  "));

  // One click on the main part opens the current menu once, at the lower-left corner.
  window.form.show_at(QSize(1225, 782));
  QToolButton* button = window.form.ui.category_range;
  QSignalSpy shows(chooser->menu(), &QMenu::aboutToShow);
  // Ten pixels from the left edge and halfway down, on the main part of the button and away from
  // its right end.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, button->height() / 2));
  EXPECT_EQ(shows.count(), 1);
  ASSERT_TRUE(chooser->menu()->isVisible());
  EXPECT_EQ(chooser->menu()->actions().size(), 7);
  EXPECT_EQ(chooser->menu()->geometry().topLeft(), button->mapToGlobal(QPoint(0, button->height())));
  // An open pop-up takes the mouse input, so it is closed before the chooser is destroyed.
  chooser->menu()->hide();
}

TEST_F(RangeControlsTest, ADestroyedToolbarButtonLeavesTheStore) {
  start({"全部文件夹", "/p/a"});
  // The range key is compared with a count taken beforehand, because it may already have
  // observers. The gallery list must have exactly one while the button lives and none afterwards.
  const size_t before = store().observers("selected_search_folder").size();
  {
    CategoryButtonSub sub;
    EXPECT_EQ(store().observers("selected_search_folder").size(), before + 1);
    EXPECT_EQ(store().observers("folder_list").size(), 1u);
  }
  EXPECT_EQ(store().observers("selected_search_folder").size(), before);
  EXPECT_TRUE(store().observers("folder_list").empty());
  // Both keys are changed once the button is gone. An observer left behind would be called here
  // through a pointer to a destroyed object.
  EXPECT_TRUE(store().set_value("selected_search_folder", QString("/p/a")));
  EXPECT_TRUE(store().set_value("folder_list", QStringList{"全部文件夹"}));
}

TEST_F(RangeControlsTest, ToolbarButtonLook) {
  // With no galleries the button shows its prompt. The visible text ends in two spaces, the object
  // name does not, so the two are checked apart.
  start({});
  CategoryButtonSub sub;
  EXPECT_EQ(sub.objectName(), QString("请选择搜索范围"));
  EXPECT_EQ(sub.text(), QString("请选择搜索范围  "));
  EXPECT_EQ(sub.popupMode(), QToolButton::InstantPopup);
  EXPECT_EQ(sub.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  EXPECT_TRUE(sub.autoRaise());
  EXPECT_EQ(sub.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(sub.maximumWidth(), 150);
  EXPECT_EQ(sub.menu(), sub.range_menu());
  EXPECT_EQ(sub.range_menu()->styleSheet(), QString("QMenu { background-color: rgb(30, 33, 40); }"));
  EXPECT_TRUE(sub.styleSheet().contains("QToolButton:hover{background-color: rgb(189, 147, 249);}"));
}

}  // namespace
}  // namespace pixorant::uitest
