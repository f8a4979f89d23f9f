#pragma once
// The deletion's hold on the job fronts of the window: the scan front (FolderScanner)
// and the rebuild front (IndexProcess) consult one GalleryGate, and hold() also takes
// the gallery's waiting jobs out of both queues, stops a running scan of it and waits
// until neither a scan nor a rebuild of it runs.

#include <QPointer>

#include <memory>
#include <string>

#include "jobs/folder_scanner.h"
#include "jobs/gallery_gate.h"
#include "jobs/index_process.h"
#include "ui/dialogs/process_window_del.h"

namespace pixorant {

class JobFrontsGate : public GalleryJobGate {
 public:
  // Installs `gate` on both fronts (either may be null). The fronts live on the GUI
  // thread; hold() and release() are called on a deletion's own thread, never on it.
  JobFrontsGate(std::shared_ptr<GalleryGate> gate, FolderScanner* scans, IndexProcess* rebuilds);

  // Waits on the calling thread (a deletion's own). Called on the fronts' thread while a
  // job of the gallery runs, it lets go of the gallery again and throws std::logic_error
  // instead of waiting for ever.
  void hold(const std::string& category) override;
  void release(const std::string& category) override;

  // How often hold() looks again whether a job of the gallery still runs.
  static constexpr int kPollMs = 50;

 private:
  QObject* front() const;
  bool on_front_thread() const;
  // Whether a job of the gallery runs; also drops its waiting jobs when `drop`.
  bool on_fronts(const std::string& category, bool drop);

  std::shared_ptr<GalleryGate> gate_;
  QPointer<FolderScanner> scans_;
  QPointer<IndexProcess> rebuilds_;
};

}  // namespace pixorant
