// The side boxes' animations, the settings button's open mark and the menu styles.
#include <QEasingCurve>
#include <QFrame>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>

#include "core/settings.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"

namespace pixorant {

namespace {

constexpr int kBoxWidth = 240;
constexpr int kMenuClosedWidth = 60;

QString setting_text(const std::string& value) { return QString::fromStdString(value); }

// Animates the minimum width, which forces the layout to give the widget at least that much room.
// The animation has no parent, so the caller must keep it alive for as long as it should run.
std::unique_ptr<QPropertyAnimation> width_animation(QWidget* target, int from, int to) {
  auto animation = std::make_unique<QPropertyAnimation>(target, QByteArrayLiteral("minimumWidth"));
  animation->setDuration(Settings::TIME_ANIMATION);
  animation->setStartValue(from);
  animation->setEndValue(to);
  animation->setEasingCurve(QEasingCurve::InOutQuart);
  return animation;
}

}  // namespace

void UIFunctions::toggleMenu(MainWindow& window, bool enable) {
  if (!enable) return;
  auto* menu = window.findChild<QWidget*>(QStringLiteral("leftMenuBg"));
  if (!menu) return;  // the main form has no left menu
  const int width = menu->width();
  // Only a width of exactly 60 counts as closed: a menu caught at 130 halfway through opening
  // turns back to 60.
  const int target = width == kMenuClosedWidth ? Settings::MENU_WIDTH : kMenuClosedWidth;
  // The assignment destroys the previous animation and so stops it; two never drive the same
  // width.
  window.animation = width_animation(menu, width, target);
  window.animation->start();
}

void UIFunctions::toggleLeftBox(MainWindow& window, bool enable) {
  if (!enable) return;
  start_box_animation(window, window.ui->extraLeftBox->width(), window.ui->extraRightBox->width(),
                      QStringLiteral("left"));
}

void UIFunctions::toggleRightBox(MainWindow& window, bool enable) {
  if (!enable) return;
  const int right_width = window.ui->extraRightBox->width();
  const int left_width = window.ui->extraLeftBox->width();
  QPushButton* button = window.ui->settingsTopBtn;
  const QString style = button->styleSheet();
  const QString mark = setting_text(Settings::BTN_RIGHT_BOX_COLOR);
  // A width of 0 means the box is about to open. remove() deletes every copy of the mark, so if
  // two quick clicks append it twice, one removal still takes both away.
  button->setStyleSheet(right_width == 0 ? style + mark : QString(style).remove(mark));
  start_box_animation(window, left_width, right_width, QStringLiteral("right"));
}

// A box opens only if it is the one named and its width is 0; otherwise its target is 0. For
// "left" with widths 0 and 240, the left box goes from 0 to 240 while the right one goes from 240
// to 0.
void UIFunctions::start_box_animation(MainWindow& window, int left_box_width, int right_box_width,
                                      const QString& direction) {
  const int left_target = left_box_width == 0 && direction == QStringLiteral("left") ? kBoxWidth : 0;
  const int right_target = right_box_width == 0 && direction == QStringLiteral("right") ? kBoxWidth : 0;
  // The previous group stops and goes with its animations; the new ones start from
  // the widths the boxes have now.
  window.group.reset();
  auto left = width_animation(window.ui->extraLeftBox, left_box_width, left_target);
  auto right = width_animation(window.ui->extraRightBox, right_box_width, right_target);
  // Plain pointers, taken before release() passes ownership to the group. They are valid until the
  // next group.reset().
  window.left_box = left.get();
  window.right_box = right.get();
  window.group = std::make_unique<QParallelAnimationGroup>();
  window.group->addAnimation(left.release());
  window.group->addAnimation(right.release());
  window.group->start();
}

QString UIFunctions::selectMenu(const QString& getStyle) {
  return getStyle + setting_text(Settings::MENU_SELECTED_STYLESHEET);
}

// Undoes selectMenu by matching its text, so a style that was selected twice loses both copies in
// one call. It works only while the setting still holds the text that was appended.
QString UIFunctions::deselectMenu(const QString& getStyle) {
  return QString(getStyle).remove(setting_text(Settings::MENU_SELECTED_STYLESHEET));
}

// Only adds the selected style to the named button; the others keep whatever they have.
void UIFunctions::selectStandardMenu(MainWindow& window, const QString& widget) {
  auto* menu = window.findChild<QWidget*>(QStringLiteral("topMenu"));
  if (!menu) return;  // the main form has no top menu
  for (QPushButton* button : menu->findChildren<QPushButton*>())
    if (button->objectName() == widget) button->setStyleSheet(selectMenu(button->styleSheet()));
}

// findChildren also looks inside nested widgets, so buttons deeper in leftBox lose the selected
// style too. The named button is left as it is.
void UIFunctions::resetStyle(MainWindow& window, const QString& widget) {
  for (QPushButton* button : window.ui->leftBox->findChildren<QPushButton*>())
    if (button->objectName() != widget) button->setStyleSheet(deselectMenu(button->styleSheet()));
}

}  // namespace pixorant
