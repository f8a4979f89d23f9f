#include "ui/widgets/drop_down_look.h"

#include <QCursor>
#include <QMenu>
#include <QToolButton>

namespace pixorant {

QMenu* make_drop_down(QToolButton& button, const QString& caption) {
  button.setObjectName(caption);
  button.setText(caption + QStringLiteral("  "));
  button.setPopupMode(QToolButton::InstantPopup);
  button.setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button.setAutoRaise(true);
  button.setCursor(QCursor(Qt::PointingHandCursor));
  auto* menu = new QMenu(&button);
  button.setMenu(menu);
  return menu;
}

void style_drop_down(QToolButton& button, QMenu& menu, const QString& extra_rules) {
  menu.setStyleSheet(QStringLiteral("QMenu { background-color: rgb(30, 33, 40); }"));
  button.setStyleSheet(QStringLiteral("QToolButton{background-color: rgb(40, 44, 52); }\n"
                                      "QToolButton:hover{background-color: rgb(189, 147, 249);}\n"
                                      "QToolButton::menu-indicator {\n"
                                      "    width: 16px;\n"
                                      "    height: 16px;\n"
                                      "    subcontrol-origin: padding;\n"
                                      "    subcontrol-position: right center;\n"
                                      "}\n") +
                       extra_rules);
}

}  // namespace pixorant
