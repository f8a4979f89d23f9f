/*
 * Builds the dialog's widgets once the resources are initialised, then writes the given version
 * into the form's version line.
 */
#include "ui/dialogs/update_window.h"

#include "pixorant_resources.h"

namespace pixorant {

UpdateWindow::UpdateWindow(const QString& version_text, QWidget* parent) : FramelessDialog(parent) {
  init_resources();
  setupUi(this);
  fix_frameless();
  version->setText(QStringLiteral("Windows客户端 ") + version_text + QStringLiteral("版本"));
}

}  // namespace pixorant
