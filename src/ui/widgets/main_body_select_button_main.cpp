/*
 * Ties a subject button and its switch to two stored settings and asks for a new search when the
 * user changes either. The switch's state_flag and the pop-up's label both lead to a store write
 * followed by start_search. Changes announced by the store arrive in update_param, which refreshes
 * the controls and sends no start_search itself. The button, switch and pop-up are held by
 * QPointer, and the code tests them before use.
 */
#include "ui/widgets/main_body_select_button_main.h"

#include <QToolButton>

#include "core/logger.h"
#include "settings/setting_manager.h"
#include "ui/widgets/search_choice.h"
#include "ui/widgets/switch_button.h"

namespace pixorant {

namespace {

// The category as the subject buttons show it.
QString shown_category(QString label) {
  // Only the shown text is shortened; the store keeps the long label.
  if (label == QStringLiteral("所有主体(行业)")) label = QStringLiteral("所有主体");
  return label;
}

}  // namespace

MainBodySelectButtonMain::MainBodySelectButtonMain(QWidget* widget, QToolButton* main_body_button_main,
                                                   SwitchButton* switch_widget,
                                                   MainBodySelectPopupFactory popup_factory)
    : QObject(nullptr),
      widget_(widget),
      main_body_button_main_(main_body_button_main),
      switch_widget_(switch_widget),
      setting_subject_(SettingSubjectFactory::create_setting_subject()),
      popup_factory_(std::move(popup_factory)) {
  setting_subject_.register_observer(kMainBodyKey, this);
  setting_subject_.register_observer(kSwitchStateKey, this);
  _init_switch_button();
}

MainBodySelectButtonMain::~MainBodySelectButtonMain() {
  if (popup_) {
    // Disconnecting first keeps a late label from reaching a chooser that is being destroyed. The
    // pop-up has no parent, so deleteLater also covers a close that the pop-up refuses.
    popup_->disconnect(this);
    popup_->close();
    popup_->deleteLater();
  }
}

// Read back from Setting.ini after a restart the state is text ("false").
bool MainBodySelectButtonMain::stored_switch_state() const {
  return setting_switch(setting_subject_.get_value(kSwitchStateKey));
}

void MainBodySelectButtonMain::_init_switch_button() {
  const bool state = stored_switch_state();
  if (switch_widget_) {
    // The state is set before the connection is made, so building the chooser cannot start a
    // search.
    switch_widget_->set_state(state);
    connect(switch_widget_, &SwitchButton::state_flag, this,
            [this](bool state) { guarded("main_body_switch", [&] { main_body_switch(state); }); });
  }
  _switch_to_set_button_text(state);
}

void MainBodySelectButtonMain::update_switch_button() {
  const bool state = stored_switch_state();
  if (switch_widget_) switch_widget_->set_state(state);
  _switch_to_set_button_text(state);
}

void MainBodySelectButtonMain::_switch_to_set_button_text(bool switch_state_no) {
  if (!main_body_button_main_) return;
  if (switch_state_no) {
    main_body_button_main_->setEnabled(true);
    const QString category = setting_subject_.get_value(kMainBodyKey).toString();
    main_body_button_main_->setText(category.isEmpty() ? QStringLiteral("请选择主体识别类别")
                                                       : QStringLiteral("主体：") + shown_category(category));
  } else {
    main_body_button_main_->setText(QStringLiteral("已关闭主体识别"));
    main_body_button_main_->setEnabled(false);
  }
}

void MainBodySelectButtonMain::main_body_switch(bool switch_state_no) {
  _switch_to_set_button_text(switch_state_no);
  // The store is written before the signal, so a search run directly from start_search reads the
  // new state.
  setting_subject_.set_value(kSwitchStateKey, switch_state_no);
  emit start_search(1);
}

void MainBodySelectButtonMain::show_main_body_select_window() {
  // Looked up at each opening, so a factory registered after this chooser was built is still
  // found.
  MainBodySelectPopupFactory factory = popup_factory_ ? popup_factory_ : main_body_select_popup_factory();
  if (!factory) {
    app_log().error("MainBodySelectButtonMain: no subject pop-up is available");
    return;
  }
  if (popup_) popup_->close();
  MainBodySelectPopup* popup = factory();
  if (!popup) return;
  popup->setAttribute(Qt::WA_DeleteOnClose);
  // This QPointer turns null once the closed pop-up has deleted itself, so the next opening does
  // not touch a dead window.
  popup_ = popup;
  connect(popup, &MainBodySelectPopup::main_body_label, this, [this](const QString& label) {
    guarded("send_main_body_dict", [&] { send_main_body_dict(label); });
  });
  // The pop-up has no parent and needs screen coordinates. QRect's bottom is top + height - 1:
  // under a button 30 high the pop-up starts at its pixel row 29.
  if (main_body_button_main_)
    popup->move(main_body_button_main_->mapToGlobal(main_body_button_main_->rect().bottomLeft()));
  popup->show();
}

void MainBodySelectButtonMain::send_main_body_dict(const QString& main_body_select_value) {
  debug_line(QStringLiteral("send_main_body_dict"), main_body_select_value);
  setting_subject_.set_value(kMainBodyKey, main_body_select_value);
  emit start_search(1);
}

void MainBodySelectButtonMain::update_param(const QVariant& value) {
  debug_line(QStringLiteral("MainBodySelectButtonMain set_button_text"), value);
  // The call back carries a value without its key, so the kind of the value decides. For the
  // switch the state is read from the store again instead of being taken from `value`.
  if (choice_kind(value) == ChoiceKind::switch_state) {
    update_switch_button();
    return;
  }
  if (main_body_button_main_)
    main_body_button_main_->setText(QStringLiteral("主体：") + shown_category(value.toString()) +
                                    QStringLiteral("  "));
}

}  // namespace pixorant
