/*
 * Shows galleries as top-level tree items and fills the picture grid from the folder clicked. A
 * click uses the cached list when the folder's update time still matches; otherwise
 * populate_thread lists a first batch on the pool, partial_listed shows it and starts a full walk,
 * and walk_ended adds sub-folders and replaces the cache entry. Workers get copies and post
 * results back as queued calls, so the tree, the cache and the path lists are changed on the GUI
 * thread alone. Items are found again by path after each wait, because they may have been deleted.
 */
#include "ui/widgets/picture_grid/image_tree_widget.h"

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/file_facts.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/utils.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/widgets/picture_grid/picture_window.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

const QString kFolderIcon = QStringLiteral(":/icons/images/icons/cil-folder-open.png");

QString join_path(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// The spelling under which galleries are kept in folder_picture; a path from elsewhere goes
// through this before it is compared with them.
QString canonical_text(const QString& path) {
  return QString::fromStdString(resolve_path(fs::path(path.toStdString())).string());
}

// The last component of a path; "/" for the root.
QString display_name(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  return name.isEmpty() ? path : name;
}

// The path under Qt::UserRole identifies the item, while the text is just a label. The item
// belongs to the caller until it is added to a parent.
QTreeWidgetItem* folder_item(const QString& text, const QString& path) {
  auto* item = new QTreeWidgetItem(QStringList{text});
  item->setIcon(0, QIcon(kFolderIcon));
  item->setData(0, Qt::UserRole, path);
  item->setToolTip(0, path);
  return item;
}

}  // namespace

// Looks at direct entries only and throws when the folder cannot be opened, which the pool tasks
// catch. A negative limit means no limit.
FolderListing list_folder(const QString& folder, int limit, bool with_sub_folders) {
  FolderListing out;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(folder.toStdString()))) {
    // The limit counts pictures, not entries: with limit 2 and the order a.jpg, notes.txt, b.jpg,
    // c.jpg, the loop stops on reaching c.jpg. Sub-folders met after that point are not seen, so a
    // full folder list needs a negative limit.
    if (limit >= 0 && out.pictures.size() >= limit) break;
    std::error_code ec;
    const QString name = QString::fromStdString(entry.path().filename().string());
    // With an error code, an entry that cannot be examined counts as no directory instead of
    // ending the whole listing with an exception.
    if (entry.is_directory(ec)) {
      if (with_sub_folders) out.sub_folders << name;
      continue;
    }
    if (Settings::is_allowed_image(name.toStdString()))
      out.pictures.append(QVariantMap{{QStringLiteral("path"), join_path(folder, name)}});
  }
  out.update_time = QString::fromStdString(get_update_time(folder.toStdString()));
  return out;
}

ImageTreeWidget::ImageTreeWidget(PictureWindow& window, QWidget* frame, ImageWidgetPictureButton* grid,
                                 QWidget* parent)
    : QTreeWidget(parent), ui(window), treeWidget_frame(frame), image_widget_picture(grid), lister_(list_folder) {
  setHeaderHidden(true);
  connect(this, &QTreeWidget::itemClicked, this, &ImageTreeWidget::treeItemClicked);
  setFrameShadow(QFrame::Raised);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &ImageTreeWidget::tree_Widget_Item_fun);
  if (frame) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(this);
    // Installing the layout makes the frame the parent of this tree, whatever parent was passed
    // in.
    frame->setLayout(layout);
  }
  root = invisibleRootItem();
  setStyleSheet(QStringLiteral(
      "QTreeView::branch:closed:has-children {border-image: none; image: "
      "url(:/icons/images/icons/cil-arrow-top2.png);}\n"
      "QTreeView::branch:open:has-children {border-image: none; image: "
      "url(:/icons/images/icons/cil-arrow-bottom.png);}"));
}

// Running tasks hold a plain this pointer and post to it, so they must end before the object goes.
// Calls still queued by then are dropped by Qt along with their receiver.
ImageTreeWidget::~ImageTreeWidget() { threadpool.waitForDone(); }

QString ImageTreeWidget::item_path(const QTreeWidgetItem* item) {
  return item ? item->data(0, Qt::UserRole).toString() : QString();
}

// Walks the whole tree and compares stored paths exactly; null means the item is gone. The
// iterator takes a non-const tree, hence the cast, but nothing is changed.
QTreeWidgetItem* ImageTreeWidget::find_item(const QString& path) const {
  for (QTreeWidgetItemIterator it(const_cast<ImageTreeWidget*>(this)); *it; ++it)
    if (item_path(*it) == path) return *it;
  return nullptr;
}

void ImageTreeWidget::add_folder_picture(const QString& folder) {
  if (folder.isNull() || folder_picture.contains(folder)) return;
  try {
    const QString resolved = canonical_text(folder);
    if (folder_picture.contains(resolved)) return;  // one item per gallery, however it is spelt
    const QString name = display_name(resolved);
    // A gallery whose folder is missing still gets an item, with a suffix on the label; the stored
    // path stays unmarked, so lookups work as usual.
    const QString text = QFileInfo(resolved).isDir() ? name : name + QStringLiteral("  不存在");
    QTreeWidgetItem* item = folder_item(text, resolved);
    root->addChild(item);
    item->setExpanded(true);
    // Recorded last, so an exception on the way leaves no entry that would block a later attempt.
    folder_picture << resolved;
  } catch (const std::exception& e) {
    ui.window_logger().error(e.what());
  }
}

// The first list goes to init_table and later ones to update_table; an empty list empties the
// grid. Without a grid nothing happens.
void ImageTreeWidget::update_picture(const PictureRecords& image_list_picture) {
  if (!image_widget_picture) return;
  if (image_widget_picture->is_init)
    image_widget_picture->update_table(image_list_picture);
  else
    image_widget_picture->init_table(image_list_picture);
}

void ImageTreeWidget::treeItemClicked(QTreeWidgetItem* item, int) {
  try {
    const QString folder = item_path(item);
    std::printf("%s\n", QStringList(image_list_dict.keys()).join(QStringLiteral(", ")).toUtf8().constData());
    std::fflush(stdout);
    // 1 stands for a gallery, 0 for a sub-folder inside one.
    emit show_folder_info(folder_picture.contains(folder) ? 1 : 0, folder);
    // Set before any return below, so that a listing of another folder arriving later does not
    // replace what the user now looks at.
    latest_folder_ = folder;
    const auto cached = image_list_dict.constFind(folder);
    // The entry counts only while the folder's update time equals the one stored with it; a
    // changed folder is listed again.
    if (cached != image_list_dict.constEnd() &&
        cached->update_time == QString::fromStdString(get_update_time(folder.toStdString()))) {
      update_picture(cached->image_list_picture);
      return;
    }
    // Starting again would run two listings of one folder. latest_folder_ is already set, so
    // partial_listed fills the grid when the batch arrives.
    if (listing_.contains(folder)) return;  // its first listing is on the way
    if (QFileInfo(folder).isDir()) {
      populate_thread(folder, item);
      return;
    }
    ui.warning(QStringLiteral("提示"), QFileInfo(folder).fileName() + QStringLiteral(" 文件夹不存在"));
  } catch (const std::exception& e) {
    ui.window_logger().error(std::string("treeItemClicked: ") + e.what());
  }
}

// Empties the grid at once, so the previous folder's pictures do not stay under the new selection.
// The parent travels as a path, not a pointer, since the item may be deleted before the result
// returns.
void ImageTreeWidget::populate_thread(const QString& folder, QTreeWidgetItem* parent) {
  update_picture({});
  latest_folder_ = folder;
  listing_.insert(folder);
  const QString parent_path = item_path(parent);
  // The task gets its own copy, so the worker does not read the member while the GUI thread may
  // use it.
  Lister lister = lister_;
  threadpool.start([this, folder, parent_path, lister] {
    try {
      // The short pass skips sub-folders and stops at kFirstListingLimit pictures, which lets a
      // large folder show something early.
      const FolderListing partial = lister(folder, kFirstListingLimit, false);
      QMetaObject::invokeMethod(
          this, [this, folder, parent_path, partial] { partial_listed(folder, parent_path, partial); },
          Qt::QueuedConnection);
    } catch (const std::exception& e) {
      const QString why = QString::fromUtf8(e.what());
      QMetaObject::invokeMethod(this, [this, folder, why] { listing_failed(folder, why); }, Qt::QueuedConnection);
    }
  });
}

// Dropping the mark lets a later click list the folder again; left in place, it would turn away
// clicks that find no valid cache entry.
void ImageTreeWidget::listing_failed(const QString& folder, const QString& why) {
  listing_.remove(folder);
  ui.window_logger().error("populate: " + why.toStdString());
}

void ImageTreeWidget::partial_listed(const QString& folder, const QString& parent_path, const FolderListing& partial) {
  if (!find_item(parent_path)) {  // the gallery went meanwhile
    listing_.remove(folder);
    return;
  }
  // Cached even when the user has moved on, so a click during the full walk can already be
  // answered from here.
  image_list_dict[folder] = CacheEntry{partial.pictures, partial.update_time};
  if (latest_folder_ == folder) update_picture(partial.pictures);
  Lister lister = lister_;
  threadpool.start([this, folder, parent_path, lister] {
    try {
      // Second pass: no limit, and sub-folders included. The folder stays in listing_ until this
      // pass ends or fails.
      const FolderListing full = lister(folder, -1, true);
      QMetaObject::invokeMethod(
          this, [this, folder, parent_path, full] { walk_ended(folder, parent_path, full); }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
      const QString why = QString::fromUtf8(e.what());
      QMetaObject::invokeMethod(this, [this, folder, why] { listing_failed(folder, why); }, Qt::QueuedConnection);
    }
  });
}

void ImageTreeWidget::walk_ended(const QString& folder, const QString& parent_path, const FolderListing& full) {
  listing_.remove(folder);
  QTreeWidgetItem* parent = find_item(parent_path);
  if (!parent) return;  // the gallery went meanwhile: nothing of it is touched
  for (const QString& name : full.sub_folders) {
    const QString path = join_path(folder, name);
    // Skips sub-folders already in the tree: if /g first held a and b and is listed again with c
    // added, only /g/c gets a new item.
    if (file_path.contains(path)) continue;
    QTreeWidgetItem* child = folder_item(name, path);
    parent->addChild(child);
    // Expanding needs the item to be in the tree, so it follows addChild.
    child->setExpanded(true);
    file_path << path;
  }
  // The grid is not refilled here; the full list reaches it with the next click that finds this
  // entry valid.
  image_list_dict[folder] = CacheEntry{full.pictures, full.update_time};
}

void ImageTreeWidget::tree_Widget_Item_fun(const QPoint& pos) {
  try {
    QTreeWidgetItem* item = itemAt(pos);
    if (!item) return;
    // The menu belongs to galleries; a right click on a sub-folder ends here.
    if (!folder_picture.contains(canonical_text(item_path(item)))) return;
    // process_trigger learns its target from currentItem, so this must come before the menu runs.
    setCurrentItem(item);
    QMenu menu(this);
    // These texts double as keys: process_trigger compares them literally, so a changed wording
    // has to be changed in both places.
    for (const char* text : {"更新可搜索图片", "更新文件夹", "在资源管理器中打开", "在软件内删除文件夹"})
      menu.addAction(new QAction(QString::fromUtf8(text), &menu));
    connect(&menu, &QMenu::triggered, this, &ImageTreeWidget::process_trigger);
    menu.exec(QCursor::pos());
  } catch (const std::exception& e) {
    ui.window_logger().error(e.what());
  }
}

void ImageTreeWidget::process_trigger(QAction* q) {
  try {
    QTreeWidgetItem* target = currentItem();
    if (!q || !target) return;
    const QString text = q->text();
    const QString path = item_path(target);
    if (text == QStringLiteral("更新可搜索图片"))
      emit make_new_index(path);
    else if (text == QStringLiteral("更新文件夹"))
      emit scan_folder(path);
    else if (text == QStringLiteral("在资源管理器中打开"))
      openInFolder(path);
    else if (text == QStringLiteral("在软件内删除文件夹"))
      delete_gallery(target);
  } catch (const std::exception& e) {
    ui.window_logger().error(std::string("process_trigger: ") + e.what());
  }
}

void ImageTreeWidget::openInFolder(const QString& imagePath) { ui.show_in_file_manager(canonical_text(imagePath)); }

void ImageTreeWidget::delete_gallery(QTreeWidgetItem* target) {
  // The question returns at once; the tree may change while it is open, so the
  // gallery is looked up again by its path once the user said Yes.
  const QString asked = item_path(target);
  QPointer<ImageTreeWidget> self(this);
  ui.confirm_delayed(QStringLiteral("删除"), QStringLiteral("您确定要删除吗?"), 5, [self, asked] {
    // The tree itself may be destroyed while the question is open, and the guarded pointer is then
    // null.
    if (!self) return;
    try {
      self->delete_confirmed_gallery(asked);
    } catch (const std::exception& e) {
      self->ui.window_logger().error(std::string("delete_gallery: ") + e.what());
    }
  });
}

// Searches top-level items alone, unlike find_item, so a sub-folder with the same path cannot be
// taken for the gallery.
void ImageTreeWidget::delete_confirmed_gallery(const QString& asked) {
  QTreeWidgetItem* target = nullptr;
  for (int i = 0; i < topLevelItemCount() && !target; ++i)
    if (item_path(topLevelItem(i)) == asked) target = topLevelItem(i);
  if (!target) return;  // gone meanwhile
  const QString path = item_path(target);
  // Made first, shown last: without one nothing of the gallery is forgotten.
  std::unique_ptr<GalleryDeletion> deletion(ui.make_gallery_deletion(path));
  if (!deletion) {
    ui.window_logger().error("delete_gallery: no deletion of gallery data is available");
    return;
  }
  ui.window_logger().info("开始删除文件夹 " + path.toStdString());
  // Taking the item out passes its ownership here, and deleting it frees its sub-folder items too.
  // target is invalid from now on, so the steps below use the copied path.
  delete takeTopLevelItem(indexOfTopLevelItem(target));
  // Emptied, not only cleared, so that "全部导出" no longer reaches the gallery.
  update_picture({});
  const QString resolved = canonical_text(path);
  folder_picture.removeAll(resolved);
  image_list_dict.remove(resolved);
  // walk_ended skips paths listed here, so without this a gallery added again would show no
  // sub-folders.
  file_path.removeIf([&](const QString& p) { return is_subpath(p.toStdString(), resolved.toStdString()); });
  ui.window_logger().info("删除树结构");
  // The previous deletion object is left to the event loop instead of being destroyed on the spot,
  // since one of its own calls may still be running.
  if (process_window_del) process_window_del.release()->deleteLater();
  process_window_del = std::move(deletion);
  connect(process_window_del.get(), &GalleryDeletion::del_finished, this, &ImageTreeWidget::_on_task_finished);
  // Adding the gallery again works because its folder_picture entry was removed above; otherwise
  // the duplicate test would return early. Its sub-folders come back with the next listing.
  connect(process_window_del.get(), &GalleryDeletion::failed, this, [this, path](const QString& why) {
    ui.window_logger().error("删除图库失败: " + path.toStdString() + " " + why.toStdString());
    add_folder_picture(path);  // the gallery is still there: show it again
  });
  process_window_del->show();
}

// An empty message is not passed on, so listeners of del_finished receive text.
void ImageTreeWidget::_on_task_finished(const QString& msg) {
  if (!msg.isEmpty()) emit del_finished(msg);
}

}  // namespace pixorant
