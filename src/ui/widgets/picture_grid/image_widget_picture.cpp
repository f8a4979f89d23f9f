/*
 * Fills a list with picture tiles, one page at a time: pool workers read the facts and draw, and
 * queued calls carry each tile back to the GUI thread. A page goes through add_table_contents,
 * add_images_to_show, populate_thread and add_image_item; load_data_finished then closes the load
 * or starts the page waiting in images_queue. The stop flag and the load number keep tiles of a
 * superseded page out of the list. The query column skips the queueing. The button grid adds a
 * date filter, which replaces image_info_list and leaves total_images whole, and an export on a
 * pool of its own.
 */
#include "ui/widgets/picture_grid/image_widget_picture.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "core/export_copy.h"
#include "core/file_facts.h"
#include "core/logger.h"
#include "core/task_pool.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "ui/widgets/picture_state.h"
#include "ui/widgets/picture_grid/picture_window.h"

namespace pixorant {

namespace {

// Flushed line by line, because stdout is buffered in blocks when it goes to a pipe or a file and
// the lines would show late.
void print_line(const QString& text) {
  std::printf("%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

// A missing key and a JSON null both give an empty text, a string comes without quotes, and other
// values go through json_dumps.
QString json_text(const ordered_json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(json_dumps(*it));
}

// The state of a picture; a stored record without "update_time" reads the time as "".
PictureState state_of(const std::string& path) {
  if (auto st = picture_state(path)) return *st;
  PictureState st;
  st.preview_source = get_thumbnail_path(path).string();
  st.info_dict = get_exif_data(st.preview_source);
  const std::string now = get_update_time(path);
  // The stored time counts as "" here, so the current time matches it only when it is empty too.
  st.status = now.empty() ? PictureStatus::Stored : PictureStatus::Changed;
  st.info_dict["type"] = now.empty() ? "已入库" : "已更改";
  st.info_dict["update_time"] = now;
  return st;
}

}  // namespace

TileFacts record_tile(const QVariantMap& record, int row) {
  const std::optional<QString> path = record_path(record);
  if (!path) throw std::invalid_argument("a record without \"path\"");
  const PictureState st = state_of(path->toStdString());
  const ordered_json& info = st.info_dict;
  const bool pending = st.status == PictureStatus::Pending;
  // A pending picture has no stored facts to tell.
  auto fact = [&](const char* key) { return pending ? QString() : json_text(info, key); };

  TileFacts tile;
  tile.row = row;
  tile.filename = fact("file_name");
  tile.imagePath = *path;
  tile.show_image_path = QString::fromStdString(st.preview_source);
  tile.image_dict = record;
  tile.background_color = static_cast<int>(st.status);
  // The first hover line is the score when the record has one, else the type. The type is read
  // past `fact`, which would blank it for a pending picture although picture_state sets one.
  QString first;
  if (const auto it = record.find(QStringLiteral("score")); it != record.end())
    first = QStringLiteral("相似度评分: ") + QString::fromStdString(float_repr(it->toDouble()));
  else
    first = QStringLiteral("类型:") + json_text(info, "type");
  tile.tooltip = QStringList{first,
                             QStringLiteral("文件名：") + fact("file_name"),
                             QStringLiteral("大小：") + fact("file_size"),
                             QStringLiteral("分辨率：") + fact("resolution"),
                             QStringLiteral("更新时间：") + fact("update_time"),
                             QStringLiteral("路径：") + *path}
                     .join(QStringLiteral(" \n"));
  return tile;
}

// Keeps one entry per record, in order. A record without a path stays as nullopt, so the export
// counts and reports it as a failure instead of losing it silently.
std::vector<std::optional<QString>> record_paths(const PictureRecords& records) {
  std::vector<std::optional<QString>> out;
  out.reserve(static_cast<size_t>(records.size()));
  for (const QVariantMap& r : records) out.push_back(record_path(r));
  return out;
}

// ---------------------------------------------------------------- paged grid

ImageWidgetPicture::ImageWidgetPicture(PictureWindow& w, std::shared_ptr<SQLiteSQLAL> s, QWidget* imageList_frame,
                                       QWidget* turn_page_frame, int size, bool gallery_search)
    : CreateTable<PictureRecords>(w.window_widget(), nullptr, {}, turn_page_frame), window(w), sql(std::move(s)) {
  page_size = 40;
  init_image_list(imageList_frame, size, gallery_search);
}

// Workers use `this`, so they must be gone before the members are. The flag makes a running load
// leave at its next record, which keeps the wait short; calls still queued for this object are
// discarded by Qt.
ImageWidgetPicture::~ImageWidgetPicture() {
  stop_processing();
  threadpool.waitForDone();
}

void ImageWidgetPicture::init_image_list(QWidget* imageList_frame, int size, bool gallery_search) {
  imageList = new ImageListWidget(size, gallery_search);
  imageList->set_logger(&window.window_logger());
  PictureWindow* w = &window;
  // Both actions hold the window as a plain pointer, so the window must outlive the list.
  imageList->set_desktop_actions([w](const QString& p) { w->open_with_default_program(p); },
                                 [w](const QString& p) { w->show_in_file_manager(p); });
  connect(imageList, &ImageListWidget::itemSelectedSignal, this, &ImageWidgetPicture::select_image_path);
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(imageList);
  // setLayout does not replace a layout that is already there, so the frame must come without one.
  // It also makes the frame the parent, and thereby the owner, of the list.
  imageList_frame->setLayout(layout);
}

void ImageWidgetPicture::select_image_path(const QStringList& image_paths) { select_image_paths = image_paths; }

// An empty row range gives an empty slice; the base grid still runs a load for it, which ends
// without a tile.
PictureRecords ImageWidgetPicture::current_slice() const {
  const PageRows rows = page_rows();
  if (rows.first >= rows.end) return {};
  return records().mid(rows.first, rows.size());
}

void ImageWidgetPicture::add_table_contents() {
  imageList->clear();
  // The selection names tiles that have just been removed; if it stayed, print_select would export
  // pictures of the page before.
  select_image_paths.clear();
  add_images_to_show(current_slice());
}

void ImageWidgetPicture::add_images_to_show(const PictureRecords& data_slice) {
  print_line(QStringLiteral("add_images_to_show %1 %2")
                 .arg(data_slice.size())
                 .arg(currently_scanning ? QStringLiteral("True") : QStringLiteral("False")));
  // A running load is told to stop and this page takes the waiting place, replacing a page already
  // there: when 2, 3 and 4 are asked for while page 1 loads, only 4 follows. The flag stays up
  // until that next load starts, so late tiles of page 1 do not reach the cleared list.
  if (currently_scanning) {
    stop_processing();
    images_queue = data_slice;
    return;
  }
  currently_scanning = true;
  start_show_images(data_slice);
}

// Call it only while no load runs: lowering the flag would let an older worker carry on. The flag
// goes down before the start, as a worker that finds it raised leaves before its first tile.
void ImageWidgetPicture::start_show_images(const PictureRecords& data_slice) {
  resume_processing();
  populate_thread(data_slice);
}

// load_number_ is a plain int and stays on the GUI thread. The worker carries its own number by
// value, and the comparison is made in the queued call.
void ImageWidgetPicture::populate_thread(const PictureRecords& data_slice) {
  const int load = ++load_number_;
  threadpool.start([this, data_slice, load] { add_image_item(data_slice, load); });
}

// Runs on the pool. A record without a path costs only its own tile, while any other standard
// exception is logged and ends the load; the tiles sent before it remain.
void ImageWidgetPicture::add_image_item(const PictureRecords& data_slice, int load) {
  const std::shared_ptr<std::atomic<bool>> stop = stop_event;
  try {
    for (int row = 0; row < data_slice.size(); ++row) {
      if (stop->load()) {
        print_line(QStringLiteral("addImageItem Processing stopped by stop event."));
        break;
      }
      TileFacts tile;
      try {
        tile = tile_of(data_slice[row], row);
      } catch (const std::invalid_argument& e) {
        window.window_logger().error(std::string("add_image_item: ") + e.what());
        continue;
      }
      auto pictures = ImageListWidget::draw_tile(tile, *stop);
      // A tile without pictures is left out. If the stop flag is up by then, the check at the top
      // of the loop ends the load on the next round.
      if (!pictures) continue;
      // Widgets may be touched on the GUI thread only, so the tile travels as a queued call. Calls
      // posted by one thread to one object run in the order of posting, so tiles arrive in row
      // order and the end of the load arrives after them.
      QMetaObject::invokeMethod(
          this,
          [this, load, tile, pics = std::move(*pictures)] {
            // A page fill since then has cleared the list, or a newer load owns it.
            if (load != load_number_ || (serialised_loads() && stop_event->load())) return;
            imageList->insert_tile(tile, pics);
          },
          Qt::QueuedConnection);
    }
  } catch (const std::exception& e) {
    window.window_logger().error(std::string("add_image_item: ") + e.what());
  }
  // Posted after a stop and after a failure too; without it currently_scanning would stay true and
  // later pages would only wait.
  if (serialised_loads()) QMetaObject::invokeMethod(this, [this] { load_data_finished(); }, Qt::QueuedConnection);
}

void ImageWidgetPicture::load_data_finished() {
  print_line(QStringLiteral("加载图片完成"));
  // The waiting place is emptied before the next load starts, so a page asked for during that load
  // can take it. currently_scanning stays true across the hand-over.
  if (images_queue) {
    PictureRecords next = std::move(*images_queue);
    images_queue.reset();
    start_show_images(next);
    return;
  }
  currently_scanning = false;
}

// ---------------------------------------------------------------- query list

ImageWidgetShowLeft::ImageWidgetShowLeft(PictureWindow& w, std::shared_ptr<SQLiteSQLAL> s, QWidget* imageList_frame)
    : ImageWidgetPicture(w, std::move(s), imageList_frame, nullptr, 180) {
  connect(imageList, &ImageListWidget::itemClickedSignal, this, &ImageWidgetShowLeft::itemClickedPath);
  imageList->scroll_bar_off();
}

void ImageWidgetShowLeft::init_table(const PictureRecords& list) {
  image_info_list = list;
  total_images = list;
  add_table_contents();
  is_init = 1;
}

// Leaves the stop flag and the queue alone, so two fills may run side by side and the number
// decides: once the second has made load_number_ 2, a tile of load 1 is dropped on arrival.
void ImageWidgetShowLeft::add_images_to_show(const PictureRecords& data_slice) { populate_thread(data_slice); }

// Does not look for a thumbnail or its status, so colour, hover text and record keep the defaults
// of TileFacts.
TileFacts ImageWidgetShowLeft::tile_of(const QVariantMap& record, int row) const {
  const std::optional<QString> path = record_path(record);
  if (!path) throw std::invalid_argument("a record without \"path\"");
  TileFacts tile;
  tile.row = row;
  tile.filename = QString::fromStdString(get_file_name(path->toStdString()));
  tile.imagePath = *path;
  tile.show_image_path = *path;
  return tile;
}

// ---------------------------------------------------------------- grid with tool bar

ImageWidgetPictureButton::ImageWidgetPictureButton(PictureWindow& w, std::shared_ptr<SQLiteSQLAL> s,
                                                   QWidget* imageList_frame, QWidget* button_frame_,
                                                   QWidget* turn_page_frame, int size, bool is_search_page_)
    : ImageWidgetPicture(w, std::move(s), imageList_frame, turn_page_frame, size, true),
      button_frame(button_frame_),
      is_search_page(is_search_page_) {
  connect(imageList, &ImageListWidget::itemGallerySearch, this, [this](const QString& path) {
    emit gallerySearchPath(path);
    print_line(QStringLiteral("gallery_search_func ") + path);
  });
  connect(imageList, &ImageListWidget::itemClickedSignal, this, &ImageWidgetPictureButton::itemClickedPath);
}

// The stop flag reaches the copy loop before its next file. The wait covers this class's date
// filters as well as page loads, while the members declared here still exist.
ImageWidgetPictureButton::~ImageWidgetPictureButton() {
  export_stop_->store(true);
  threadpool.waitForDone();
}

// Both lists start with the same records: a date choice replaces image_info_list, while
// total_images remains the whole that the next choice filters.
void ImageWidgetPictureButton::init_table(const PictureRecords& list) {
  image_info_list = list;
  total_images = list;
  init_button_frame();
  turn_page_ui();
  add_table_contents();
  is_init = 1;
}

void ImageWidgetPictureButton::init_button_frame() {
  // The bar is made once and kept through later lists. A grid without a button frame goes without
  // one, and both pointers turn null by themselves when their objects are deleted.
  if (date_select_frame || !button_frame) return;
  QObject* bar = window.make_date_select_frame(button_frame, is_search_page);
  date_select_frame = bar;
  if (!bar) return;
  // By signature: the tool bar is the window's to make.
  const std::pair<const char*, const char*> links[] = {
      {SIGNAL(select_day(QString, QString)), SLOT(on_select_day(QString, QString))},
      {SIGNAL(select_folder(QString)), SLOT(on_re_search())},
      {SIGNAL(search_param(int)), SLOT(on_re_search())},
      {SIGNAL(back(int)), SLOT(back_to_search())},
      {SIGNAL(select(int)), SLOT(print_select())},
      {SIGNAL(single(int)), SLOT(print_single())},
      {SIGNAL(all(int)), SLOT(print_all())},
  };
  // A connect by signature fails at run time, not when compiling, hence the check. SIGNAL puts one
  // code digit before the signature, and signal + 1 skips it, so "2back(int)" is logged as
  // "back(int)".
  for (const auto& [signal, slot] : links)
    if (!connect(bar, signal, this, slot))
      window.window_logger().error(std::string("init_button_frame: the tool bar lacks ") + (signal + 1));
}

// print_date throws on an unreadable bound, and an exception must not leave a slot into Qt's event
// loop.
void ImageWidgetPictureButton::on_select_day(const QString& start, const QString& end) {
  try {
    print_date(start, end);
  } catch (const std::exception& e) {
    window.window_logger().error(std::string("print_date: ") + e.what());
  }
}

void ImageWidgetPictureButton::on_re_search() { emit ReSearch(1); }

void ImageWidgetPictureButton::update_table_date() {
  // The old page number may lie beyond the end of the new list, so it is reset before the fill
  // cuts its slice.
  current_page = 1;
  add_table_contents();
  set_total_page();
}

void ImageWidgetPictureButton::print_date(const QString& start_date, const QString& end_date) {
  // Counted up for the restoring choice too, so a filter still reading file times cannot overwrite
  // the whole list afterwards.
  const int request = ++date_request_;
  const PictureRecords all = total_images.value_or(PictureRecords{});
  if (start_date == QStringLiteral("1900-01-01 00:00:00")) {
    image_info_list = all;
    update_table_date();
    emit date_filtered();
    return;
  }
  const auto start = parse_local_time_text(start_date.toStdString());
  const auto end = parse_local_time_text(end_date.toStdString());
  // The grid keeps its list when the range is refused, but the number has already moved on, so an
  // earlier filter still running is dropped all the same.
  if (!start || !end) throw std::invalid_argument("unreadable date range " + start_date.toStdString());
  threadpool.start([this, request, all, start = *start, end = *end] {
    PictureRecords kept;
    for (const QVariantMap& record : all) {
      const std::optional<QString> path = record_path(record);
      if (!path) continue;
      const auto t = parse_local_time_text(get_update_time(path->toStdString()));
      if (t && *t >= start && *t <= end) kept.append(record);
    }
    // Copies of a Qt list share their data, so the same address and size mean that total_images is
    // still the list filtered here. The call holds `all`, which keeps that memory in use; a new
    // list cannot turn up at the same address and pass for the old one.
    QMetaObject::invokeMethod(
        this,
        [this, request, all, kept] {
          // A later choice or a new list since then wins.
          if (request != date_request_ || !total_images || total_images->constData() != all.constData() ||
              total_images->size() != all.size())
            return;
          image_info_list = kept;
          update_table_date();
          emit date_filtered();
        },
        Qt::QueuedConnection);
  });
}

void ImageWidgetPictureButton::back_to_search() {
  print_line(QStringLiteral("back_to_search"));
  window.back_to_search();
}

void ImageWidgetPictureButton::print_select() {
  std::vector<std::optional<QString>> entries(select_image_paths.begin(), select_image_paths.end());
  export_picture(entries);
  print_line(QStringLiteral("选择导出"));
}

void ImageWidgetPictureButton::print_single() {
  export_picture(record_paths(current_slice()));
  print_line(QStringLiteral("单页导出"));
}

// Takes the list that the pages are cut from, so a date choice in force narrows this export too.
void ImageWidgetPictureButton::print_all() {
  export_picture(record_paths(records()));
  print_line(QStringLiteral("全部导出"));
}

void ImageWidgetPictureButton::export_picture(const std::vector<std::optional<QString>>& image_paths) {
  if (image_paths.empty()) {
    window.notice(QStringLiteral("警告"), QStringLiteral("请选择要导出的图片"));
    return;
  }
  // exporting_ is read and written on the GUI thread alone: raised once a folder is chosen and
  // lowered in finish_export, which the worker posts at its end.
  if (exporting_) {
    window.window_logger().info("export_picture: an export is still running");
    return;
  }
  const QString folder = window.ask_export_folder(QStringLiteral("选择文件夹"), export_start_folder());
  if (folder.isEmpty()) {
    window.notice(QStringLiteral("警告"), QStringLiteral("请选择要导出的文件夹"));
    return;
  }
  exporting_ = true;
  // Fetched now, because the worker cannot go through the grid to reach the log once the grid is
  // gone. The log itself must outlive the copying.
  AppLog* log = &window.window_logger();
  // The copies share only the stop flag with the grid, which may go while a large
  // file is being copied: they stop before the next file, and the grid does not
  // wait for the one in hand.
  QPointer<ImageWidgetPictureButton> self(this);
  export_pool_.start([self, stop = export_stop_, image_paths, folder, log] {
    QStringList failed;
    int done = 0;
    for (const std::optional<QString>& entry : image_paths) {
      // Leaves without a closing notice, since the flag is raised only when the grid that would
      // show it is being destroyed.
      if (stop->load()) return;
      // Each failure, thrown or returned, costs only its own entry. It still counts in `done`, so
      // the number shown reaches the total unless the export is stopped.
      try {
        if (!entry) throw std::invalid_argument("a record without \"path\"");
        const std::filesystem::path source(entry->toStdString());
        std::error_code ec;
        if (!std::filesystem::exists(source, ec)) {
          log->error("export_picture: " + entry->toStdString() + "不存在");
          failed << *entry;
        } else if (const CopyOutcome r = copy_without_replacing(source, folder.toStdString()); !r.ok) {
          log->error("export_picture: " + r.error);
          failed << *entry;
        }
      } catch (const std::exception& e) {
        log->error(std::string("export_picture: ") + e.what());
        failed << entry.value_or(QString());
      }
      ++done;
      post_to(self, [done](ImageWidgetPictureButton* grid) { grid->update_precessed_image_label(done); });
    }
    const int total = static_cast<int>(image_paths.size());
    post_to(self, [total, failed](ImageWidgetPictureButton* grid) { grid->finish_export(total, failed); });
  });
}

void ImageWidgetPictureButton::finish_export(int, const QStringList& failed) {
  exporting_ = false;
  set_total_page();  // the note label again shows the listing's note, if any
  QString text = QStringLiteral("图片导出完成");
  // With 12 failures the notice lists the first ten paths, and its last line still says 12.
  if (!failed.isEmpty()) {
    text += QLatin1Char('\n') + failed.mid(0, 10).join(QLatin1Char('\n'));
    text += QStringLiteral("\n共 %1 个失败").arg(failed.size());
  }
  window.notice(QStringLiteral("提示"), text);
}

}  // namespace pixorant
