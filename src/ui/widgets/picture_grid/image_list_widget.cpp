/*
 * Draws picture tiles, places them in an icon list and turns clicks, menu entries and drags into
 * signals, file actions or a large view. A tile goes through draw_tile, which works on QImage and
 * can run on a pool thread, then insert_tile, which makes pixmaps and belongs to the GUI thread.
 * The record's path is stored on the item under Qt::UserRole, and the handlers read it back
 * through item_path. Large views are read on view_pool_ and numbered by view_request_, so a result
 * with an outdated number is dropped.
 */
#include "ui/widgets/picture_grid/image_list_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QDrag>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QRunnable>
#include <QUrl>

#include <cstdio>
#include <exception>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "core/display.h"
#include "core/file_facts.h"
#include "core/logger.h"
#include "ui/widgets/picture_state.h"
#include "core/settings.h"
#include "core/task_pool.h"
#include "imaging/image_read_context.h"
#include "platform/file_manager.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "ui/widgets/qt_image_viewer.h"

namespace pixorant {

namespace fs = std::filesystem;

std::optional<QColor> status_colour(int code) {
  switch (code) {
    case 2: return QColor(Qt::red);
    case 3: return QColor(Qt::green);
    case 4: return QColor(Qt::yellow);
    default: return std::nullopt;
  }
}

// Nullopt means the key itself is absent; a "path" key holding a null value gives an empty string
// instead.
std::optional<QString> record_path(const QVariantMap& record) {
  const auto it = record.find(QStringLiteral("path"));
  if (it == record.end()) return std::nullopt;
  return it->toString();
}

// canonicalFilePath is empty when the file does not exist, so the cleaned absolute path takes its
// place: with /w as working directory and no such file, "a/../b.png" becomes "/w/b.png".
QString resolved_path(const QString& path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

namespace {

// The Settings flag is tested first, and while it is off the stored switch is not read. draw_tile
// calls this, so it runs on whichever thread draws.
bool thumbnails_on() {
  if (!Settings::thumbnail_Switch_zhubao) return false;
  return setting_switch(SettingChangeValueFactory::create_setting_change_value().get_value(
      QStringLiteral("thumbnail_Switch")));
}

// RGB of the reader bounded for display, as an RGBA picture of its own.
QImage large_picture(const std::string& path, std::string* error) {
  ImageOpenResult r = open_rgb_image(path, true);
  if (!r.ok()) {
    *error = r.status.error.empty() ? "cannot read " + path : r.status.error;
    // The null image is the sign of failure that show_large_view tests for; the reason travels in
    // *error.
    return {};
  }
  cv::Mat shown = format_judge(r.image);
  cv::Mat rgba;
  cv::cvtColor(shown, rgba, cv::COLOR_RGB2RGBA);
  // The QImage built here only borrows the pixels of rgba, which are freed on return, so copy()
  // must take them first. The step is passed because a row may be longer than its pixels.
  return QImage(rgba.data, rgba.cols, rgba.rows, static_cast<qsizetype>(rgba.step), QImage::Format_RGBA8888).copy();
}

}  // namespace

ImageListWidget::ImageListWidget(int size, bool gallery_search_flag, QWidget* parent)
    : QListWidget(parent), gallery_search(gallery_search_flag) {
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &ImageListWidget::showContextMenu);
  setFlow(QListView::LeftToRight);
  setViewMode(QListView::IconMode);
  setIconSize(QSize(size, size));
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setSpacing(5);
  setFrameShadow(QFrame::Raised);
  // Built without a parent, so the unique_ptr is its owner and show_large can open it as a window.
  viewer_ = std::make_unique<QtImageViewer>();
  connect(this, &QListWidget::itemClicked, this, &ImageListWidget::handleItemClicked);
  connect(this, &QListWidget::itemDoubleClicked, this, &ImageListWidget::showImageDoubleClicked);
  connect(this, &QListWidget::itemSelectionChanged, this, &ImageListWidget::handleItemSelectionChanged);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::CopyAction);
  setFocusPolicy(Qt::NoFocus);
  // A sorted list would choose the position itself, and insert_tile relies on tile.row being kept.
  setSortingEnabled(false);
}

// Requests count up from 1, so -1 matches none of them and a pending read fails its next
// comparison.
ImageListWidget::~ImageListWidget() {
  // A read still running ends on its own; its picture is dropped.
  view_request_->store(-1);
}

AppLog& ImageListWidget::logger() const { return logger_ ? *logger_ : app_log(); }

void ImageListWidget::set_desktop_actions(std::function<void(const QString&)> open_default,
                                          std::function<void(const QString&)> show_in_folder) {
  open_default_ = std::move(open_default);
  show_in_folder_ = std::move(show_in_folder);
}

// A null item gives an empty path, which the open and large view helpers take as nothing to do.
QString ImageListWidget::item_path(const QListWidgetItem* item) {
  return item ? item->data(Qt::UserRole).toString() : QString();
}

// Static and free of widgets, so it needs no list while it runs. The stop flag is read after the
// drawing: setting it discards the finished pictures but does not shorten the work. A "score" that
// is not a number counts as 0, while a missing one leaves the optional empty.
std::optional<TilePictures> ImageListWidget::draw_tile(const TileFacts& tile, const std::atomic<bool>& stop) {
  std::optional<double> score;
  if (const auto it = tile.image_dict.find(QStringLiteral("score")); it != tile.image_dict.end())
    score = it->toDouble();
  const QString source = thumbnails_on() ? tile.show_image_path : tile.imagePath;
  auto [plain, labelled] = resize_image_show_images(tile.imagePath.toStdString(), source.toStdString(), score);
  if (stop.load()) {
    std::printf("addImageItem Processing stopped by stop event.\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  return TilePictures{std::move(plain), std::move(labelled)};
}

void ImageListWidget::insert_tile(const TileFacts& tile, const TilePictures& pictures) {
  try {
    const QString name = QString::fromStdString(get_file_name(tile.filename.toStdString()));
    // Qt picks the pixmap by item state, so selecting a tile swaps the labelled picture for the
    // plain one without any redrawing here.
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(pictures.labelled), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(pictures.plain), QIcon::Selected);
    auto* item = new QListWidgetItem(icon, name);
    item->setData(Qt::UserRole, tile.imagePath);
    item->setToolTip(tile.tooltip);
    if (const auto colour = status_colour(tile.background_color)) item->setBackground(QBrush(*colour));
    // The list takes ownership of the item. A row past the end is clamped: row 9 in a list of 3
    // tiles lands at index 3.
    insertItem(tile.row, item);
    // Must follow insertItem, because setSelected has no effect on an item that is not yet in a
    // list.
    if (!marked_path_.isEmpty() && tile.imagePath == marked_path_) item->setSelected(true);
  } catch (const std::exception& e) {
    logger().error(std::string("addImageItem:") + e.what());
  }
}

// The path is kept so that insert_tile can select a tile that arrives later. Tiles are compared by
// their stored text, so another spelling of the same file does not match. Selection changes made
// here also reach handleItemSelectionChanged.
void ImageListWidget::set_marked_path(const QString& path) {
  marked_path_ = path;
  for (int i = 0; i < count(); ++i) {
    QListWidgetItem* it = item(i);
    it->setSelected(!path.isEmpty() && item_path(it) == path);
  }
}

void ImageListWidget::addImageItem(const std::atomic<bool>& stop_event, const TileFacts& tile) {
  try {
    if (auto pictures = draw_tile(tile, stop_event)) insert_tile(tile, *pictures);
  } catch (const std::exception& e) {
    logger().error(std::string("addImageItem:") + e.what());
  }
}

void ImageListWidget::scroll_bar_off() {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ImageListWidget::handleItemClicked(QListWidgetItem* item) { emit itemClickedSignal(item_path(item)); }

void ImageListWidget::handleItemDoubleClicked(QListWidgetItem* item) { open_with_default(item_path(item)); }

// A handler given to set_desktop_actions receives the path as stored. The desktop fallback makes
// it absolute first, since a relative path would give a relative URL.
void ImageListWidget::open_with_default(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  if (open_default_)
    open_default_(path);
  else
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

void ImageListWidget::handleItemSelectionChanged() {
  const QList<QListWidgetItem*> items = selectedItems();
  // Clearing the selection is not announced, so listeners keep the last non-empty one.
  if (items.isEmpty()) return;
  QStringList paths;
  for (const QListWidgetItem* item : items) paths << resolved_path(item_path(item));
  emit itemSelectedSignal(paths);
}

void ImageListWidget::showContextMenu(const QPoint& pos) {
  QListWidgetItem* item = itemAt(pos);
  if (!item) return;
  // The tile may be gone by the time an entry is chosen (a refill while the menu is
  // open), so the entries keep its path, and the menu opens without a loop of its own.
  const QString path = item_path(item);
  auto* menu = new QMenu(this);
  // Closing the menu deletes it, and its parent deletes it if the list goes first.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Copies path and op into the connection, since both locals are gone when an entry is triggered.
  // Exceptions are caught inside the slot because they must not travel through Qt's signal
  // delivery.
  auto add = [&](const char* text, auto&& op) {
    auto* action = new QAction(QString::fromUtf8(text), menu);
    connect(action, &QAction::triggered, this, [this, path, op] {
      try {
        op(path);
      } catch (const std::exception& e) {
        logger().error(std::string("showContextMenu:") + e.what());
      }
    });
    menu->addAction(action);
  };
  if (gallery_search) add("以图搜图", [this](const QString& p) { emit itemGallerySearch(p); });
  add("查看大图或双击打开", [this](const QString& p) { show_large_view(p); });
  add("默认应用打开", [this](const QString& p) { open_with_default(p); });
  add("在资源管理器中打开", [this](const QString& p) { open_existing_in_folder(p); });
  add("复制文件", [](const QString& p) { copy_path_to_clipboard(p); });
  menu->popup(QCursor::pos());
}

void ImageListWidget::searchPath(QListWidgetItem* item) { emit itemGallerySearch(item_path(item)); }

void ImageListWidget::open_file(QListWidgetItem* item) { open_existing_in_folder(item_path(item)); }

void ImageListWidget::open_existing_in_folder(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  openInFolder(path);
}

// Links are followed first, so for a linked picture the folder shown is that of the target file.
void ImageListWidget::openInFolder(const QString& image_path) {
  const QString absolute = resolved_path(image_path);
  if (show_in_folder_)
    show_in_folder_(absolute);
  else
    platform::show_in_file_manager(absolute);
}

void ImageListWidget::copyFileToClipboard(QListWidgetItem* item) { copy_path_to_clipboard(item_path(item)); }

void ImageListWidget::copy_path_to_clipboard(const QString& path) {
  const QUrl url = QUrl::fromLocalFile(path);
  auto* data = new QMimeData;
  data->setUrls({url});
  // GNOME-family file managers paste only what this form offers.
  data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
  QApplication::clipboard()->setMimeData(data);
}

// Ignores the offered actions and permits copying alone, so a drop cannot end as a move that
// removes tiles from the list.
void ImageListWidget::startDrag(Qt::DropActions) {
  auto* drag = new QDrag(this);
  drag->setMimeData(mimeData(selectedItems()));
  drag->exec(Qt::CopyAction);
}

// Replaces the item data Qt would supply with file URLs, so other programs receive files. Paths
// are resolved because a record may hold a relative one. The caller owns the result.
QMimeData* ImageListWidget::mimeData(const QList<QListWidgetItem*>& items) const {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const QListWidgetItem* item : items) urls << QUrl::fromLocalFile(resolved_path(item_path(item)));
  data->setUrls(urls);
  return data;
}

void ImageListWidget::showImageDoubleClicked(QListWidgetItem* item) { show_large_view(item_path(item)); }

void ImageListWidget::show_large_view(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  // Taking a number outdates earlier requests: if A gets 1 and B then gets 2, A's read no longer
  // equals the counter and is dropped at its next test.
  const int request = ++*view_request_;
  QPointer<ImageListWidget> self(this);
  // The read shares only the request counter: the list may go while it runs.
  view_pool_.start([self, request, path, latest = view_request_] {
    if (latest->load() != request) return;  // a newer view was asked for, or the list went
    std::string error;
    QImage picture;
    try {
      picture = large_picture(path.toStdString(), &error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The read can take long, so the number is compared again before the picture is handed over.
    if (latest->load() != request) return;
    post_to(self, [request, path, picture, error](ImageListWidget* list) {
      if (picture.isNull())
        list->logger().error("showImageDoubleClicked:" + error);
      else
        list->show_large(request, path, picture);
    });
  });
}

// The last of three comparisons: another request may be made between posting the result and
// running this. The pixmap is made here and not in the read because QPixmap belongs to the GUI
// thread.
void ImageListWidget::show_large(int request, const QString& path, const QImage& picture) {
  if (request != view_request_->load()) return;  // a newer large view was asked for
  try {
    // Each picture starts whole, not through the zoom left by the last one.
    viewer_->clearZoom();
    viewer_->setImage(QPixmap::fromImage(picture));
    viewer_->setWindowModality(Qt::ApplicationModal);
    viewer_->setWindowTitle(QFileInfo(path).fileName());
    viewer_->show();
  } catch (const std::exception& e) {
    logger().error(std::string("showImageDoubleClicked:") + e.what());
  }
}

}  // namespace pixorant
