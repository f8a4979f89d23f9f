#include "ui/widgets/drop_down_look.h"

#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QTimer>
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
  // The open menu takes the mouse, so the button never hears that the pointer left
  // it: it would keep its hover look (white text on lavender) until the pointer
  // crossed it again. Once the menu has gone, the hover follows the pointer.
  QObject::connect(menu, &QMenu::aboutToHide, &button, [b = QPointer<QToolButton>(&button)] {
    QTimer::singleShot(0, b, [b] {
      if (!b || b->rect().contains(b->mapFromGlobal(QCursor::pos()))) return;
      b->setAttribute(Qt::WA_UnderMouse, false);
      b->update();
    });
  });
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
