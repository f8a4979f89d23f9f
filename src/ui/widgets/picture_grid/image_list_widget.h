#pragma once
// The tile list of every picture grid: an icon-mode list whose tiles show a picture
// (labelled while not selected), its short name, a tooltip and a status colour, with
// the tile menu, the clipboard, drag-out and the large view. GUI thread, except
// draw_tile, which the grids' pools run.

#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/task_pool.h"

class QMimeData;

namespace pixorant {

class AppLog;
class QtImageViewer;
class SettingChangeValue;

// Status codes of a tile (background_color): 0 none, 1 stored keep the default
// background; 2 failed red, 3 pending green, 4 changed yellow; others the default.
std::optional<QColor> status_colour(int code);

// What a page load hands the list for one tile.
struct TileFacts {
  int row = 0;
  QString filename;         // the name before shortening
  QString imagePath;        // the picture's path as the record holds it
  QString show_image_path;  // its thumbnail, or the picture itself
  QVariantMap image_dict;   // the record ("score" labels the tile)
  QString tooltip;
  int background_color = 0;
};

// The two pictures of a tile: plain (selected) and labelled (normal).
struct TilePictures {
  QImage plain;
  QImage labelled;
};

// The "path" of a record as text, nullopt when it has none.
std::optional<QString> record_path(const QVariantMap& record);
// The path made absolute, links followed where the file exists.
QString resolved_path(const QString& path);

class ImageListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit ImageListWidget(int size, bool gallery_search, QWidget* parent = nullptr);
  ~ImageListWidget() override;

  // Draws the tile's pictures: the thumbnail while the thumbnail switch is on, else
  // the picture itself. Nullopt, after writing the stop line, when `stop` is set by
  // then. Any thread.
  static std::optional<TilePictures> draw_tile(const TileFacts& tile, const std::atomic<bool>& stop);
  // Makes the tile and inserts it at tile.row; a failure is logged "addImageItem:...".
  void insert_tile(const TileFacts& tile, const TilePictures& pictures);
  // Both steps on the calling (GUI) thread.
  void addImageItem(const std::atomic<bool>& stop_event, const TileFacts& tile);

  void scroll_bar_off();

  // Selects the tile of `path` (and no other), now or when it is inserted: the query
  // list marks the subject whose results the grid shows. Empty: none.
  void set_marked_path(const QString& path);
  const QString& marked_path() const { return marked_path_; }

  // Where "默认应用打开" and "在资源管理器中打开" go; the desktop's by default.
  void set_desktop_actions(std::function<void(const QString&)> open_default,
                           std::function<void(const QString&)> show_in_folder);
  void set_logger(AppLog* logger) { logger_ = logger; }
  AppLog& logger() const;

  const bool gallery_search;
  QtImageViewer* viewer() const { return viewer_.get(); }

  // The tile's path (Qt::UserRole).
  static QString item_path(const QListWidgetItem* item);

 public slots:
  void handleItemClicked(QListWidgetItem* item);
  // Opens the tile's file with its default program when the file exists.
  void handleItemDoubleClicked(QListWidgetItem* item);
  void handleItemSelectionChanged();
  void showContextMenu(const QPoint& pos);
  void searchPath(QListWidgetItem* item);
  void open_file(QListWidgetItem* item);
  void openInFolder(const QString& image_path);
  void copyFileToClipboard(QListWidgetItem* item);
  // The large view: the picture is read on a pool thread and shown when ready; the
  // request made last wins. A missing file does nothing.
  void showImageDoubleClicked(QListWidgetItem* item);

 signals:
  void itemClickedSignal(const QString& path);
  void itemSelectedSignal(const QStringList& paths);
  void itemGallerySearch(const QString& path);

 protected:
  void startDrag(Qt::DropActions supportedActions) override;
  QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;

 private:
  QString marked_path_;
  // What the tile menu's entries and the item slots above do, given the tile's path.
  void open_with_default(const QString& path);
  void open_existing_in_folder(const QString& path);
  static void copy_path_to_clipboard(const QString& path);
  void show_large_view(const QString& path);
  void show_large(int request, const QString& path, const QImage& picture);

  std::unique_ptr<QtImageViewer> viewer_;
  AppLog* logger_ = nullptr;
  std::function<void(const QString&)> open_default_;
  std::function<void(const QString&)> show_in_folder_;
  // The large view's reads; the newest request wins, -1 once the list goes.
  std::shared_ptr<std::atomic<int>> view_request_ = std::make_shared<std::atomic<int>>(0);
  TaskPool view_pool_{1};
};

}  // namespace pixorant
