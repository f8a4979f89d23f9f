#include "ui/widgets/picture_grid/picture_window.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "core/message_box.h"

namespace pixorant {

bool ask_delayed(QWidget* parent, const QString& title, const QString& text, int count, int step_ms) {
  DelayedMessageBox box(parent, text, title, count, step_ms);
  return box.exec() == QMessageBox::Yes;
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
