#pragma once
// The updater's one window: a status line above a progress bar, no close button. It
// follows the update thread's signals and ends the program when the thread is done.

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QVBoxLayout>

#include <memory>

#include "updater/update_thread.h"

namespace pixorant::updater {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window, starts `thread` (owned from now on) and shows the window.
  MainWindow(const QString& title, std::unique_ptr<UpdateThread> thread);
  ~MainWindow() override;

  QVBoxLayout* layout = nullptr;
  QWidget* centralWidget = nullptr;
  QLabel* info_bar = nullptr;
  QProgressBar* progress_bar = nullptr;
  std::unique_ptr<UpdateThread> update_thread;

 public slots:
  void update_progress_bar(int progress_value);
  void print_error(const QString& msg);
  // The thread is done: says so after a success and ends the event loop with the
  // run's exit code.
  void finish_a();

 protected:
  // The update must not be cut off half-way: a close request waits for its end.
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace pixorant::updater
