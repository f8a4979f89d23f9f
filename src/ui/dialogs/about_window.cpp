/*
 * Builds the form first, since the version label and the button exist only after setupUi, then
 * sets the text, cursor and hover colour.
 */
#include "ui/dialogs/about_window.h"

#include "pixorant_resources.h"

namespace pixorant {

AboutWindow::AboutWindow(const QString& _version, QWidget* parent) : FramelessDialog(parent) {
  init_resources();
  setupUi(this);
  fix_frameless();
  version->setText(QStringLiteral("版本号 V") + _version);
  pushButton->setCursor(Qt::PointingHandCursor);
  pushButton->setStyleSheet(QStringLiteral("QPushButton:hover {\nbackground-color: rgb(255, 0, 0);}"));
  pushButton->setIconSize(QSize(20, 20));
}

}  // namespace pixorant
