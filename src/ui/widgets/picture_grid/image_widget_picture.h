#pragma once
// The paged picture grids: pages of 40 tiles loaded on the grid's own pool, one load
// at a time, the page asked for last winning (ImageWidgetPicture); the query list of
// the results page (ImageWidgetShowLeft); and the grid with its tool bar, date filter
// and export (ImageWidgetPictureButton). Created and used on the GUI thread.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/task_pool.h"
#include "ui/widgets/picture_grid/image_list_widget.h"
#include "ui/widgets/ui_table/create_table.h"

class QWidget;

namespace pixorant {

class PictureWindow;
class SQLiteSQLAL;

// The tile of a grid record at `row`: status from the picture's thumbnail, the hover
// text and what to draw. Throws std::invalid_argument for a record without "path".
// Reads files only; any thread.
TileFacts record_tile(const QVariantMap& record, int row);

class ImageWidgetPicture : public CreateTable<PictureRecords> {
  Q_OBJECT

 public:
  ImageWidgetPicture(PictureWindow& window, std::shared_ptr<SQLiteSQLAL> sql, QWidget* imageList_frame,
                     QWidget* turn_page_frame, int size = 170, bool gallery_search = false);
  ~ImageWidgetPicture() override;

  void init_image_list(QWidget* imageList_frame, int size, bool gallery_search);
  void select_image_path(const QStringList& image_paths);
  void add_table_contents() override;
  virtual void add_images_to_show(const PictureRecords& data_slice);
  void start_show_images(const PictureRecords& data_slice);
  void populate_thread(const PictureRecords& data_slice);
  void stop_processing() { stop_event->store(true); }
  void resume_processing() { stop_event->store(false); }
  // The end of a load (also of one that failed): the waiting page, if any, loads next.
  void load_data_finished();

  PictureWindow& window;
  ImageListWidget* imageList = nullptr;
  bool currently_scanning = false;
  std::shared_ptr<SQLiteSQLAL> sql;
  std::shared_ptr<std::atomic<bool>> stop_event = std::make_shared<std::atomic<bool>>(false);
  std::optional<PictureRecords> images_queue;  // the page waiting to load
  QThreadPool threadpool;

 protected:
  // The tile of one record of a load; the grids read the thumbnail's status.
  virtual TileFacts tile_of(const QVariantMap& record, int row) const { return record_tile(record, row); }
  // Whether a load ends with load_data_finished.
  virtual bool serialised_loads() const { return true; }
  // The current page of image_info_list.
  PictureRecords current_slice() const;

  int load_number_ = 0;  // the newest load; tiles of any other are dropped

 private:
  void add_image_item(const PictureRecords& data_slice, int load);
};

// The column of query crops on the results page: 180-pixel tiles of the crop files
// themselves, no page bar, no scroll bars; every fill loads at once and replaces the
// tiles of any earlier one.
class ImageWidgetShowLeft : public ImageWidgetPicture {
  Q_OBJECT

 public:
  ImageWidgetShowLeft(PictureWindow& window, std::shared_ptr<SQLiteSQLAL> sql, QWidget* imageList_frame);

  void init_table(const PictureRecords& image_info_list) override;
  void add_images_to_show(const PictureRecords& data_slice) override;

 signals:
  void itemClickedPath(const QString& path);

 protected:
  TileFacts tile_of(const QVariantMap& record, int row) const override;
  bool serialised_loads() const override { return false; }
};

// The result grid and the gallery grid: tiles, tool bar, page bar, date filter and export.
class ImageWidgetPictureButton : public ImageWidgetPicture {
  Q_OBJECT

 public:
  ImageWidgetPictureButton(PictureWindow& window, std::shared_ptr<SQLiteSQLAL> sql, QWidget* imageList_frame,
                           QWidget* button_frame, QWidget* turn_page_frame, int size, bool is_search_page);
  ~ImageWidgetPictureButton() override;

  void init_table(const PictureRecords& image_info_list) override;
  void init_button_frame();
  void update_table_date();

  // The date filter: records of total_images whose file was modified within the two
  // "%Y-%m-%d %H:%M:%S" bounds (both inclusive), read on the pool; "1900-01-01
  // 00:00:00" restores the whole list. A record without a readable time is left out.
  void print_date(const QString& start_date, const QString& end_date);
  // Copies each file into a folder that the user picks (below).
  void export_picture(const std::vector<std::optional<QString>>& image_paths);
  bool exporting() const { return exporting_; }

 public slots:
  void back_to_search();
  void print_select();
  void print_single();
  void print_all();

 public:
  // export_picture copies on the pool, one export at a time per grid, and never
  // replaces a file: a taken name becomes "name(1).ext", "name(2).ext", ... Failures
  // are logged and listed (at most 10) in the closing notice.

  QPointer<QObject> date_select_frame;
  QPointer<QWidget> button_frame;
  const bool is_search_page;

 signals:
  void gallerySearchPath(const QString& path);
  void itemClickedPath(const QString& path);
  void ReSearch(int value);
  // A date choice has been applied to the grid.
  void date_filtered();

 private slots:
  void on_select_day(const QString& start, const QString& end);
  void on_re_search();

 private:
  void finish_export(int total, const QStringList& failed);

  int date_request_ = 0;
  bool exporting_ = false;
  // The export: set when the grid goes, asked before each file.
  std::shared_ptr<std::atomic<bool>> export_stop_ = std::make_shared<std::atomic<bool>>(false);
  TaskPool export_pool_{1};
};

// The paths of records, nullopt where one has none.
std::vector<std::optional<QString>> record_paths(const PictureRecords& records);

}  // namespace pixorant
