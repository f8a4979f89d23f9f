// The gallery tree: galleries as items, folder listings (800 first, all after the
// walk), the listing cache, the gallery menu and the deletion flow.
#include <gtest/gtest.h>

#include <optional>

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "ui/widgets/message_box.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/picture_grid_support.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::Place;
using testing::wait_until;

const QString kNote = QStringLiteral("(预显示800张图片，点击文件夹刷新获取全部图片)");

// Holds a real tree and grid over a fake window, with the tree's lister replaced by one that
// counts its calls. A call with `sub` set is a walk and has to pass the gate, so a test can hold
// walks back while first listings go on. Members are destroyed in reverse order: the tree goes
// first, while the gate, the counter and the grid it uses still exist.
class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : grid(window, nullptr, &tiles, &tools, &bar, 170, false), tree(window, &frame, &grid) {
    tree.set_lister([this](const QString& folder, int limit, bool sub) {
      ++listings;
      if (sub) walks.pass();
      return list_folder(folder, limit, sub);
    });
    connect_info();
  }
  // A test that stops at a failed assertion may leave the gate closed. Opening it here, before the
  // members go, lets the tree's wait for its walks end instead of hanging.
  ~TreeTest() override { walks.open(); }
  void connect_info() {
    // The signal is written into the same list as the window's warnings, so one comparison checks
    // both the texts and their order.
    QObject::connect(&tree, &ImageTreeWidget::show_folder_info, [this](int flag, const QString& path) {
      window.events << QString("info:%1:%2").arg(flag).arg(path);
    });
  }
  // Makes a folder with pictures p0.jpg, p1.jpg and so on and with sub-folders sub0, sub1 and so
  // on. The pictures hold a single letter, which is enough where only names are listed.
  QString folder(const std::string& name, int pictures, int sub_folders = 0) {
    const std::string f = place.path(name);
    fs::create_directories(f);
    for (int i = 0; i < pictures; ++i) std::ofstream(f + "/p" + std::to_string(i) + ".jpg") << "x";
    for (int i = 0; i < sub_folders; ++i) fs::create_directories(f + "/sub" + std::to_string(i));
    return QString::fromStdString(f);
  }
  QTreeWidgetItem* top(int i) { return tree.topLevelItem(i); }
  void click(QTreeWidgetItem* item) { emit tree.itemClicked(item, 0); }
  // Gives -1 while the grid has no list at all, so a wait for a count cannot mistake that for an
  // empty folder.
  int shown() const { return grid.image_info_list ? static_cast<int>(grid.image_info_list->size()) : -1; }
  // This is also true before a listing has begun, so it says something only after a click on the
  // folder.
  bool walk_done(const QString& f) const { return !tree.listing(f); }

  Place place;
  FakeWindow window;
  QWidget tiles, tools, bar, frame;
  // Before the tree, which waits for its walks when it goes.
  std::atomic<int> listings{0};
  testing::Gate walks;
  ImageWidgetPictureButton grid;
  ImageTreeWidget tree;
};

TEST_F(TreeTest, AThousandPicturesShowEightHundredThenAll) {
  const QString f = folder("thousand", 1000);
  tree.add_folder_picture(f);
  click(top(0));
  // The first, limited listing fills the grid while the walk may still be running.
  ASSERT_TRUE(wait_until([&] { return shown() == 800; }));
  EXPECT_EQ(grid.processed_image_label->text(), kNote);
  // The second click must come after the walk, because only then does the cache hold all 1000
  // entries.
  ASSERT_TRUE(wait_until([&] { return walk_done(f); }));
  click(top(0));
  EXPECT_EQ(shown(), 1000) << "the walk's complete list comes from the cache";
  EXPECT_EQ(grid.processed_image_label->text(), "");
  EXPECT_EQ(grid.total_len->text(), "1000");
}

// The boundary case: the walk finds nothing beyond the first 800, yet the note stays, both after
// the walk and after a click that is served later.
TEST_F(TreeTest, ExactlyEightHundredKeepsTheNote) {
  const QString f = folder("eight", 800);
  tree.add_folder_picture(f);
  click(top(0));
  ASSERT_TRUE(wait_until([&] { return shown() == 800 && walk_done(f); }));
  EXPECT_EQ(grid.processed_image_label->text(), kNote);
  click(top(0));
  EXPECT_EQ(shown(), 800);
  EXPECT_EQ(grid.processed_image_label->text(), kNote);
}

TEST_F(TreeTest, SubFoldersBecomeChildrenAndTheCacheHoldsUntilTheFolderChanges) {
  const QString f = folder("ten", 10, 5);
  tree.add_folder_picture(f);
  click(top(0));
  ASSERT_TRUE(wait_until([&] { return shown() == 10 && walk_done(f); }));
  ASSERT_EQ(top(0)->childCount(), 5);
  QStringList tips;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(top(0)->child(i)->isExpanded());
    EXPECT_EQ(top(0)->child(i)->toolTip(0), ImageTreeWidget::item_path(top(0)->child(i)));
    tips << top(0)->child(i)->toolTip(0);
  }
  // The order in which a directory yields its entries is not fixed, so the paths are sorted before
  // the first one is compared.
  tips.sort();
  EXPECT_EQ(tips.first(), f + "/sub0");
  // One entry for each sub-folder; the gallery itself is not among them.
  EXPECT_EQ(tree.file_path.size(), 5);
  const int after_first = listings.load();
  EXPECT_EQ(after_first, 2) << "one first listing and one walk";

  click(top(0));
  // The count is read straight after the click, and the 10 pictures are still there, so the second
  // click was answered from the cache.
  EXPECT_EQ(listings.load(), after_first) << "an unchanged folder is not read again";
  EXPECT_EQ(shown(), 10);

  std::ofstream(f.toStdString() + "/new.png") << "x";
  // An explicit time makes the folder differ from its cached state even if the file system's clock
  // is too coarse to tell the two writes apart.
  testing::set_mtime(f.toStdString(), 1800000000);
  click(top(0));
  ASSERT_TRUE(wait_until([&] { return shown() == 11 && walk_done(f); }));
  // The changed folder costs another pair, a first listing and a walk, so the count goes from 2 to
  // 4.
  EXPECT_EQ(listings.load(), after_first + 2);
  EXPECT_EQ(top(0)->childCount(), 5) << "known sub-folders get no second item";

  const int before_sub = listings.load();
  click(top(0)->child(0));
  // Flag 0 goes with a folder that exists; the missing gallery in a later test is announced with
  // 1.
  EXPECT_EQ(window.events.last(), "info:0:" + ImageTreeWidget::item_path(top(0)->child(0)));
  ASSERT_TRUE(wait_until([&] { return listings.load() == before_sub + 2; }));
}

TEST_F(TreeTest, HiddenFilesAreListedAndAPictureTestByEnding) {
  const QString f = folder("mixed", 0);
  // The endings decide, in either case of letters: "maps" and "photo" have none and "notes.txt"
  // has the wrong one. A leading dot does not hide a file.
  for (const char* name : {".hidden.jpg", "A.JPG", "maps", "notes.txt", "photo"})
    std::ofstream(f.toStdString() + "/" + name) << "x";
  // A directory with a picture's ending has to become a child item and must not be counted as a
  // picture.
  fs::create_directories(f.toStdString() + "/album.jpg");
  tree.add_folder_picture(f);
  click(top(0));
  ASSERT_TRUE(wait_until([&] { return walk_done(f); }));
  QStringList names;
  for (const QVariantMap& r : *grid.image_info_list) names << QFileInfo(r["path"].toString()).fileName();
  names.sort();
  EXPECT_EQ(names, (QStringList{".hidden.jpg", "A.JPG"}));
  ASSERT_EQ(top(0)->childCount(), 1);
  EXPECT_EQ(top(0)->child(0)->text(0), "album.jpg");
}

TEST_F(TreeTest, GalleryItemsTextsAndTheMissingFolderWarning) {
  const QString f = folder("present", 1);
  tree.add_folder_picture(QString());
  tree.add_folder_picture(f);
  tree.add_folder_picture(f);
  // The same folder spelled in another way. Together with the empty path and the repeated one it
  // adds no item, which leaves three: the folder, the missing one and the root.
  tree.add_folder_picture(f + "/../present");
  const QString missing = QString::fromStdString(place.path("gone_gallery"));
  tree.add_folder_picture(missing);
  tree.add_folder_picture("/");
  ASSERT_EQ(tree.topLevelItemCount(), 3);
  EXPECT_EQ(top(0)->text(0), "present");
  EXPECT_EQ(top(0)->toolTip(0), f);
  EXPECT_TRUE(top(0)->isExpanded());
  EXPECT_EQ(top(1)->text(0), "gone_gallery  不存在");
  // The root has no last path component to show, so its text is the path itself.
  EXPECT_EQ(top(2)->text(0), "/");
  EXPECT_EQ(tree.folder_picture, (QStringList{f, missing, "/"}));

  click(top(1));
  // The click is announced before the warning, and no listing reaches the grid.
  EXPECT_EQ(window.events, (QStringList{"info:1:" + missing, "warning:gone_gallery 文件夹不存在"}));
  EXPECT_EQ(grid.is_init, 0) << "the grid keeps what it showed";
}

// The entries of the menu that a right click at `pos` opens; chooses `choose`.
QStringList tree_menu(ImageTreeWidget& tree, QPoint pos, const QString& choose = {}) {
  // Filled from the timer below. It stays empty when no menu opens, which is how callers check
  // that a place has none.
  QStringList seen;
  // Set up before the signal is sent, so it can also fire from an event loop that the menu runs
  // while the signal is still being handled.
  QTimer::singleShot(50, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      QAction* chosen = nullptr;
      for (QAction* a : menu->actions()) {
        seen << (a->isSeparator() ? QString("|") : a->text());
        if (a->text() == choose) chosen = a;
      }
      if (chosen)
        menu->triggered(chosen);
      // Closed whether or not an entry was chosen, so that a menu which blocks its opener lets the
      // test go on.
      menu->close();
    }
  });
  emit tree.customContextMenuRequested(pos);
  // Runs longer than the 50 ms of the timer. Its callback refers to locals of this function and
  // has to fire before they are gone.
  testing::run_events(100);
  return seen;
}

TEST_F(TreeTest, MenusOnGalleriesOnlyAndTheirSignals) {
  const QString f = folder("menu gallery", 2, 1);
  tree.add_folder_picture(f);
  // Item rectangles are needed as click positions, so the tree gets a size and is shown.
  tree.resize(400, 400);
  tree.show();
  click(top(0));
  // The child is needed as well as the finished walk, since its rectangle is asked for below.
  ASSERT_TRUE(wait_until([&] { return walk_done(f) && top(0)->childCount() == 1; }));
  const QPoint gallery = tree.visualItemRect(top(0)).center();
  EXPECT_EQ(tree_menu(tree, gallery),
            (QStringList{"更新可搜索图片", "更新文件夹", "在资源管理器中打开", "在软件内删除文件夹"}));
  EXPECT_TRUE(tree_menu(tree, tree.visualItemRect(top(0)->child(0)).center()).isEmpty());
  // A point near the bottom edge, far below the two rows, where there is no item.
  EXPECT_TRUE(tree_menu(tree, QPoint(200, 390)).isEmpty());

  QSignalSpy index(&tree, &ImageTreeWidget::make_new_index);
  QSignalSpy scan(&tree, &ImageTreeWidget::scan_folder);
  tree_menu(tree, gallery, "更新可搜索图片");
  tree_menu(tree, gallery, "更新文件夹");
  tree_menu(tree, gallery, "在资源管理器中打开");
  ASSERT_EQ(index.count(), 1);
  EXPECT_EQ(index[0][0].toString(), f);
  ASSERT_EQ(scan.count(), 1);
  EXPECT_EQ(scan[0][0].toString(), f);
  EXPECT_EQ(window.shown_in_folder, QStringList{f});
}

TEST_F(TreeTest, DeletionAsksThenForgetsTheGalleryAndRelaysTheEnd) {
  const QString f = folder("doomed", 3, 2);
  const QString keep = folder("kept", 1);
  tree.add_folder_picture(f);
  tree.add_folder_picture(keep);
  tree.resize(400, 400);
  tree.show();
  click(top(0));
  // Waiting for the three tiles makes the later count of zero a real emptying of the grid.
  ASSERT_TRUE(wait_until([&] { return walk_done(f) && grid.imageList->count() == 3; }));
  // Taken once for both menus: the refusal leaves the gallery in its row, so the point still hits
  // it the second time.
  const QPoint gallery = tree.visualItemRect(top(0)).center();

  // Refused first: items, tiles and cache must stay as they are, and no deletion object may be
  // made.
  window.answer_yes = false;
  tree_menu(tree, gallery, "在软件内删除文件夹");
  ASSERT_EQ(window.boxes.size(), 1u);
  EXPECT_EQ(window.boxes[0].title, "删除");
  EXPECT_EQ(window.boxes[0].text, "您确定要删除吗? 5");
  EXPECT_EQ(tree.topLevelItemCount(), 2);
  EXPECT_EQ(grid.imageList->count(), 3);
  EXPECT_TRUE(tree.image_list_dict.contains(f));
  EXPECT_EQ(window.deletion, nullptr);

  window.answer_yes = true;
  tree_menu(tree, gallery, "在软件内删除文件夹");
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  EXPECT_EQ(ImageTreeWidget::item_path(top(0)), keep);
  EXPECT_EQ(tree.folder_picture, QStringList{keep});
  EXPECT_FALSE(tree.image_list_dict.contains(f));
  // The entries of both sub-folders go along with their gallery.
  EXPECT_TRUE(tree.file_path.isEmpty());
  EXPECT_EQ(grid.image_info_list->size(), 0) << "the grid is emptied, so no export reaches the gallery";
  // The list is empty at once, but the tiles are taken down later, so they are waited for.
  ASSERT_TRUE(wait_until([&] { return grid.imageList->count() == 0 && !grid.currently_scanning; }));
  ASSERT_TRUE(window.deletion);
  EXPECT_EQ(window.deletion->category, f);
  EXPECT_EQ(window.deletion->shown, 1);
  EXPECT_EQ(place.log_lines_with("开始删除文件夹 " + f.toStdString()), 1);
  EXPECT_EQ(place.log_lines_with("删除树结构"), 1);

  QSignalSpy finished(&tree, &ImageTreeWidget::del_finished);
  // An end without a path is not passed on; only the one that names the gallery reaches the tree's
  // own signal.
  emit window.deletion->del_finished("");
  EXPECT_EQ(finished.count(), 0);
  emit window.deletion->del_finished(f);
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished[0][0].toString(), f);
}

TEST_F(TreeTest, AFailedDeletionPutsTheGalleryBack) {
  const QString f = folder("stays", 1);
  tree.add_folder_picture(f);
  tree.resize(400, 400);
  tree.show();
  window.answer_yes = true;
  tree_menu(tree, tree.visualItemRect(top(0)).center(), "在软件内删除文件夹");
  ASSERT_EQ(tree.topLevelItemCount(), 0);
  ASSERT_TRUE(window.deletion);
  // The item disappears as soon as the question is answered with yes, so a failure has to add it
  // again, and to the list of galleries too.
  emit window.deletion->failed("disk error");
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  EXPECT_EQ(tree.folder_picture, QStringList{f});
}

TEST_F(TreeTest, WithoutADeletionNothingIsForgotten) {
  struct NoDeletion : FakeWindow {
    // The window has no deletion to offer, so a yes must leave the gallery in the tree and write
    // one log line.
    GalleryDeletion* make_gallery_deletion(const QString&) override { return nullptr; }
  } w;
  ImageTreeWidget lone(w, nullptr, &grid);
  lone.add_folder_picture(folder("still", 1));
  lone.resize(400, 400);
  lone.show();
  w.answer_yes = true;
  tree_menu(lone, lone.visualItemRect(lone.topLevelItem(0)).center(), "在软件内删除文件夹");
  EXPECT_EQ(lone.topLevelItemCount(), 1);
  EXPECT_EQ(lone.folder_picture.size(), 1);
  EXPECT_EQ(place.log_lines_with("delete_gallery: no deletion of gallery data is available"), 1);
}

TEST_F(TreeTest, AWalkEndingAfterItsGallerysDeletionTouchesNothing) {
  const QString f = folder("slow", 4, 3);
  tree.add_folder_picture(f);
  tree.resize(400, 400);
  tree.show();
  // Closed before the click. First listings do not pass the gate, so the four pictures arrive
  // while the walk is held.
  walks.close();
  click(top(0));
  ASSERT_TRUE(wait_until([&] { return shown() == 4; }));
  window.answer_yes = true;
  tree_menu(tree, tree.visualItemRect(top(0)).center(), "在软件内删除文件夹");
  ASSERT_EQ(tree.topLevelItemCount(), 0);
  walks.open();
  ASSERT_TRUE(wait_until([&] { return walk_done(f); }));
  // Gives results queued by the finished walk time to be delivered; without it the checks below
  // could pass before anything had arrived.
  testing::run_events(50);
  EXPECT_TRUE(tree.file_path.isEmpty());
  EXPECT_FALSE(tree.image_list_dict.contains(f));
  EXPECT_EQ(grid.image_info_list->size(), 0);
}

TEST_F(TreeTest, DelayedQuestionLocksYesDuringTheCountdown) {
  struct Seen {
    // The starting values are the opposite of what is expected, so a box that was never found
    // fails the test.
    bool yes_enabled_early = true, yes_enabled_late = false;
  } seen;
  // The first look comes after 40 ms and the second 400 ms later, so the countdown must still run
  // at the first and be over by the second. The timer starts before the question, in case that
  // call blocks.
  QTimer::singleShot(40, [&] {
    auto* box = qobject_cast<DelayedMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen.yes_enabled_early = box->yes_button->isEnabled();
    QTimer::singleShot(400, [&, box] {
      seen.yes_enabled_late = box->yes_button->isEnabled();
      box->button(QMessageBox::No)->click();
    });
  });
  std::optional<bool> yes;
  ask_delayed(nullptr, "删除", "您确定要删除吗?", 2, 100, [&](bool answer) { yes = answer; });
  // The answer may come during the call or after it; an empty optional means that none has come
  // yet.
  EXPECT_TRUE(QTest::qWaitFor([&] { return yes.has_value(); }, 5000));
  // A missing answer counts as yes here and so fails, like a wrong one.
  EXPECT_FALSE(yes.value_or(true));
  EXPECT_FALSE(seen.yes_enabled_early);
  EXPECT_TRUE(seen.yes_enabled_late);
}

}  // namespace
}  // namespace pixorant
