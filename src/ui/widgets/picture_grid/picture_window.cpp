/*
 * Puts the main window's questions to the user: a delayed yes/no box that answers through a
 * callback, and a folder dialog that blocks until it returns.
 */
#include "ui/widgets/picture_grid/picture_window.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "ui/widgets/message_box.h"

namespace pixorant {

void ask_delayed(QWidget* parent, const QString& title, const QString& text, int count, int step_ms,
                 std::function<void(bool)> answered) {
  auto* box = new DelayedMessageBox(parent, text, title, count, step_ms);
  // The function returns while the box is still open, so the box has to delete itself, and
  // `finished` is the one place where the answer is known.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::finished, box, [answered = std::move(answered)](int result) {
    if (answered) answered(result == QMessageBox::Yes);
  });
  box->show();
}

QString ask_folder(QWidget* parent, const QString& caption, const QString& start_folder) {
  return QFileDialog::getExistingDirectory(parent, caption, start_folder);
}

QString export_start_folder() {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty() && QDir(desktop).exists()) return desktop;
  return QDir::homePath();
}

}  // namespace pixorant
