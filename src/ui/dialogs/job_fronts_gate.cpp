#include "ui/dialogs/job_fronts_gate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

namespace pixorant {

JobFrontsGate::JobFrontsGate(std::shared_ptr<GalleryGate> gate, FolderScanner* scans, IndexProcess* rebuilds)
    : gate_(std::move(gate)), scans_(scans), rebuilds_(rebuilds) {
  if (scans) scans->gate = gate_;
  if (rebuilds) rebuilds->gate = gate_;
}

bool JobFrontsGate::on_fronts(const std::string& category, bool drop) {
  bool runs = false;
  const auto look = [&] {
    if (scans_) {
      if (drop) scans_->drop_gallery(category);
      runs = runs || scans_->runs_gallery(category);
    }
    if (rebuilds_) {
      if (drop) rebuilds_->drop_gallery(category);
      runs = runs || rebuilds_->runs_gallery(category);
    }
  };
  QObject* front = scans_ ? static_cast<QObject*>(scans_.data()) : rebuilds_.data();
  if (!front || QCoreApplication::closingDown()) return false;
  if (front->thread() == QThread::currentThread()) look();
  else QMetaObject::invokeMethod(front, look, Qt::BlockingQueuedConnection);
  return runs;
}

void JobFrontsGate::hold(const std::string& category) {
  // From here on no request for the gallery starts a job.
  gate_->hold(category);
  bool runs = on_fronts(category, true);
  while (runs) {
    QThread::msleep(kPollMs);
    runs = on_fronts(category, false);
  }
}

void JobFrontsGate::release(const std::string& category) { gate_->release(category); }

}  // namespace pixorant
