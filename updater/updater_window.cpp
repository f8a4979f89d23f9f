/*
 * Shows the worker's progress and errors, echoes progress and the final line to stdout, and turns
 * the outcome into the exit code. The worker's signals arrive queued in the window's thread, so
 * the slots may touch widgets freely.
 */
#include "updater/updater_window.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include <cstdio>

namespace pixorant::updater {

namespace {
void print_line(const QString& text) {
  std::fputs((text.toStdString() + "\n").c_str(), stdout);
  // Flushed per line, since a piped stdout is buffered and a reader would otherwise get the
  // progress late.
  std::fflush(stdout);
}
}  // namespace

MainWindow::MainWindow(const QString& title, std::unique_ptr<UpdateThread> thread) : QMainWindow(nullptr) {
  setWindowTitle(title);
  layout = new QVBoxLayout;
  centralWidget = new QWidget;
  centralWidget->setLayout(layout);
  setCentralWidget(centralWidget);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint);
  info_bar = new QLabel(QString(), this);
  layout->addWidget(info_bar);
  progress_bar = new QProgressBar(this);
  layout->addWidget(progress_bar);
  info_bar->setText(QString::fromUtf8("正在安装，请稍候..."));
  update_thread = std::move(thread);
  // Connected before start(), or the first signals could be lost.
  connect(update_thread.get(), &UpdateThread::update_progress_signal, this, &MainWindow::update_progress_bar);
  connect(update_thread.get(), &UpdateThread::error_signal, this, &MainWindow::print_error);
  connect(update_thread.get(), &UpdateThread::finished, this, &MainWindow::finish_a);
  update_thread->start();
  showNormal();
}

MainWindow::~MainWindow() {
  // A thread object is never destroyed while it runs.
  if (update_thread) update_thread->wait();
}

void MainWindow::update_progress_bar(int progress_value) {
  print_line(QString::number(progress_value));
  progress_bar->setValue(progress_value);
}

void MainWindow::print_error(const QString& msg) { info_bar->setText(msg); }

void MainWindow::finish_a() {
  // finished() comes from within run(), so wait for its return before reading the outcome.
  update_thread->wait();
  const UpdateOutcome outcome = update_thread->outcome();
  if (outcome == UpdateOutcome::Installed) info_bar->setText(QString::fromUtf8("更新完成..."));
  print_line(update_thread->outcome_line());
  QCoreApplication::exit(static_cast<int>(outcome));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Leaving out the close button does not stop other close requests, such as a keyboard shortcut.
  if (update_thread && update_thread->isRunning()) event->ignore();
  else event->accept();
}

}  // namespace pixorant::updater
