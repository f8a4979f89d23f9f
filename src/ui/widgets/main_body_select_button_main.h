#pragma once
// One subject chooser: a page's subject tool button and its on/off switch, tied to
// the store's subject category (main_body_select_value) and subject recognition switch
// (switch_state_no). The search behaviours make two, the start page's and then the
// results page's; they stay in step only through the store, each observing both keys.
//
// Button text and state: recognition off "已关闭主体识别" (disabled); on with no
// category "请选择主体识别类别"; on with category C "主体：C" ("所有主体(行业)" shown as
// "所有主体"); after a category change announced by the store "主体：C" and two blanks.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "settings/setting_subject.h"
#include "ui/widgets/main_body_select_popup.h"
#include "ui/widgets/switch_button.h"

class QToolButton;
class QWidget;

namespace pixorant {



class MainBodySelectButtonMain : public QObject, public SettingObserver {
  Q_OBJECT

 public:
  // `widget` (the main window) is kept only; the button and the switch must outlive
  // the chooser. An empty `popup_factory` takes the registered one when a pop-up opens.
  MainBodySelectButtonMain(QWidget* widget, QToolButton* main_body_button_main, SwitchButton* switch_widget,
                           MainBodySelectPopupFactory popup_factory = {});
  // An open pop-up is closed and goes later; the observer base leaves the store
  // under both keys.
  ~MainBodySelectButtonMain() override;

  // The stored switch state on the switch and the button (no echo from the switch).
  void update_switch_button();
  // The switch reported `switch_state_no`: button, store, then start_search(1).
  void main_body_switch(bool switch_state_no);
  // Opens the subject pop-up under the button and returns at once; it is deleted
  // when it closes. An earlier pop-up still open is closed first.
  void show_main_body_select_window();
  // The pop-up's main_body_label: the store (unchanged by then), then start_search(1).
  void send_main_body_dict(const QString& main_body_select_value);
  // The store's call back: a truth value is the switch, anything else the category.
  void update_param(const QVariant& value) override;

  MainBodySelectPopup* popup() const { return popup_; }

 signals:
  // Asks for the current search to be run again; always 1.
  void start_search(int value);

 private:
  void _init_switch_button();
  void _switch_to_set_button_text(bool switch_state_no);
  bool stored_switch_state() const;

  QWidget* widget_;
  QPointer<QToolButton> main_body_button_main_;
  QPointer<SwitchButton> switch_widget_;
  SettingSubject& setting_subject_;
  MainBodySelectPopupFactory popup_factory_;
  QPointer<MainBodySelectPopup> popup_;
};

}  // namespace pixorant
