/*
 * Deletes one gallery behind a progress dialog. Showing the dialog starts a worker thread that
 * shuts out jobs and scans of the gallery, then works through the deletion by calling a context
 * object, which wraps the database, settings and index calls. The worker reports through signals
 * that reach the dialog queued, so widgets are touched only in the GUI thread. The gallery record
 * goes last, because a failure before it must leave something from which the deletion can be
 * started again.
 */
#include "ui/dialogs/process_window_del.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "core/logger.h"
#include "core/thumbnail.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "jobs/gallery_scan_lock.h"
#include "jobs/thumbnail_leftovers.h"
#include "search/index_files.h"
#include "search/index_manager.h"
#include "settings/setting_manager.h"
#include "ui/dialogs/gallery_title.h"
#include "ui/dialogs/thread_retire.h"

namespace pixorant {

// ---- DeletionContext ----

DeletionContext::DeletionContext(SQLiteSQLAL* sql, SettingsManager* setting, GalleryJobGate* jobs, AppLog* logger)
    : sql_(sql), setting_(setting), jobs_(jobs), logger_(logger) {}

DeletionContext::~DeletionContext() = default;

AppLog& DeletionContext::logger() const { return logger_ ? *logger_ : app_log(); }

std::optional<int64_t> DeletionContext::count_category_data(const std::string& category) {
  return sql_->count_category_data(category);
}

std::unique_ptr<PageSequence> DeletionContext::get_path_in_batches(int64_t batch_size, const std::string& category) {
  return std::make_unique<PageSequence>(sql_->get_path_in_batches(batch_size, category));
}

// next() answers false both at the end and on a query error; failed() tells them apart. The error
// text is written only for Failed.
DeletionContext::PageRead DeletionContext::next_page(PageSequence& pages, Rows& page, std::string* error) {
  if (pages.next(page)) return PageRead::Page;
  if (!pages.failed()) return PageRead::End;
  if (error) *error = pages.error();
  return PageRead::Failed;
}

std::unique_ptr<IndexManager> DeletionContext::make_index_manager() { return std::make_unique<IndexManager>(); }

bool DeletionContext::load_all_index(IndexManager& index, std::string* error) { return index.load_all_index(error); }

void DeletionContext::remove_all(IndexManager& index, const std::vector<int64_t>& ids) { index.remove_all(ids); }

bool DeletionContext::save_all_index(IndexManager& index, std::string* error) { return index.save_all_index(error); }

bool DeletionContext::del_thumbnail_path(const std::vector<std::string>& paths, std::string* error) {
  // The qualification is needed: the unqualified name would find this member and call itself
  // without end.
  return pixorant::del_thumbnail_path(paths, error);
}

ExecuteResult DeletionContext::del_data_category(const std::string& category) {
  return sql_->del_data_category(category);
}

void DeletionContext::del_leftover_thumbnails(const std::string& category) {
  if (!sql_) return;
  ThumbnailBatchList leftover(thumbnail_folder(), category);
  if (const std::size_t removed = leftover.clear_leftover(*sql_))
    logger().info("删除图库: " + std::to_string(removed) + " thumbnails of an interrupted scan of " + category + " removed");
}

// Succeeds only when both the index file and its changes file are gone. The path is fetched first,
// since the name of the changes file is derived from it.
bool DeletionContext::del_category_index(const std::string& category, std::string* error) {
  // Found through the record, like the file itself: the changes kept beside it go too.
  const std::string index_path = setting_->get_category_index_path(category);
  if (!setting_->del_category_index(category)) {
    if (error) *error = "索引文件删除失败: " + index_path;
    return false;
  }
  if (index_path.empty()) return true;
  const std::string changes = index_changes_path(index_path);
  std::error_code ec;
  // A changes file that does not exist sets no error, so it counts as removed.
  std::filesystem::remove(changes, ec);
  if (!ec) return true;
  if (error) *error = "索引文件删除失败: " + changes + ": " + ec.message();
  return false;
}

// A gallery without a record counts as deleted, so repeating the call succeeds. Failing to remove
// the scan mark only gives a warning, as the record is gone by then.
bool DeletionContext::del_category(const std::string& category, std::string* error) {
  // False also means "there was no record": only a record still there is a failure.
  if (!setting_->del_category(category) && !setting_->get_category_dict(category).empty()) {
    if (error) *error = "图库记录删除失败: " + category;
    return false;
  }
  // A scan of the gallery that was cut off is not to be resumed any more.
  if (sql_) {
    std::error_code ec;
    const std::string mark = unfinished_scan_mark_path(sql_->conn_pool().poolRAII()->db_name(), category);
    std::filesystem::remove_all(mark, ec);
    if (ec) logger().warning("删除图库: " + mark + ": " + ec.message());
  }
  return true;
}

// An empty answer makes the worker go on without a scan lock.
std::string DeletionContext::scan_lock_path(const std::string& category) {
  if (!sql_) return {};
  return gallery_scan_lock_path(sql_->conn_pool().poolRAII()->db_name(), category);
}

// ---- TaskThread ----

TaskThread::TaskThread(QString category, int batch_size, std::shared_ptr<DeletionContext> ui)
    : QThread(nullptr),
      category_(std::move(category)),
      key_(category_.toStdString()),
      batch_size_(batch_size),
      ui_(std::move(ui)) {}

TaskThread::~TaskThread() {
  // Deleted only once finished; this returns at once then.
  wait();
}

// Rounds up: with pages of 2000, 4000 rows need 2 pages and 4001 need 3. An empty gallery needs 0.
int64_t TaskThread::calculate_batches(int64_t count, int64_t batch_size) {
  if (count <= 0 || batch_size <= 0) return 0;
  return count / batch_size + (count % batch_size ? 1 : 0);
}

// Unwinds to run(), which turns the text into the title, the log line and del_failed. Failure does
// not derive from std::exception, so run() needs a handler of its own for it.
void TaskThread::fail(const std::string& text) { throw Failure{text}; }

// Everything that holds the gallery lives inside the try block, so the scan lock and then the job
// gate are released before del_finished or del_failed is emitted, on success and failure alike.
void TaskThread::run() {
  AppLog& log = ui_->logger();
  GalleryJobGate* jobs = ui_->jobs();
  try {
    // No job of the gallery may run or start while its traces are taken away: a scan
    // would write rows, thumbnails and vectors of a gallery that is going.
    if (jobs) jobs->hold(key_);
    // Created only after hold() has returned, so the gate is released just when it was really
    // held, whichever way the block is left.
    struct Release {
      GalleryJobGate* jobs;
      const std::string& key;
      ~Release() {
        if (jobs) jobs->release(key);
      }
    } release{jobs, key_};
    // Scans of other processes: the lock is held until the gallery is gone, and a scan
    // that waited for it finds no record and stores nothing.
    std::optional<GalleryScanLock> scan_lock;
    if (const std::string lock_path = ui_->scan_lock_path(key_); !lock_path.empty()) {
      bool waited = false;
      scan_lock.emplace(
          lock_path, [this] { return cancelled_.load(); },
          [this, &log, &waited] {
            waited = true;
            log.info("删除图库: " + key_ + " 正在被另一个进程扫描，等待扫描结束");
            emit set_title(QString::fromUtf8(kWaitingForScanTitle));
          });
      // Nothing has been deleted yet at this point. cancelled_ is not looked at again below, so a
      // cancel that comes after the lock is taken does not stop the deletion halfway.
      if (!scan_lock->locked()) fail(cancelled_.load() ? std::string(kDeletionCancelledText) : scan_lock->error());
      // Puts the deleting title back in place of the waiting one.
      if (waited) emit set_title(ProcessWindowDel::title_for(category_));
    }

    index_manager_ = ui_->make_index_manager();
    const std::optional<int64_t> count = ui_->count_category_data(key_);
    log.debug("计算总数: " + (count ? std::to_string(*count) : std::string("None")));
    // A failed count is not taken for an empty gallery, which would skip the pages and still
    // delete the rows.
    if (!count) fail("图片数量查询失败");
    const int64_t n = calculate_batches(*count, batch_size_);
    // One step for each page plus four: index saved, rows deleted, index file deleted, record
    // deleted. 4500 rows in pages of 2000 make 3 pages and a maximum of 7.
    emit progress_max_value(static_cast<int>(n + 4));
    process_batches(*count);
  } catch (const Failure& f) {
    log.error(kDeletionFailedTitle + f.text);
    emit set_title(QString::fromUtf8(kDeletionFailedTitle) + QString::fromStdString(f.text));
    emit del_failed(QString::fromStdString(f.text));
    return;
  } catch (const std::exception& e) {
    log.error(kDeletionFailedTitle + std::string(e.what()));
    emit set_title(QString::fromUtf8(kDeletionFailedTitle) + QString::fromUtf8(e.what()));
    emit del_failed(QString::fromUtf8(e.what()));
    return;
  }
  // Sent before the completion title, so the dialog has passed the news on and closed by the time
  // that title reaches it.
  emit del_finished(category_);
  const QString done = QString::fromUtf8(kDeletionDoneTitle) + category_;
  emit set_title(done);
  log.info(done.toStdString());
}

// The order matters: the rows are the source of the ids and thumbnail paths, so they are deleted
// only after every page was read and the index was saved. A failed step throws and leaves the
// later ones undone.
void TaskThread::process_batches(int64_t count) {
  AppLog& log = ui_->logger();
  log.debug("process_batches");
  std::string error;
  // A false result without an error text means there is no all-galleries index; the deletion then
  // goes on and only leaves the vectors out.
  if (ui_->load_all_index(*index_manager_, &error)) all_index_load_ = true;
  else if (!error.empty()) fail(error);

  int number = 0;
  if (count > 0) {
    log.debug(std::to_string(batch_size_));
    auto pages = ui_->get_path_in_batches(batch_size_, key_);
    Rows page;
    for (;;) {
      const auto read = ui_->next_page(*pages, page, &error);
      // Rows left unread would keep their thumbnails and vectors once the rows are gone.
      if (read == DeletionContext::PageRead::Failed) fail("读取图片失败: " + error);
      if (read == DeletionContext::PageRead::End) break;
      ++number;
      log.debug(std::to_string(number));
      process_batch(number, page);
    }
    if (all_index_load_) {
      // Saved once, after all pages. If this fails, the rows still exist and another attempt can
      // read the same ids again.
      if (!ui_->save_all_index(*index_manager_, &error)) fail("索引保存失败: " + error);
      emit progress_signal(number + 1);
    }
  }
  log.debug("process_batches done");

  const ExecuteResult rows = ui_->del_data_category(key_);
  if (!rows.ok()) fail("删除图片记录失败: " + rows.error_msg);
  ui_->del_leftover_thumbnails(key_);
  // Numbered from the pages actually read. An empty gallery, or one without a loaded index, skips
  // step number + 1 and the bar jumps over it.
  emit progress_signal(number + 2);

  // The index file is found through the record's index_id, so it goes first.
  if (!ui_->del_category_index(key_, &error)) fail(error);
  emit progress_signal(number + 3);
  if (!ui_->del_category(key_, &error)) fail(error);
  emit progress_signal(number + 4);
}

// Splits the (id, path) rows into two lists of equal length. A missing or null id is passed on as
// 0 and a missing path as an empty string.
void TaskThread::process_batch(int number, const Rows& page) {
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  ids.reserve(page.size());
  paths.reserve(page.size());
  for (const Row& row : page) {
    ids.push_back(row.size() > 0 ? db_int(row[0]).value_or(0) : 0);
    paths.push_back(row.size() > 1 ? db_text(row[1]).value_or("") : "");
  }
  remove_indexes_and_files(ids, paths);
  emit progress_signal(number);
}

void TaskThread::remove_indexes_and_files(const std::vector<int64_t>& ids, const std::vector<std::string>& paths) {
  // A thumbnail left behind is only a stray file: the page's notice says so and the
  // deletion goes on.
  std::string error;
  try {
    // Changes the loaded index only; the file follows with save_all_index() after the last page.
    if (all_index_load_) ui_->remove_all(*index_manager_, ids);
    // A false result and an exception both end in the notice below. Neither is passed on, so the
    // next page is still processed.
    if (ui_->del_thumbnail_path(paths, &error)) return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  ui_->logger().error(kThumbnailsFailedTitle + error);
  emit set_title(QString::fromUtf8(kThumbnailsFailedTitle) + QString::fromStdString(error));
}

// ---- ProcessWindowDel ----

ProcessWindowDel::ProcessWindowDel(std::shared_ptr<DeletionContext> ui, QString category, QWidget* parent)
    : QDialog(parent), ui_(std::move(ui)), category_(std::move(category)) {
  setupUi(this);
  // Must follow setupUi(), which gives the dialog the size that is fixed here.
  setFixedSize(size());
  progressBar->setValue(0);
}

ProcessWindowDel::~ProcessWindowDel() {
  // The worker outlives its dialog when it still runs: it finishes on its own, tells
  // nobody, and goes.
  retire_thread(task_thread_.data(), this);
}

// A gallery at /photos/cats is titled "cats" plus the suffix; an empty path stands for all
// galleries.
QString ProcessWindowDel::title_for(const QString& category) {
  const QString name = category.isEmpty() ? QString::fromUtf8(kAllGalleriesName) : last_path_component(category);
  return name + QString::fromUtf8(kDeletingSuffix);
}

// QWidget::show is not virtual, so a call through a base class pointer would show the dialog
// without starting the deletion. The last call here is the one that starts the worker.
void ProcessWindowDel::show() {
  QDialog::show();
  set_category(category_);
  _on_task_finished(category_);
}

void ProcessWindowDel::set_category(const QString& category) { setWindowTitle(title_for(category)); }

// Cancelling comes first, so that a worker waiting for a scan gives up soon. The dialog is never
// destroyed directly but through deleteLater(), which makes this usable from a handler of its own
// signals.
void ProcessWindowDel::dispose() {
  hide();
  if (task_thread_) task_thread_->cancel();
  if (task_thread_ && task_thread_->isRunning()) {
    // Has to come before the connect below, which it would otherwise remove again.
    disconnect(task_thread_.data(), nullptr, this, nullptr);
    connect(task_thread_.data(), &QThread::finished, this, &QObject::deleteLater);
    // The thread may have ended between the test and the connection.
    if (task_thread_->isFinished()) deleteLater();
  } else {
    deleteLater();
  }
}

void ProcessWindowDel::set_title(const QString& title) { setWindowTitle(title); }

void ProcessWindowDel::set_max_value(int max_value) { progressBar->setMaximum(max_value); }

void ProcessWindowDel::update_value(int value) { progressBar->setValue(value); }

// The opener's handlers run inside the emit and close() follows, so they must not delete the
// dialog outright; dispose() defers that. An exception from a handler is logged and the dialog
// still closes.
void ProcessWindowDel::_on_del_finished() {
  try {
    emit del_finished(category_);
  } catch (const std::exception& e) {
    ui_->logger().error(e.what());
  }
  close();
}

// Does not close the dialog, so the failure title set by the worker stays readable.
void ProcessWindowDel::_on_del_failed(const QString& text) {
  try {
    emit del_failed(category_, text);
  } catch (const std::exception& e) {
    ui_->logger().error(e.what());
  }
}

// Starts the deletion. A second call while the worker object exists is logged and starts nothing.
void ProcessWindowDel::_on_task_finished(const QString& category, int batch_size) {
  try {
    if (task_thread_) throw std::logic_error("删除任务已启动");
    // Created without a parent, so destroying the dialog does not destroy a running thread. The
    // shared pointer it receives keeps the context alive for as long as the worker needs it.
    task_thread_ = new TaskThread(category, batch_size, ui_);
    connect(task_thread_.data(), &TaskThread::progress_signal, this, &ProcessWindowDel::update_value);
    connect(task_thread_.data(), &TaskThread::del_finished, this, &ProcessWindowDel::_on_del_finished);
    connect(task_thread_.data(), &TaskThread::set_title, this, &ProcessWindowDel::set_title);
    connect(task_thread_.data(), &TaskThread::progress_max_value, this, &ProcessWindowDel::set_max_value);
    connect(task_thread_.data(), &TaskThread::del_failed, this, &ProcessWindowDel::_on_del_failed);
    // Started only after all connections are made, so no early signal is lost.
    task_thread_->start();
  } catch (const std::exception& e) {
    ui_->logger().error(e.what());
  }
}

}  // namespace pixorant
