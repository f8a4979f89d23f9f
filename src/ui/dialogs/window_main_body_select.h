#pragma once
// The subject category popup under a subject button: 18 category radios with the
// stored choice checked; every click stores the label (main_body_select_value) and
// announces it (main_body_label of the pop-up base). A press outside closes it and is
// swallowed, as does leaving it.

#include <QButtonGroup>
#include <QString>

#include <optional>

#include "ui/forms/main_body_dialog_form.h"
#include "ui/widgets/main_body_select_popup.h"

namespace pixorant {

class SettingSubject;

class WindowMainBodySelect : public MainBodySelectPopup, public Ui_main_body_Dialog {
  Q_OBJECT
 public:
  // `parent` is the opener: its window becomes the popup's transient parent.
  explicit WindowMainBodySelect(const QString& setting_path = QStringLiteral("Setting.ini"),
                                QWidget* parent = nullptr);
  ~WindowMainBodySelect() override;

  void init_product_category();
  void setRadioButtonByText();
  void radioButtonChecked();
  bool eventFilter(QObject* obj, QEvent* event) override;

  QButtonGroup* radioGroup = nullptr;
  std::optional<QString> checked_button_label;
  std::optional<QString> cid;
  QString text;

 protected:
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void set_filter(bool on);

  SettingSubject& setting_subject;
  bool filtering_ = false;
};

}  // namespace pixorant
