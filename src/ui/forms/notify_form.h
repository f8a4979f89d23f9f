#pragma once
// The notice toast form `Ui_NotifyForm` (NotifyForm.ui): a 300 x 200 panel with a green
// title bar (`labelTitle` and the close cross `buttonClose`), the word-wrapped message
// `labelContent`, and a bottom bar with `buttonView` ("查 看") at its right end.
//
// The toast derives from pixorant::NotifyForm, not from the generated class: the toast
// is always named "NotifyForm", and its close cross has to be drawn where the symbol
// family of the style sheet is missing.

#include <QFontDatabase>
#include <QIcon>
#include <QString>
#include <QWidget>

#include "ui_NotifyForm.h"

namespace pixorant {

class NotifyForm : public Ui_NotifyForm {
 public:
  // The family the sheet gives `buttonClose`, in which the letter "r" is a close cross.
  static constexpr const char* kCrossFamily = "webdings";
  static constexpr const char* kCrossIcon = ":/icons/images/icons/icon_close.png";

  // Builds the toast on `top`, which is named "NotifyForm" whatever its name was: the
  // translation context and the toast's identity do not follow a caller's name.
  void setupUi(QWidget* top) {
    top->setObjectName(QStringLiteral("NotifyForm"));
    Ui_NotifyForm::setupUi(top);
    draw_close_cross();
  }

  // Sets the window title and both button texts again; the filled labels stay.
  void retranslateUi(QWidget* top) {
    Ui_NotifyForm::retranslateUi(top);
    draw_close_cross();
  }

  static bool cross_family_installed() {
    return QFontDatabase::families().contains(QString::fromLatin1(kCrossFamily), Qt::CaseInsensitive);
  }

 private:
  // Without the symbol family the letter "r" would show as itself, so the button shows
  // the bundle's white cross instead; name, size, colours and signal stay as they are.
  void draw_close_cross() {
    if (cross_family_installed()) return;
    buttonClose->setIcon(QIcon(QString::fromLatin1(kCrossIcon)));
    buttonClose->setText(QString());
  }
};

}  // namespace pixorant
