/*
 * Carries out one move of a data root: show() creates and starts the worker thread, whose counts
 * go straight to the bar and whose end is passed on as move_ended. Both routes to closing, reject
 * and closeEvent, test the same closable_ flag, which stays false until the owner calls
 * allow_close.
 */
#include "ui/dialogs/process_window_move.h"

#include <QCloseEvent>

namespace pixorant {

ProcessWindowMove::ProcessWindowMove(QString src, QString dst, MoveOptions options, QWidget* parent)
    : QDialog(parent), src_folder(std::move(src)), dst_folder(std::move(dst)), options_(std::move(options)) {
  setupUi(this);
  setFixedSize(size());
  // No close button: the move cannot be left half done.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~Qt::WindowCloseButtonHint);
  progressBar->setValue(0);
}

ProcessWindowMove::~ProcessWindowMove() = default;

void ProcessWindowMove::show() {
  QDialog::show();
  set_title(QStringLiteral("文件搬运中..."));
  _on_task_finished();
}

void ProcessWindowMove::set_title(const QString& title) { setWindowTitle(title); }

void ProcessWindowMove::set_max_value(int max_value) { progressBar->setMaximum(max_value); }

void ProcessWindowMove::update_value(int count, int max_count) {
  progressBar->setValue(count);
  progressBar->setMaximum(max_count);
}

void ProcessWindowMove::_on_task_finished() {
  // A second show() finds the thread already made and only shows and titles the window again.
  if (move_thread_) return;  // one move per window
  move_thread_ = std::make_unique<MoveFilesThread>(src_folder, dst_folder, options_);
  connect(move_thread_.get(), &MoveFilesThread::valueChanged, this, &ProcessWindowMove::update_value);
  connect(move_thread_.get(), qOverload<int>(&MoveFilesThread::finished), this, [this](int) { emit move_ended(); });
  move_thread_->start();
}

// QDialog turns the Escape key into reject() without a close event, so closeEvent alone would not
// hold the window.
void ProcessWindowMove::reject() {
  if (closable_) QDialog::reject();
}

void ProcessWindowMove::closeEvent(QCloseEvent* event) {
  if (closable_) event->accept();
  else event->ignore();
}

}  // namespace pixorant
