#pragma once
// Deleting one gallery under a progress dialog. TaskThread removes, in this order, the
// gallery's ids from the all-galleries index (written back once), the thumbnails of
// its pictures, its rows in the picture table, its own index file and its gallery
// record. ProcessWindowDel starts it when shown, mirrors its progress and title, and
// passes the gallery's path on once the gallery is gone.
//
// A scan of the gallery that another process runs holds the gallery's scan lock: the
// deletion takes that lock first, waiting (with a title that says so) until the scan
// has ended, so that no scan writes into a gallery that is going.
//
// A deletion that cannot finish says so ("删除图库失败: ..." in the title, one ERROR
// line, del_failed) and keeps the gallery record, so that deleting it again finishes
// the work; "gone" is never reported for a gallery of which something is left.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db_types.h"
#include "ui/forms/progress_form.h"

namespace pixorant {

class AppLog;
class IndexManager;
class PageSequence;
class SettingsManager;
class SQLiteSQLAL;

// The job fronts' gate for one gallery. hold() is called on the deletion's thread
// before its first step and returns once no job of the gallery runs: its waiting jobs
// are out of the queues, a running scan of it has been stopped and has ended, and a
// running index build of it has ended. Until release(), every request for the gallery
// is skipped (the scheduled rescan too); other galleries' jobs run on.
class GalleryJobGate {
 public:
  virtual ~GalleryJobGate() = default;
  virtual void hold(const std::string& category) = 0;
  virtual void release(const std::string& category) = 0;
};

// What the deletion reads of the window: the picture table, the settings store, the
// logger and the job gate. Each engine call is one virtual operation, so that a test
// can make one of them fail; the defaults call the engine.
class DeletionContext {
 public:
  // None is owned; `sql` and `setting` must outlive every deletion. Without `logger`
  // the shared logger is used; without `jobs` no job is held.
  DeletionContext(SQLiteSQLAL* sql, SettingsManager* setting, GalleryJobGate* jobs = nullptr,
                  AppLog* logger = nullptr);
  virtual ~DeletionContext();

  AppLog& logger() const;
  GalleryJobGate* jobs() const { return jobs_; }

  enum class PageRead { Page, End, Failed };

  // nullopt when the count failed.
  virtual std::optional<int64_t> count_category_data(const std::string& category);
  virtual std::unique_ptr<PageSequence> get_path_in_batches(int64_t batch_size, const std::string& category);
  // The next page of (id, path) rows; Failed with `error` set when its query failed.
  virtual PageRead next_page(PageSequence& pages, Rows& page, std::string* error);
  // An index editor over the all-galleries file of the settings store.
  virtual std::unique_ptr<IndexManager> make_index_manager();
  // True when loaded; false with `error` empty when there is no file, set when the
  // file cannot be read.
  virtual bool load_all_index(IndexManager& index, std::string* error);
  virtual void remove_all(IndexManager& index, const std::vector<int64_t>& ids);
  virtual bool save_all_index(IndexManager& index, std::string* error);
  virtual bool del_thumbnail_path(const std::vector<std::string>& paths, std::string* error);
  virtual ExecuteResult del_data_category(const std::string& category);
  // Once the rows are gone: the thumbnails a killed scan of the gallery wrote for a
  // batch whose rows were rolled back, which no row names (its batch list names them).
  virtual void del_leftover_thumbnails(const std::string& category);
  // True when the gallery's index file is gone (or it never had one).
  virtual bool del_category_index(const std::string& category, std::string* error);
  // True when the gallery has no record any more.
  virtual bool del_category(const std::string& category, std::string* error);
  // The lock file that scans of the gallery hold, in whichever process they run;
  // empty without a picture table.
  virtual std::string scan_lock_path(const std::string& category);

 private:
  SQLiteSQLAL* sql_;
  SettingsManager* setting_;
  GalleryJobGate* jobs_;
  AppLog* logger_;
};

// The deletion of one gallery, on a thread of its own. Signals are emitted from that
// thread; at the end: the last progress value, del_finished, then the completion title
// "删除图库完成： <category>" — or, for a failure that ends the run, the title
// "删除图库失败: <text>" and del_failed(text), and no del_finished.
class TaskThread : public QThread {
  Q_OBJECT

 public:
  // `category` is the gallery's folder path as the tree holds it, used unchanged in
  // what is sent. Loads and deletes nothing here.
  TaskThread(QString category, int batch_size, std::shared_ptr<DeletionContext> ui);
  ~TaskThread() override;

  const QString& category() const { return category_; }
  int batch_size() const { return batch_size_; }
  // Ends a wait for another process's scan of the gallery: the deletion then fails
  // with nothing deleted. Any thread.
  void cancel() { cancelled_.store(true); }

  // Pages needed for `count` rows.
  static int64_t calculate_batches(int64_t count, int64_t batch_size);

 signals:
  void progress_signal(int value);
  void progress_max_value(int max_value);
  void del_finished(const QString& category);
  void set_title(const QString& title);
  void del_failed(const QString& text);

 protected:
  void run() override;

 private:
  struct Failure {
    std::string text;
  };
  void process_batches(int64_t count);
  void process_batch(int number, const Rows& page);
  void remove_indexes_and_files(const std::vector<int64_t>& ids, const std::vector<std::string>& paths);
  [[noreturn]] static void fail(const std::string& text);

  QString category_;
  std::string key_;
  int batch_size_;
  std::shared_ptr<DeletionContext> ui_;
  std::unique_ptr<IndexManager> index_manager_;
  bool all_index_load_ = false;
  std::atomic<bool> cancelled_{false};
};

// Texts of the deletion.
inline constexpr char kDeletingSuffix[] = " 删除图库中......";
inline constexpr char kAllGalleriesName[] = "全部图库";
inline constexpr char kWaitingForScanTitle[] = "等待该图库的扫描结束...";
inline constexpr char kDeletionCancelledText[] = "删除已取消，图库未改动";
inline constexpr char kDeletionDoneTitle[] = "删除图库完成： ";
inline constexpr char kDeletionFailedTitle[] = "删除图库失败: ";
inline constexpr char kThumbnailsFailedTitle[] = "删除缩略图失败: ";
inline constexpr int kDeletionBatchSize = 2000;

// The progress dialog of one gallery deletion: 400 x 116, fixed, titled "进度" with
// the bar at 0 of 100 until shown.
//
// Use (the opener): create it without parent, keep it, make it application-modal,
// connect del_finished (and del_failed), then call show() once. Closing it early only
// hides it; the deletion runs on and del_finished still comes, once. To replace or
// drop it, call dispose() (or delete it): a running worker then finishes on its own
// and nothing more is emitted.
class ProcessWindowDel : public QDialog, public Ui_Progress {
  Q_OBJECT

 public:
  ProcessWindowDel(std::shared_ptr<DeletionContext> ui, QString category, QWidget* parent = nullptr);
  ~ProcessWindowDel() override;

  // Shows the dialog, sets its title from the gallery and starts the deletion. Hides
  // QDialog::show for whoever holds a ProcessWindowDel.
  void show();
  // The window title for a gallery path: its last component (or "全部图库" for "")
  // followed by " 删除图库中......".
  void set_category(const QString& category);
  // Hides the dialog and deletes it as soon as its worker (if any) has finished; a
  // worker that still waits for a scan gives up.
  void dispose();

  const QString& category() const { return category_; }
  TaskThread* task_thread() const { return task_thread_; }

  static QString title_for(const QString& category);

 public slots:
  void set_title(const QString& title);
  void set_max_value(int max_value);
  void update_value(int value);

 signals:
  // The gallery is gone; carries the dialog's own category. The opener's handlers run
  // before the dialog hides.
  void del_finished(const QString& category);
  // The deletion stopped with something of the gallery left; its record is kept.
  void del_failed(const QString& category, const QString& text);

 private:
  void _on_del_finished();
  void _on_del_failed(const QString& text);
  void _on_task_finished(const QString& category, int batch_size = kDeletionBatchSize);

  std::shared_ptr<DeletionContext> ui_;
  QString category_;
  QPointer<TaskThread> task_thread_;
};

}  // namespace pixorant
