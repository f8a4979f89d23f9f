#include "ui/dialogs/job_fronts_gate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <stdexcept>
#include <utility>

namespace pixorant {

JobFrontsGate::JobFrontsGate(std::shared_ptr<GalleryGate> gate, FolderScanner* scans, IndexProcess* rebuilds)
    : gate_(std::move(gate)), scans_(scans), rebuilds_(rebuilds) {
  if (scans) scans->gate = gate_;
  if (rebuilds) rebuilds->gate = gate_;
}

QObject* JobFrontsGate::front() const {
  return scans_ ? static_cast<QObject*>(scans_.data()) : rebuilds_.data();
}

bool JobFrontsGate::on_front_thread() const {
  const QObject* f = front();
  return f && f->thread() == QThread::currentThread();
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
  QObject* front = this->front();
  if (!front || QCoreApplication::closingDown()) return false;
  if (front->thread() == QThread::currentThread()) look();
  else QMetaObject::invokeMethod(front, look, Qt::BlockingQueuedConnection);
  return runs;
}

void JobFrontsGate::hold(const std::string& category) {
  // From here on no request for the gallery starts a job.
  gate_->hold(category);
  bool runs = on_fronts(category, true);
  // The running job's end reaches the fronts through their thread's event loop: waiting
  // for it on that thread would freeze the window for good.
  if (runs && on_front_thread()) {
    gate_->release(category);
    throw std::logic_error("a gallery's jobs cannot be waited for on the window's thread");
  }
  while (runs) {
    QThread::msleep(kPollMs);
    runs = on_fronts(category, false);
  }
}

void JobFrontsGate::release(const std::string& category) { gate_->release(category); }

}  // namespace pixorant
