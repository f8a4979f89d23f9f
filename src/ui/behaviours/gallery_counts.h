#pragma once
// The galleries' figures counted in the background: at start-up for the galleries
// without an inventory figure, and on request for a list of folders. Every counting
// thread is kept until its run has ended and then deleted; the window's close ends
// their count processes and waits for them, so no thread outlives the window.

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <vector>

namespace pixorant {

struct AppFunctions;
class CountImageWorkerThread;
class WindowContext;

// The window's counting threads (a child object of the window, made on first use).
class GalleryCounts : public QObject {
  Q_OBJECT

 public:
  explicit GalleryCounts(WindowContext& window);
  // Ends what still runs (as end_all).
  ~GalleryCounts() override;

  static GalleryCounts& of(WindowContext& window);

  // Takes a started thread; it is deleted once its run has ended.
  void keep(CountImageWorkerThread* thread);
  // Ends every running count process, waits for the threads and deletes them.
  void end_all();
  // The threads not yet deleted.
  int running() const { return static_cast<int>(threads_.size()); }

  // The thread started last.
  QPointer<CountImageWorkerThread> count_image_worker_thread;

 private:
  void forget(CountImageWorkerThread* thread);
  std::vector<CountImageWorkerThread*> threads_;
};

// Starts a count of `folders` (in that order); each folder's figures arrive later
// through update_gallery_folder_info. Returns at once.
void count_folder_images(WindowContext& window, const QStringList& folders);
// The start-up count: the stored galleries whose figures have no inventory count,
// but those in `skipped` (their running scans report their figures).
void multi_thread_init_gallery_info(WindowContext& window, const QStringList& skipped = {});
// The window's close: the running counts end and are waited for.
void end_gallery_counts(WindowContext& window);

// Puts count_folder_images and multi_thread_init_gallery_info into `f`.
void install_gallery_counts(AppFunctions& f);

}  // namespace pixorant
