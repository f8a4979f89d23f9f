// Picture grids: tile status and tooltip, paging and superseded loads, the tile menu,
// clipboard and drag payload, the large view, the date filter and the export.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/file_facts.h"
#include "ui/widgets/picture_state.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/widgets/picture_grid/image_list_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/widgets/qt_image_viewer.h"
#include "ui/ui_test_support.h"
#include "ui/picture_grid_support.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::Place;
using testing::wait_until;

QVariantMap rec(const std::string& path) { return {{"path", QString::fromStdString(path)}}; }

// Holds every preview read while closed: loads stay running until opened.
class PreviewGate : public testing::Gate {
 public:
  // The reader is installed for the whole process and captures this object, so the gate has to
  // outlive the loads that use it.
  PreviewGate() {
    set_preview_reader([this](const std::string& path, std::string* error) {
      pass();
      // Counted after the gate, so a read that is still held is not in `reads` yet.
      reads.fetch_add(1);
      QImage img(QString::fromStdString(path));
      if (img.isNull() && error) *error = "unreadable";
      return img.convertToFormat(QImage::Format_RGB888);
    });
  }
  ~PreviewGate() {
    // Opening here lets held reads go on while `reads` still exists. The base destructor opens the
    // gate too, but by then the members of this class are gone.
    open();
    set_preview_reader({});
  }
  std::atomic<int> reads{0};
};

// Base of the grid tests: one place, one recording window and the three plain widgets a grid is
// built into. Tests make their grid with grid(), fill it through init_table or update_table, and
// wait for idle() before they look at tiles.
class GridTest : public ::testing::Test {
 protected:
  GridTest() {
    tiles.resize(900, 500);
    bar.resize(900, 40);
    tools.resize(900, 40);
  }
  std::string picture(const std::string& name, std::time_t mtime = 1700000000, QColor c = QColor(200, 40, 40)) {
    const std::string p = place.path(name);
    // Names may hold folders, such as "rel/c.jpg", which must exist before the picture is written.
    fs::create_directories(fs::path(p).parent_path());
    testing::write_picture(p, 64, 48, c);
    // Set after the write, which would otherwise leave the current time on the file.
    testing::set_mtime(p, mtime);
    return p;
  }
  std::unique_ptr<ImageWidgetPictureButton> grid(bool search_page = false) {
    // The grid gets the fixture's window and widgets by reference or pointer, so it has to be
    // destroyed before the fixture is.
    return std::make_unique<ImageWidgetPictureButton>(window, nullptr, &tiles, &tools, &bar, 170, search_page);
  }
  // Says that no load is running, not which page was loaded; where that matters, tests check the
  // tile count as well.
  static bool idle(const ImageWidgetPicture& g) { return !g.currently_scanning; }
  static QStringList tile_paths(const ImageListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) out << ImageListWidget::item_path(list.item(i));
    return out;
  }
  // The range is half open: from 40 to 41 gives the one path at index 40.
  static QStringList record_texts(const PictureRecords& r, int from, int to) {
    QStringList out;
    for (int i = from; i < to; ++i) out << r[i]["path"].toString();
    return out;
  }

  // Declared first, so the folder and settings are in place before the window and widgets are
  // built, and stay until after they are destroyed.
  Place place;
  FakeWindow window;
  QWidget tiles, bar, tools;
};

// ------------------------------------------------------------------ status and tooltip

TEST_F(GridTest, StatusCodeColourAndTooltipFromRealThumbnails) {
  const std::string none = picture("none.jpg");
  const std::string stored = picture("stored.jpg");
  const std::string touched = picture("touched.jpg");
  const std::string failed = picture("failed.jpg");
  const std::string bare = picture("bare.jpg");
  const std::string chinese = picture("图库/风景照片.jpg");
  const std::string hit = picture("hit.jpg");
  // These four get a regular thumbnail. "none" gets nothing, and "failed" and "bare" are set up
  // separately below.
  for (const std::string& p : {stored, touched, chinese, hit})
    ASSERT_TRUE(save_thumbnail(QImage(QString::fromStdString(p)), p, std::nullopt, std::nullopt));
  // A null image with an error text stores a failure; the text comes back in the tooltip after
  // "异常: ".
  ASSERT_TRUE(save_thumbnail(QImage(), failed, std::string("文件损坏"), std::nullopt));
  // Written straight to the thumbnail's path, past save_thumbnail, so the file exists but carries
  // none of the details a tooltip is filled from.
  testing::write_picture(get_thumbnail_path(bare).string(), 20, 20);  // a thumbnail without metadata
  // The thumbnail was stored while the file's time was 1700000000. Moving it 500 seconds on makes
  // the record count as changed, code 4, and the tooltip shows the new time.
  testing::set_mtime(touched, 1700000500);

  auto stored_tip = [](const std::string& type, const std::string& p, const std::string& time) {
    // The space before each line break belongs to the expected text, since the tooltips are
    // compared whole.
    return QString::fromStdString("类型:" + type + " \n文件名：" + fs::path(p).filename().string() + " \n大小：" +
                                  get_file_size(p) + " \n分辨率：64x48 \n更新时间：" + time + " \n路径：" + p);
  };
  const std::string t0 = local_time_text(1700000000);
  struct Case {
    const char* what;
    QVariantMap record;
    int code;
    QString tooltip;
    QString filename;
    // Empty means the tile has no colour of its own and must look like the plain one.
    std::optional<QColor> colour;
  };
  QVariantMap scored = rec(hit);
  // A score replaces the type in the first tooltip line and is shown with one decimal; code and
  // colour stay those of a stored picture.
  scored["score"] = 90.0;
  // The table ties each code to a look: 1 is uncoloured, 2 red, 3 green and 4 yellow. A failed
  // thumbnail reports 200x200 although its picture is 64x48, and one without details gives the
  // file name without its extension. The order matters, because index 1 supplies the plain colour
  // below.
  const std::vector<Case> cases = {
      {"no thumbnail", rec(none), 3,
       QString::fromStdString("类型:待入库 \n文件名： \n大小： \n分辨率： \n更新时间： \n路径：" + none), "",
       QColor(Qt::green)},
      {"stored", rec(stored), 1, stored_tip("已入库", stored, t0), "stored.jpg", std::nullopt},
      {"touched after the scan", rec(touched), 4, stored_tip("已更改", touched, local_time_text(1700000500)),
       "touched.jpg", QColor(Qt::yellow)},
      {"failed with an error", rec(failed), 2,
       QString::fromStdString("类型:异常: 文件损坏 \n文件名：failed.jpg \n大小：" + get_file_size(failed) +
                              " \n分辨率：200x200 \n更新时间：" + t0 + " \n路径：" + failed),
       "failed.jpg", QColor(Qt::red)},
      {"no EXIF", rec(bare), 2,
       QString::fromStdString("类型:异常: 无法获取图片元数据 \n文件名：bare \n大小： \n分辨率： \n更新时间： \n路径：" + bare),
       "bare", QColor(Qt::red)},
      {"a Chinese path", rec(chinese), 1, stored_tip("已入库", chinese, t0), "风景照片.jpg", std::nullopt},
      {"a search hit", scored, 1,
       QString::fromStdString("相似度评分: 90.0 \n文件名：hit.jpg \n大小：" + get_file_size(hit) +
                              " \n分辨率：64x48 \n更新时间：" + t0 + " \n路径：" + hit),
       "hit.jpg", std::nullopt},
  };
  ImageListWidget list(170, true);
  list.resize(1600, 500);
  list.show();
  const std::atomic<bool> go{false};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const TileFacts tile = record_tile(c.record, static_cast<int>(i));
    EXPECT_EQ(tile.background_color, c.code);
    EXPECT_EQ(tile.tooltip.toStdString(), c.tooltip.toStdString());
    EXPECT_EQ(tile.filename, c.filename);
    list.addImageItem(go, tile);
  }
  ASSERT_EQ(list.count(), static_cast<int>(cases.size()));
  const QImage shot = list.grab().toImage();
  // Samples a spot 3 pixels in from the tile's bottom left corner. Item 1 is the "stored" case, so
  // it must remain one without a colour.
  const QColor plain = shot.pixelColor(list.visualItemRect(list.item(1)).bottomLeft() + QPoint(3, -3));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    QListWidgetItem* item = list.item(static_cast<int>(i));
    EXPECT_EQ(item->toolTip(), cases[i].tooltip);
    const QColor seen = shot.pixelColor(list.visualItemRect(item).bottomLeft() + QPoint(3, -3));
    EXPECT_EQ(seen, cases[i].colour.value_or(plain));
  }
  // If the plain background were green itself, the first case would pass without any colour having
  // been set.
  EXPECT_NE(plain, QColor(Qt::green));
}

TEST_F(GridTest, ARecordWithoutPathIsSkippedAndLogged) {
  auto g = grid();
  const std::string a = picture("a.jpg"), b = picture("b.jpg");
  // The middle record has a score but no path. Its neighbours must still load, in order, and the
  // skip must leave exactly one log line.
  g->init_table({rec(a), QVariantMap{{"score", 1.0}}, rec(b)});
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  EXPECT_EQ(tile_paths(*g->imageList), (QStringList{QString::fromStdString(a), QString::fromStdString(b)}));
  EXPECT_EQ(place.log_lines_with("add_image_item: a record without \"path\""), 1);
}

// ------------------------------------------------------------------ paging and loads

TEST_F(GridTest, FortyOneRecordsMakeAFullPageAndAPageOfOne) {
  PictureRecords records;
  // A page holds 40 tiles, so 41 records give two pages, the second with the record at index 40
  // alone.
  for (int i = 0; i < 41; ++i) records << rec(picture("p" + std::to_string(i) + ".jpg"));
  auto g = grid();
  g->init_table(records);
  // The count is awaited along with idle(), so a moment without a running load does not pass for
  // the finished page.
  ASSERT_TRUE(wait_until([&] { return idle(*g) && g->imageList->count() == 40; }));
  EXPECT_EQ(tile_paths(*g->imageList), record_texts(records, 0, 40));
  EXPECT_EQ(g->totalPage->text(), "2");
  g->button_clicked_page(kNextPage);
  ASSERT_TRUE(wait_until([&] { return idle(*g) && g->imageList->count() == 1; }));
  EXPECT_EQ(tile_paths(*g->imageList), record_texts(records, 40, 41));
  EXPECT_EQ(g->curPageLabel->text(), "2");
}

TEST_F(GridTest, PagesAskedDuringALoadLeaveOnlyTheLastOnesTiles) {
  PreviewGate gate;
  PictureRecords a, b, c;
  for (int i = 0; i < 3; ++i) {
    a << rec(picture("a" + std::to_string(i) + ".jpg"));
    b << rec(picture("b" + std::to_string(i) + ".jpg"));
    c << rec(picture("c" + std::to_string(i) + ".jpg"));
  }
  auto g = grid();
  gate.close();
  g->init_table(a);
  // With the gate closed, one waiting thread means A's load has started and is stuck in its first
  // read, so both updates below certainly arrive during a load.
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; })) << "page A's first tile is being read";
  g->update_table(b);
  g->update_table(c);
  // The flag is already up while A's read is still held, so the running load can see it as soon as
  // the gate opens.
  EXPECT_TRUE(g->stop_event->load());
  gate.open();
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  // Gives late tiles from A or B a chance to turn up before the list is compared.
  testing::run_events(50);
  EXPECT_EQ(tile_paths(*g->imageList), record_texts(c, 0, 3));
  // The read of A that was already held still finishes, which makes 1, and C adds 3. Loading B too
  // would bring the count to 7.
  EXPECT_EQ(gate.reads.load(), 1 + 3) << "A stopped after its first entry and B was never loaded";
}

TEST_F(GridTest, AnEmptyListEndsAtOnceAndAFillEmptiesTheSelection) {
  auto g = grid();
  g->init_table({});
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  EXPECT_EQ(g->imageList->count(), 0);
  // No records means zero pages, not one empty page.
  EXPECT_EQ(g->totalPage->text(), "0");

  const std::string p = picture("sel.jpg");
  g->update_table(PictureRecords{rec(p)});
  ASSERT_TRUE(wait_until([&] { return idle(*g) && g->imageList->count() == 1; }));
  g->imageList->item(0)->setSelected(true);
  EXPECT_EQ(g->select_image_paths, QStringList{QString::fromStdString(p)});
  g->update_table(PictureRecords{rec(p)});
  // Checked without running events: the selection must be empty when update_table returns, not
  // only once the new tiles arrive.
  EXPECT_TRUE(g->select_image_paths.isEmpty());
}

TEST_F(GridTest, ASecondSearchLeavesNoOldTileInTheQueryList) {
  PreviewGate gate;
  ImageWidgetShowLeft left(window, nullptr, &tiles);
  PictureRecords first, second;
  // The first search has three pictures and the second two, so a leftover tile would show as a
  // wrong count as well as a wrong path.
  for (int i = 0; i < 3; ++i) first << rec(picture("q1_" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 2; ++i) second << rec(picture("q2_" + std::to_string(i) + ".jpg"));
  gate.close();
  left.init_table(first);
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }));
  left.init_table(second);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return left.imageList->count() == 2; }));
  // A late tile of the first search would be added during this time and break the comparison
  // below.
  testing::run_events(200);
  EXPECT_EQ(tile_paths(*left.imageList), record_texts(second, 0, 2));
  // Tiles in the query list carry neither the status tooltip nor the status colour that tiles in
  // the grid have.
  EXPECT_TRUE(left.imageList->item(0)->toolTip().isEmpty());
  EXPECT_EQ(left.imageList->item(0)->background().style(), Qt::NoBrush);
  QSignalSpy clicked(&left, &ImageWidgetShowLeft::itemClickedPath);
  // Emitting the list's own signal stands in for a mouse click; the path sent on must be that of
  // the second search's record at index 1.
  emit left.imageList->itemClicked(left.imageList->item(1));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked[0][0].toString(), second[1]["path"].toString());
}

// ------------------------------------------------------------------ menu, clipboard, drag

class OpenList : public ImageListWidget {
 public:
  using ImageListWidget::ImageListWidget;
  using ImageListWidget::mimeData;
};

// The entries of the menu opened by a right click at `pos`, then closes it;
// `meanwhile` runs while the menu is open, before `choose` is chosen.
QStringList menu_entries(ImageListWidget& list, QPoint pos, const QString& choose = {},
                         const std::function<void()>& meanwhile = {}) {
  QStringList seen;
  // Armed before the request, because showing a menu may block in an event loop of its own. It
  // fires after 50 ms, within the 100 ms of events run below, so the captured locals are still
  // alive. Without an open popup nothing is recorded and the result stays empty, which is how
  // tests see that no menu came up.
  QTimer::singleShot(50, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      if (meanwhile) meanwhile();
      for (QAction* a : menu->actions()) {
        if (a->isSeparator()) seen << "|";
        else seen << a->text();
      }
      // A second pass, so the entries are all recorded before one of them is triggered.
      for (QAction* a : menu->actions())
        if (a->text() == choose) a->trigger();
      menu->close();
    }
  });
  emit list.customContextMenuRequested(pos);
  testing::run_events(100);
  return seen;
}

TEST_F(GridTest, TileMenuEntriesAndNoneBetweenTiles) {
  const std::string p = picture("m.jpg");
  for (bool search : {false, true}) {
    OpenList list(170, search);
    list.resize(800, 400);
    list.show();
    const std::atomic<bool> go{false};
    TileFacts tile;
    tile.imagePath = tile.show_image_path = QString::fromStdString(p);
    list.addImageItem(go, tile);
    const QPoint on_tile = list.visualItemRect(list.item(0)).center();
    QStringList expected{"查看大图或双击打开", "默认应用打开", "在资源管理器中打开", "复制文件"};
    // A search list offers the same four entries with the picture search placed in front of them.
    if (search) expected.prepend("以图搜图");
    EXPECT_EQ(menu_entries(list, on_tile), expected);
    // The list holds one tile, so a point near its lower right corner lies on empty space.
    EXPECT_TRUE(menu_entries(list, QPoint(700, 350)).isEmpty());
  }
}

TEST_F(GridTest, CopyCarriesTheStoredPathAndADragTheResolvedOnes) {
  picture("rel/c.jpg");
  picture("rel/d.jpg");
  // The link gives a stored path that differs from the resolved one. The other stored path is
  // relative, which works because Place made the test's folder the current one.
  fs::create_symlink(place.path("rel/d.jpg"), place.path("link.jpg"));
  OpenList list(170, true);
  list.resize(800, 400);
  list.show();
  const std::atomic<bool> go{false};
  for (const char* stored : {"rel/c.jpg", "link.jpg"}) {
    TileFacts tile;
    // The count before adding is the index the new tile will get: 0, then 1.
    tile.row = list.count();
    tile.imagePath = tile.show_image_path = stored;
    list.addImageItem(go, tile);
  }
  QSignalSpy search(&list, &ImageListWidget::itemGallerySearch);
  menu_entries(list, list.visualItemRect(list.item(0)).center(), "以图搜图");
  ASSERT_EQ(search.count(), 1);
  EXPECT_EQ(search[0][0].toString(), "rel/c.jpg");

  menu_entries(list, list.visualItemRect(list.item(0)).center(), "复制文件");
  const QMimeData* clip = QApplication::clipboard()->mimeData();
  ASSERT_TRUE(clip);
  // The relative path goes into the URL as it was stored, without being resolved against the
  // current folder.
  EXPECT_EQ(clip->urls(), QList<QUrl>{QUrl::fromLocalFile("rel/c.jpg")});
  // File managers that read this format expect the action on the first line and the URLs after it.
  EXPECT_EQ(QString::fromUtf8(clip->data("x-special/gnome-copied-files")),
            "copy\n" + QUrl::fromLocalFile("rel/c.jpg").toString());

  // mimeData hands over a new object, which the caller has to delete.
  std::unique_ptr<QMimeData> drag(list.mimeData({list.item(0), list.item(1)}));
  // Here both paths come out absolute: "rel/c.jpg" gains the test's folder, and "link.jpg" becomes
  // its target "rel/d.jpg".
  EXPECT_EQ(drag->urls(), (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(place.path("rel/c.jpg"))),
                                       QUrl::fromLocalFile(QString::fromStdString(place.path("rel/d.jpg")))}));
  EXPECT_EQ(drag->formats(), QStringList{"text/uri-list"}) << "URLs alone, no text or item data";

  QSignalSpy selected(&list, &ImageListWidget::itemSelectedSignal);
  list.item(1)->setSelected(true);
  ASSERT_EQ(selected.count(), 1);
  // Selection reports the resolved path, like a drag, while a click below reports the stored one.
  EXPECT_EQ(selected[0][0].toStringList(), QStringList{QString::fromStdString(place.path("rel/d.jpg"))});
  list.clearSelection();
  EXPECT_EQ(selected.count(), 1) << "an empty selection is not reported";

  QSignalSpy clicked(&list, &ImageListWidget::itemClickedSignal);
  emit list.itemClicked(list.item(0));
  EXPECT_EQ(clicked[0][0].toString(), "rel/c.jpg");
}

// Opens the menu on one tile, replaces all tiles while it is open, then picks an entry. Each entry
// must still act on the first path, so the path has to be fixed when the menu opens and not read
// from the list when the entry is chosen.
TEST_F(GridTest, AnEntryChosenAfterARefillActsOnTheTileTheMenuWasOpenedOn) {
  const std::string first = picture("menu/first.jpg");
  const std::string later = picture("menu/later.jpg");
  const QString path = QString::fromStdString(first);
  struct Case {
    const char* entry;
    std::function<QString(OpenList&)> reached;  // the path the entry acted on
  };
  QStringList opened, shown_in_folder;
  // A spy is bound to one list and each case builds its own, so the spy is made anew for each
  // case.
  std::unique_ptr<QSignalSpy> search;
  const std::vector<Case> cases = {
      {"以图搜图", [&](OpenList&) { return search->isEmpty() ? QString() : search->at(0).at(0).toString(); }},
      {"默认应用打开", [&](OpenList&) { return opened.value(0); }},
      {"在资源管理器中打开", [&](OpenList&) { return shown_in_folder.value(0); }},
      {"复制文件",
       [](OpenList&) {
         const QMimeData* clip = QApplication::clipboard()->mimeData();
         return clip && !clip->urls().isEmpty() ? clip->urls()[0].toLocalFile() : QString();
       }},
      {"查看大图或双击打开",
       [&](OpenList& list) {
         // The large view is waited for because it does not have to be up when the entry returns.
         // Its title holds just the file name, so the folder is put in front to compare whole
         // paths.
         wait_until([&] { return list.viewer()->isVisible(); });
         return list.viewer()->isVisible() ? QString::fromStdString(place.path("menu/")) + list.viewer()->windowTitle() : QString();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Emptied for each case, so a result left by an earlier entry cannot satisfy this one.
    opened.clear();
    shown_in_folder.clear();
    QApplication::clipboard()->clear();
    OpenList list(170, true);
    list.set_desktop_actions([&](const QString& p) { opened << p; }, [&](const QString& p) { shown_in_folder << p; });
    search = std::make_unique<QSignalSpy>(&list, &ImageListWidget::itemGallerySearch);
    list.resize(800, 400);
    list.show();
    const std::atomic<bool> go{false};
    TileFacts tile;
    tile.imagePath = tile.show_image_path = path;
    list.addImageItem(go, tile);
    const QPoint on_tile = list.visualItemRect(list.item(0)).center();
    // Results that arrive while the menu is open replace every tile.
    menu_entries(list, on_tile, QString::fromUtf8(c.entry), [&] {
      // This deletes the item the menu was opened on, so an entry that kept a pointer to it would
      // be left with a dangling one.
      list.clear();
      TileFacts other;
      other.imagePath = other.show_image_path = QString::fromStdString(later);
      list.addImageItem(go, other);
    });
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(ImageListWidget::item_path(list.item(0)), QString::fromStdString(later));
    EXPECT_EQ(c.reached(list), path);
    list.viewer()->close();
  }
}

TEST_F(GridTest, FileManagerAndDefaultProgramGoThroughTheWindowForExistingFilesOnly) {
  auto g = grid();
  const std::string p = picture("fm.jpg");
  // A record whose file does not exist still gets a tile, which is why two are awaited.
  g->init_table({rec(p), rec(place.path("gone.jpg"))});
  ASSERT_TRUE(wait_until([&] { return idle(*g) && g->imageList->count() == 2; }));
  g->imageList->open_file(g->imageList->item(0));
  g->imageList->open_file(g->imageList->item(1));
  g->imageList->handleItemDoubleClicked(g->imageList->item(0));
  g->imageList->handleItemDoubleClicked(g->imageList->item(1));
  // Both actions ran on both tiles, yet each list holds one path: the missing file must not reach
  // the window.
  EXPECT_EQ(window.shown_in_folder, QStringList{QString::fromStdString(p)});
  EXPECT_EQ(window.opened, QStringList{QString::fromStdString(p)});
}

// ------------------------------------------------------------------ large view

TEST_F(GridTest, LargeViewBoundsTheSizeStartsWholeAndLogsDamage) {
  const std::string big = place.path("big.jpg");
  // Both sides go beyond the limit of 5120. The longer one sets the scale, 5120 / 8000 = 0.64, and
  // 6000 * 0.64 gives the 3840 expected below.
  testing::write_picture(big, 8000, 6000);
  const std::string square = place.path("square.png");
  // Exactly at the limit on both sides, so it must come through unscaled.
  testing::write_picture(square, 5120, 5120, QColor(10, 200, 10), "PNG");
  const std::string damaged = place.path("damaged.jpg");
  std::ofstream(damaged) << "not a picture at all";
  const std::string gone = place.path("gone.jpg");

  ImageListWidget list(170, false);
  auto item = [&](const std::string& p) {
    // The list is the item's parent and deletes it; the path sits under Qt::UserRole, where the
    // view looks for it.
    auto* i = new QListWidgetItem("x", &list);
    i->setData(Qt::UserRole, QString::fromStdString(p));
    return i;
  };
  QtImageViewer* viewer = list.viewer();
  list.showImageDoubleClicked(item(big));
  ASSERT_TRUE(wait_until([&] { return viewer->isVisible(); }));
  EXPECT_EQ(viewer->pixmap()->size(), QSize(5120, 3840));
  EXPECT_EQ(viewer->windowTitle(), "big.jpg");
  EXPECT_EQ(viewer->windowModality(), Qt::ApplicationModal);
  viewer->zoomStack << QRectF(0, 0, 10, 10);  // the user zoomed in
  // Hidden again so that the next wait for a visible viewer cannot be met by the picture already
  // shown.
  viewer->hide();

  list.showImageDoubleClicked(item(square));
  ASSERT_TRUE(wait_until([&] { return viewer->isVisible(); }));
  EXPECT_EQ(viewer->pixmap()->size(), QSize(5120, 5120));
  EXPECT_EQ(viewer->windowTitle(), "square.png");
  EXPECT_TRUE(viewer->zoomStack.isEmpty()) << "the next picture starts whole";
  viewer->hide();

  const std::string before = place.log_text();
  list.showImageDoubleClicked(item(gone));
  testing::run_events(300);
  EXPECT_FALSE(viewer->isVisible());
  // A missing file is passed over silently, so the whole log must be unchanged; a damaged one,
  // below, must leave a line.
  EXPECT_EQ(place.log_text(), before);

  list.showImageDoubleClicked(item(damaged));
  ASSERT_TRUE(wait_until([&] { return place.log_lines_with("showImageDoubleClicked:") == 1; }));
  // The wait above ends at the first line. Running on shows whether a second one follows or the
  // viewer opens after all.
  testing::run_events(200);
  EXPECT_EQ(place.log_lines_with("showImageDoubleClicked:"), 1);
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(viewer->windowTitle(), "square.png") << "the viewer keeps its last picture";
}

// ------------------------------------------------------------------ tool bar and date filter

TEST_F(GridTest, ToolBarRelaysAndBack) {
  auto g = grid(true);
  // The first fill builds the tool bar, even when there are no records.
  g->init_table({});
  ASSERT_TRUE(window.toolbar);
  EXPECT_TRUE(window.toolbar_is_search_page);
  QSignalSpy re(g.get(), &ImageWidgetPictureButton::ReSearch);
  emit window.toolbar->select_folder("/x");
  emit window.toolbar->search_param(1);
  // A folder choice and a search parameter both come out as ReSearch.
  ASSERT_EQ(re.count(), 2);
  EXPECT_EQ(re[0][0].toInt(), 1);
  emit window.toolbar->back(1);
  EXPECT_EQ(window.events, QStringList{"back_to_search"});
  g->update_table(PictureRecords{});
  EXPECT_EQ(window.toolbar, g->date_select_frame.data()) << "the tool bar is built once";
}

// The window's own tool bar: every signal the grid listens to is there, by signature.
class ToolbarWindow : public FakeWindow {
 public:
  // The base's `toolbar` stays null here, so tests with this window have to emit through `real`.
  QObject* make_date_select_frame(QWidget* frame, bool is_search_page) override {
    real = new DateSelectFrame(frame, is_search_page);
    return real;
  }
  DateSelectFrame* real = nullptr;
};

TEST_F(GridTest, TheRealToolBarConnectsWhole) {
  ToolbarWindow w;
  ImageWidgetPictureButton g(w, nullptr, &tiles, &tools, &bar, 170, true);
  g.init_table({});
  ASSERT_TRUE(w.real);
  // A signal that fails to connect would be logged under this name. The whole log is printed if
  // the check fails, to show which one it was.
  EXPECT_EQ(place.log_lines_with("init_button_frame"), 0) << place.log_text();
  QSignalSpy re(&g, &ImageWidgetPictureButton::ReSearch);
  emit w.real->search_param(1);
  EXPECT_EQ(re.count(), 1);
  emit w.real->back(1);
  EXPECT_EQ(w.events, QStringList{"back_to_search"});
  emit w.real->select(1);
  ASSERT_FALSE(w.boxes.empty());
  // Nothing is selected, so the export request ends in the warning; seeing it proves that `select`
  // is connected.
  EXPECT_EQ(w.boxes.back().text, "请选择要导出的图片");
}

// The files sit one second outside, exactly on and inside a range of one hour, with one record
// whose file is missing. The tests then check both bounds, a second choice, an empty result and
// the way back to the full list.
TEST_F(GridTest, DateFilterBoundsAllAndMissingFiles) {
  const std::time_t start = 1700000000, end = start + 3600;
  PictureRecords records = {rec(picture("before.jpg", start - 1)), rec(picture("first.jpg", start)),
                            rec(picture("inside.jpg", start + 60)), rec(picture("last.jpg", end)),
                            rec(picture("after.jpg", end + 1)), rec(place.path("missing.jpg"))};
  auto g = grid();
  g->init_table(records);
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  QSignalSpy filtered(g.get(), &ImageWidgetPictureButton::date_filtered);
  auto choose = [&](std::time_t from, std::time_t to) {
    // Taken before the signal is sent, so the filter may finish at once or later and the wait
    // still belongs to this choice.
    const int before = filtered.count();
    emit window.toolbar->select_day(QString::fromStdString(local_time_text(from)),
                                    QString::fromStdString(local_time_text(to)));
    EXPECT_TRUE(wait_until([&] { return filtered.count() == before + 1; }));
    EXPECT_TRUE(wait_until([&] { return idle(*g); }));
  };
  choose(start, end);
  // Both bounds count as inside: "first" at start and "last" at end stay, while one second outside
  // is dropped. The missing file has no time to compare and drops out too.
  EXPECT_EQ(record_texts(*g->image_info_list, 0, g->image_info_list->size()), record_texts(records, 1, 4));
  EXPECT_EQ(g->total_len->text(), "3");
  EXPECT_EQ(g->current_page, 1);

  // The range covers "before", "first" and "inside", indexes 0 to 2. Filtering the previous result
  // would have lost "before".
  choose(start - 100, start + 100);  // from the whole list again, not from the last choice
  EXPECT_EQ(record_texts(*g->image_info_list, 0, g->image_info_list->size()), record_texts(records, 0, 3));

  choose(start - 7200, start - 3600);
  EXPECT_EQ(g->image_info_list->size(), 0);
  EXPECT_EQ(g->totalPage->text(), "0");
  EXPECT_EQ(g->total_len->text(), "0");
  EXPECT_EQ(g->imageList->count(), 0);

  // The pictures' times are in 2023, so an ordinary filter would leave nothing. This range stands
  // for all dates and brings back all six records, including the one without a file.
  emit window.toolbar->select_day("1900-01-01 00:00:00", "2000-01-01 00:00:00");
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  EXPECT_EQ(g->image_info_list->size(), records.size());
  EXPECT_EQ(g->total_len->text(), "6");
}

// ------------------------------------------------------------------ export

class ExportTest : public GridTest {
 protected:
  void run(const std::function<void()>& command) {
    // Emptied first, so last_notice() speaks of this command alone.
    window.boxes.clear();
    command();
    // An export has to count as running by the time the command returns, or this wait would end
    // too early.
    ASSERT_TRUE(wait_until([&] { return !g->exporting(); }));
  }
  QString last_notice() const { return window.boxes.empty() ? QString() : window.boxes.back().text; }
  // Built after the base fixture and destroyed before it, so the window and widgets it refers to
  // are there for its whole life.
  std::unique_ptr<ImageWidgetPictureButton> g = grid();
};

TEST_F(ExportTest, NothingToExportAsksNoFolder) {
  // Called before any fill, so neither records nor a tool bar exist yet.
  run([&] { g->print_select(); });
  ASSERT_EQ(window.boxes.size(), 1u);
  EXPECT_EQ(window.boxes[0].title, "警告");
  EXPECT_EQ(window.boxes[0].text, "请选择要导出的图片");
  g->init_table({});
  run([&] { emit window.toolbar->all(1); });
  run([&] { emit window.toolbar->single(1); });
  EXPECT_EQ(last_notice(), "请选择要导出的图片");
  // The check for something to export comes before the folder question, for all three commands.
  EXPECT_EQ(window.folder_questions, 0);
}

TEST_F(ExportTest, CopiesNeverReplaceAndFailuresJoinTheEndNotice) {
  const std::string a = picture("pics/a.jpg", 1600000000, QColor(1, 2, 3));
  const std::string b = picture("pics/b.jpg", 1600000000, QColor(4, 5, 6));
  // Same file name as the first picture but another colour, so the checksums tell which of the two
  // landed where.
  const std::string other_a = picture("other/a.jpg", 1600000100, QColor(7, 8, 9));
  const std::string gone = place.path("pics/gone.jpg");
  fs::create_directories(place.path("out"));
  std::ofstream(place.path("out/b.jpg")) << "the user's own file";
  g->init_table({rec(a), rec(b), rec(other_a), rec(gone)});
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));

  window.export_folder = QString::fromStdString(place.path("out"));
  run([&] { emit window.toolbar->all(1); });
  EXPECT_EQ(window.folder_questions, 1);
  EXPECT_EQ(window.last_caption, "选择文件夹");
  EXPECT_EQ(window.last_start, export_start_folder());
  // A copy that was not made gives "none", which differs from a real checksum and fails the
  // comparison instead of crashing the test.
  const auto md5 = [](const std::string& p) { return md5_for_file(p).value_or("none"); };
  EXPECT_EQ(md5(place.path("out/a.jpg")), md5(a));
  EXPECT_EQ(md5(place.path("out/a(1).jpg")), md5(other_a)) << "two records of one name both arrive";
  EXPECT_EQ(testing::read_file(place.path("out/b.jpg")), "the user's own file");
  // The name was taken by the user's file, so the copy gets a number before the extension: b.jpg
  // becomes b(1).jpg.
  EXPECT_EQ(md5(place.path("out/b(1).jpg")), md5(b));
  EXPECT_EQ(get_update_time(place.path("out/b(1).jpg")), get_update_time(b)) << "the source's time is kept";
  // The notice lists each failed path on its own line and ends with their number, here 1.
  EXPECT_EQ(last_notice(), QString::fromStdString("图片导出完成\n" + gone + "\n共 1 个失败"));
  EXPECT_EQ(window.boxes.size(), 1u) << "one notice, not one box per failure";
  EXPECT_EQ(place.log_lines_with("export_picture: " + gone + "不存在"), 1);

  // Into the pictures' own folder: every copy onto itself is refused, nothing changes.
  const std::string a_before = md5(a);
  const auto files_before = std::distance(fs::directory_iterator(place.path("pics")), fs::directory_iterator());
  window.export_folder = QString::fromStdString(place.path("pics"));
  run([&] { g->export_picture({QString::fromStdString(a), QString::fromStdString(b)}); });
  EXPECT_EQ(md5(a), a_before);
  // A copy under a numbered name, such as a(1).jpg, would also be wrong here and would show in
  // this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(place.path("pics")), fs::directory_iterator()), files_before);
  EXPECT_EQ(last_notice(), QString::fromStdString("图片导出完成\n" + a + "\n" + b + "\n共 2 个失败"));

  window.export_folder.clear();
  run([&] { emit window.toolbar->single(1); });
  // An empty folder means the question was cancelled: nothing is copied and a notice asks for a
  // folder.
  EXPECT_EQ(last_notice(), "请选择要导出的文件夹");
}

TEST_F(ExportTest, ClosingTheGridDuringAnExportOfManyFilesEndsAtOnceAndStopsIt) {
  // Enough files that the export should still be busy when the first copies have been seen and the
  // grid is taken away.
  const int n = 2000;
  fs::create_directories(place.path("bulk"));
  std::vector<std::optional<QString>> paths;
  for (int i = 0; i < n; ++i) {
    const std::string p = place.path("bulk/f" + std::to_string(i) + ".jpg");
    std::ofstream(p) << "picture " << i;
    paths.push_back(QString::fromStdString(p));
  }
  fs::create_directories(place.path("out"));
  window.export_folder = QString::fromStdString(place.path("out"));
  const auto copied = [&] {
    return static_cast<int>(std::distance(fs::directory_iterator(place.path("out")), fs::directory_iterator()));
  };
  g->export_picture(paths);
  // Makes sure the export is under way; closing the grid before the first copy would prove nothing
  // about stopping it.
  ASSERT_TRUE(wait_until([&] { return copied() > 0; }));
  QElapsedTimer clock;
  clock.start();
  // The clock covers the destructor alone, which may finish the copy in hand but not wait for all
  // 2000.
  g.reset();
  EXPECT_LT(clock.elapsed(), 1000) << "the grid waited for the whole export";
  // Leaves time for further copies or a queued notice to appear, which the next checks would then
  // catch.
  testing::run_events(300);
  EXPECT_LT(copied(), n) << "the export went on after its grid had gone";
  for (const auto& box : window.boxes) EXPECT_NE(box.text, "图片导出完成") << "a notice from a grid that has gone";
}

TEST_F(ExportTest, SelectionAndPageSlices) {
  PictureRecords records;
  for (int i = 0; i < 45; ++i) records << rec(picture("many/p" + std::to_string(i) + ".jpg"));
  g->init_table(records);
  ASSERT_TRUE(wait_until([&] { return idle(*g); }));
  fs::create_directories(place.path("single"));
  window.export_folder = QString::fromStdString(place.path("single"));
  g->button_clicked_page(kNextPage);
  // Sent straight after the page change, without waiting for tiles. With 45 records page two is
  // indexes 40 to 44, so five files starting with p40 must arrive.
  run([&] { emit window.toolbar->single(1); });
  EXPECT_EQ(std::distance(fs::directory_iterator(place.path("single")), fs::directory_iterator()), 5);
  EXPECT_TRUE(fs::exists(place.path("single/p40.jpg")));
  // Without failures the notice is the bare first line, with no paths or count.
  EXPECT_EQ(last_notice(), "图片导出完成");

  ASSERT_TRUE(wait_until([&] { return idle(*g) && g->imageList->count() == 5; }));
  // Tile 1 of the second page is record 40 + 1, so p41.jpg must be the one file exported.
  g->imageList->item(1)->setSelected(true);
  fs::create_directories(place.path("chosen"));
  window.export_folder = QString::fromStdString(place.path("chosen"));
  run([&] { emit window.toolbar->select(1); });
  EXPECT_TRUE(fs::exists(place.path("chosen/p41.jpg")));
  EXPECT_EQ(std::distance(fs::directory_iterator(place.path("chosen")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pixorant
