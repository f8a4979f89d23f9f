#pragma once
// The galleries page's folder tree: one top-level item per gallery, sub-folders below
// as they are listed. A click lists a folder's pictures into the gallery grid (the
// first 800 at once, all of them after a background walk, cached while the folder's
// time stays the same); a gallery's menu asks for an index update or a rescan, shows
// it in the file manager or removes it after a delayed confirmation. GUI thread; the
// listings read the disk on the tree's pool.

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ui/widgets/paged_view/paged_view.h"

class QAction;

namespace pixorant {

class GalleryDeletion;
class ImageWidgetPictureButton;
class PictureWindow;

inline constexpr int kFirstListingLimit = 800;

// One level of a folder: its pictures (records with "path"), in listing order, and,
// when asked for, the names of its sub-folders; the folder's own time text.
struct FolderListing {
  PictureRecords pictures;
  QStringList sub_folders;
  QString update_time;
};
// Lists `folder` (hidden entries included, nothing sorted); at most `limit` pictures
// when limit >= 0. A picture is a file whose ending after the last dot is a picture
// ending. Throws std::filesystem::filesystem_error when the folder cannot be read.
FolderListing list_folder(const QString& folder, int limit, bool with_sub_folders);

class ImageTreeWidget : public QTreeWidget {
  Q_OBJECT

 public:
  struct CacheEntry {
    PictureRecords image_list_picture;
    QString update_time;
  };
  using Lister = std::function<FolderListing(const QString& folder, int limit, bool with_sub_folders)>;

  ImageTreeWidget(PictureWindow& ui, QWidget* TreeWidget_frame_picture, ImageWidgetPictureButton* image_widget_picture,
                  QWidget* parent = nullptr);
  ~ImageTreeWidget() override;

  void add_folder_picture(const QString& folder);  // a null text adds nothing
  void populate_thread(const QString& folder, QTreeWidgetItem* parent);
  void update_picture(const PictureRecords& image_list_picture);
  void openInFolder(const QString& imagePath);
  // Tests: where the listings come from (list_folder by default).
  void set_lister(Lister lister) { lister_ = std::move(lister); }

  static QString item_path(const QTreeWidgetItem* item);
  // The item whose path is `path`, or null.
  QTreeWidgetItem* find_item(const QString& path) const;
  bool listing(const QString& folder) const { return listing_.contains(folder); }

  PictureWindow& ui;
  QPointer<QWidget> treeWidget_frame;
  QPointer<ImageWidgetPictureButton> image_widget_picture;
  QTreeWidgetItem* root = nullptr;
  QStringList file_path;
  QStringList folder_picture;
  QMap<QString, CacheEntry> image_list_dict;
  QThreadPool threadpool;
  std::unique_ptr<GalleryDeletion> process_window_del;

 public slots:
  void treeItemClicked(QTreeWidgetItem* item, int column);
  void tree_Widget_Item_fun(const QPoint& pos);
  void process_trigger(QAction* q);
  void _on_task_finished(const QString& msg);

 signals:
  void del_finished(const QString& path);
  void scan_folder(const QString& path);
  void make_new_index(const QString& path);
  void show_tips_image(int value);
  void show_folder_info(int flag, const QString& path);

 private:
  void delete_gallery(QTreeWidgetItem* target);
  void delete_confirmed_gallery(const QString& path);
  void partial_listed(const QString& folder, const QString& parent_path, const FolderListing& partial);
  void walk_ended(const QString& folder, const QString& parent_path, const FolderListing& full);
  void listing_failed(const QString& folder, const QString& why);

  Lister lister_;
  QSet<QString> listing_;   // folders whose listing runs
  QString latest_folder_;   // the folder clicked last: only its listing reaches the grid
};

}  // namespace pixorant
