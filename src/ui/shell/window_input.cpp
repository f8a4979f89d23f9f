// The window's input and close handling: paste, drop, the Paste keys, presses on
// the window, resizes, state changes and the close.
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

#include <iostream>
#include <stdexcept>

#include "core/logger.h"
#include "core/settings.h"
#include "core/time_uuid.h"
#include "db/sqlite_sqlal.h"
#include "settings/setting_change_value.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"

namespace pixorant {

namespace {

// The ending after the last dot of the file's name is a picture's.
bool is_picture_path(const QString& path) {
  return Settings::is_allowed_image(QFileInfo(path).fileName().toStdString());
}

}  // namespace

void MainWindow::paste_image() {
  const QClipboard* clipboard = QApplication::clipboard();
  const QMimeData* data = clipboard->mimeData();
  if (data && data->hasImage()) {
    // A bitmap wins over whatever else the data holds (a picture copied from a web page).
    const QPixmap image = clipboard->pixmap();
    if (image.isNull()) return;
    if (!setting_change_value) throw std::runtime_error("the settings are not set up");
    const QString temp_folder = setting_change_value->get_value(QStringLiteral("temp_folder")).toString();
    const QString file_name = temp_folder + "/" + QString::fromStdString(uuid1_hex()) + ".png";
    // A failed save reaches the user through the search, which cannot open the file.
    if (image.save(file_name)) pasted_files_ << file_name;
    functions.search_images(*this, {file_name}, -1);
    return;
  }
  QStringList file_paths;
  if (data && data->hasUrls())
    for (const QUrl& url : data->urls())
      if (const QString file_path = url.toLocalFile(); !file_path.isEmpty() && is_picture_path(file_path))
        file_paths << file_path;
  if (file_paths.isEmpty()) {
    // Nothing to search: an empty list would repeat the previous search.
    std::cout << "No image data or file path found in the clipboard." << std::endl;
    return;
  }
  functions.search_images(*this, file_paths, 0);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->accept();
  else event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
  guarded("dropEvent", [&] {
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls()) {
      const QString file_path = url.toLocalFile();
      if (!file_path.isEmpty() && QFileInfo(file_path).isFile() && is_picture_path(file_path)) files << file_path;
    }
    // No picture: the drop is refused and nothing is searched.
    if (files.isEmpty()) return;
    event->acceptProposedAction();
    // The file manager is let go before the search runs.
    QMetaObject::invokeMethod(
        this,
        [this, files] { guarded("search_images", [&] { functions.search_images(*this, files, -1); }); },
        Qt::QueuedConnection);
  });
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  guarded("keyPressEvent", [&] {
    if (btn_search_page && event->matches(QKeySequence::Paste)) {
      std::cout << "粘贴" << std::endl;
      paste_image();
    }
  });
}

void MainWindow::resizeEvent(QResizeEvent*) {
  guarded("resizeEvent", [this] { UIFunctions::resize_grips(*this); });
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  guarded("mousePressEvent", [&] {
    dragPos = event->globalPosition().toPoint();
    if (event->buttons() == Qt::LeftButton) {
      ui->creditsLabel->setText(QString());
      std::cout << "Mouse click: LEFT CLICK" << std::endl;
    }
    if (event->buttons() == Qt::RightButton) std::cout << "Mouse click: RIGHT CLICK" << std::endl;
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Each on its own: a stop that fails still lets the database close.
  if (add_folder_category_threads) guarded("closeEvent", [this] { functions.stop_threads(*this); });
  if (sql) guarded("closeEvent", [this] { sql->close(); });
  for (const QString& file : std::as_const(pasted_files_))
    if (QFile::exists(file) && !QFile::remove(file) && logger)
      logger->error("closeEvent: the pasted picture " + file.toStdString() + " could not be removed");
  pasted_files_.clear();
  QMainWindow::closeEvent(event);
  // The program ends with its main window. The face tool, the camera, a toast and
  // the other windows opened beside it have no parent (they keep their own looks),
  // so Qt would otherwise wait until the last of them closes too; the quit closes
  // them as it ends the event loop. Queued on the window: a test's window that goes
  // first takes it along.
  if (event->isAccepted())
    QMetaObject::invokeMethod(this, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange)
    guarded("changeEvent", [this] { UIFunctions::window_state_changed(*this); });
}

}  // namespace pixorant
