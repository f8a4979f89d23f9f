/*
 * Turns a click on a category radio into a stored setting and a signal. The constructor groups the
 * form's radios and checks the one whose text equals the stored label; after that each click goes
 * to radioButtonChecked, which looks up the code, stores the label and emits it. An
 * application-wide event filter catches presses outside the popup; showing installs it and hiding
 * removes it, with filtering_ recording its state.
 */
#include "ui/dialogs/window_main_body_select.h"

#include <QApplication>
#include <QMouseEvent>
#include <QRadioButton>
#include <QWindow>

#include <exception>
#include <iostream>

#include "core/logger.h"
#include "core/settings.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"

namespace pixorant {

WindowMainBodySelect::WindowMainBodySelect(const QString& setting_path, QWidget* parent)
    : MainBodySelectPopup(parent), setting_subject(SettingSubjectFactory::create_setting_subject()) {
  setupUi(this);
  setFixedSize(size());
  setWindowFlags(Qt::Popup);
  // On Windows Qt replays the press that closed a popup to the widget under it.
  setAttribute(Qt::WA_NoMouseReplay);
  SettingsManager::instance(setting_path);
  set_filter(true);
  text = setting_subject.get_value(QStringLiteral("main_body_select_value")).toString();
  init_product_category();
  setRadioButtonByText();
}

WindowMainBodySelect::~WindowMainBodySelect() { set_filter(false); }

void WindowMainBodySelect::set_filter(bool on) {
  // The constructor and showEvent both switch the filter on, hideEvent and the destructor both
  // switch it off; the flag turns the repeated call into a no-op. qApp is null once the
  // application object is gone.
  if (on == filtering_ || !qApp) return;
  if (on) qApp->installEventFilter(this);
  else qApp->removeEventFilter(this);
  filtering_ = on;
}

void WindowMainBodySelect::init_product_category() {
  radioGroup = new QButtonGroup(this);
  radioGroup->setExclusive(true);
  for (QRadioButton* button : groupBox->findChildren<QRadioButton*>()) radioGroup->addButton(button);
  // buttonClicked comes from user clicks, not from setChecked, so restoring the stored choice
  // neither stores nor announces it again.
  connect(radioGroup, &QButtonGroup::buttonClicked, this, [this](QAbstractButton*) { radioButtonChecked(); });
}

// Needs radioGroup, so init_product_category must run first. A text that matches no radio leaves
// the checked state unchanged.
void WindowMainBodySelect::setRadioButtonByText() {
  std::cout << "setRadioButtonByText text " << text.toStdString() << std::endl;
  for (QAbstractButton* button : radioGroup->buttons()) {
    if (button->text() == text) {
      button->setChecked(true);
      return;
    }
  }
}

void WindowMainBodySelect::radioButtonChecked() {
  try {
    QAbstractButton* button = radioGroup->checkedButton();
    if (!button) return;
    const QString label = button->text();
    checked_button_label = label;
    const auto code = Settings::main_body_code(label.toStdString());
    // The lookup and the value it yields can each be empty; either way cid becomes empty, while
    // the label is still stored and emitted.
    cid = code && *code ? std::optional<QString>(QString::fromStdString(**code)) : std::nullopt;
    std::cout << "cid, Radio Button " << (cid ? cid->toStdString() : "None") << " " << label.toStdString()
              << std::endl;
    // Every click is announced, the same label again too; the store keeps one value.
    setting_subject.set_value(QStringLiteral("main_body_select_value"), label);
    emit main_body_label(label);
  } catch (const std::exception& e) {
    app_log().error(std::string("subject choice failed: ") + e.what());
  }
}

bool WindowMainBodySelect::eventFilter(QObject* obj, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && isVisible()) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Both sides are in screen coordinates, because the geometry of a top-level window is global.
    if (!geometry().contains(mouse->globalPosition().toPoint())) {
      close();
      return true;
    }
  }
  return QDialog::eventFilter(obj, event);
}

void WindowMainBodySelect::leaveEvent(QEvent*) { close(); }

void WindowMainBodySelect::showEvent(QShowEvent* event) {
  // The opener's window is the popup's transient parent (placement on Wayland).
  if (parentWidget() && windowHandle() && parentWidget()->window()->windowHandle())
    windowHandle()->setTransientParent(parentWidget()->window()->windowHandle());
  set_filter(true);
  QDialog::showEvent(event);
}

void WindowMainBodySelect::hideEvent(QHideEvent* event) {
  set_filter(false);
  QDialog::hideEvent(event);
}

}  // namespace pixorant
