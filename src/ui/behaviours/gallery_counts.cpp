/*
 * Starts background counts for a window and owns their threads until they are deleted.
 * count_folder_images() connects a new thread, hands it to keep() and starts it; its finished
 * signal later leads to forget(), which deletes it. On close, end_all() takes the whole list
 * instead. The list has no lock, so these calls belong on the window's thread.
 */
#include "ui/behaviours/gallery_counts.h"

#include <QElapsedTimer>

#include <algorithm>
#include <iostream>

#include "core/logger.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/app_functions.h"
#include "ui/behaviours/count_image_worker_thread.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/window_context.h"

namespace pixorant {

namespace {

const char* const kObjectName = "gallery_counts";

AppLog& log_of(WindowContext& w) { return w.logger ? *w.logger : app_log(); }

}  // namespace

GalleryCounts::GalleryCounts(WindowContext& window) : QObject(&window) { setObjectName(kObjectName); }

GalleryCounts::~GalleryCounts() { end_all(); }

GalleryCounts& GalleryCounts::of(WindowContext& window) {
  if (auto* c = window.findChild<GalleryCounts*>(kObjectName, Qt::FindDirectChildrenOnly)) return *c;
  return *new GalleryCounts(window);
}

void GalleryCounts::keep(CountImageWorkerThread* thread) {
  threads_.push_back(thread);
  count_image_worker_thread = thread;
  // Queued to this object: the thread has left run() when the deletion comes. A thread
  // that end_all deleted meanwhile leaves its pending call with nothing to do.
  QPointer<CountImageWorkerThread> guard(thread);
  connect(
      thread, &QThread::finished, this,
      [this, guard] {
        if (guard) forget(guard.data());
      },
      Qt::QueuedConnection);
}

void GalleryCounts::forget(CountImageWorkerThread* thread) {
  const auto it = std::find(threads_.begin(), threads_.end(), thread);
  // A thread missing from the list was already taken by end_all(), which deletes it, so it must
  // not be deleted again here.
  if (it == threads_.end()) return;
  threads_.erase(it);
  delete thread;  // waits for the last instructions after finished
}

void GalleryCounts::end_all() {
  // The list is emptied before the waits, so forget() can no longer find these threads.
  const std::vector<CountImageWorkerThread*> threads = std::move(threads_);
  threads_.clear();
  for (auto* t : threads) t->end_count();  // every process ends at once, then the waits
  // The threads have no Qt parent, so this list is their only owner. The destructor waits for
  // run() to return.
  for (auto* t : threads) delete t;
}

void count_folder_images(WindowContext& w, const QStringList& folders) {
  std::cout << "count_folder_images" << std::endl;
  try {
    auto* thread = new CountImageWorkerThread(w.sql, folders);
    if (w.setting) {
      const std::string root = w.setting->get_value(QStringLiteral("all_data_folder")).toString().toStdString();
      if (!root.empty()) thread->set_skipped_folders({root});
    }
    // The signal is emitted on the worker thread and the window is the context, so the update runs
    // on the window's thread and is dropped if the window has gone.
    QObject::connect(thread, &CountImageWorkerThread::finished_signal, &w,
                     [&w](const QString& directory, const ordered_json& gallery_info) {
                       w.guarded("on_finished", [&] { update_gallery_folder_info(w, directory, gallery_info); });
                     });
    // Comes before start(), so that the finished signal is already connected even for an empty
    // list, whose run ends at once.
    GalleryCounts::of(w).keep(thread);
    thread->start();
  } catch (const std::exception& e) {
    log_of(w).error(std::string("count_folder_images: ") + e.what());
  }
}

void multi_thread_init_gallery_info(WindowContext& w, const QStringList& skipped) {
  log_of(w).info("init_gallery_info...");
  QElapsedTimer clock;
  clock.start();
  const std::vector<std::string> keys = w.setting ? w.setting->get_category_dict_keys() : std::vector<std::string>{};
  QStringList folders = galleries_to_count(keys, w.gallery_info);
  for (const QString& s : skipped) folders.removeAll(s);
  w.functions.count_folder_images(w, folders);
  // Measures only the choice of folders and the start, not the counting. Nanoseconds become
  // seconds: 2500000 prints as 0.0025.
  std::cout << "multi_thread_init_gallery_info time: " << clock.nsecsElapsed() / 1e9 << std::endl;
}

void end_gallery_counts(WindowContext& w) {
  // Searches directly rather than through of(), which would create the object just to end nothing.
  if (auto* c = w.findChild<GalleryCounts*>(kObjectName, Qt::FindDirectChildrenOnly)) c->end_all();
}

void install_gallery_counts(AppFunctions& f) {
  f.count_folder_images = count_folder_images;
  // A default argument is not part of a function's type, so the lambda supplies the empty skipped
  // list.
  f.multi_thread_init_gallery_info = [](WindowContext& w) { multi_thread_init_gallery_info(w); };
}

}  // namespace pixorant
