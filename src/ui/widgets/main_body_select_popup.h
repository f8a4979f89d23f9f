#pragma once
// The subject category pop-up as the subject choosers see it. The real pop-up (a
// dialog of a later layer) derives from MainBodySelectPopup and is made through the
// factory registered here, so the choosers never name it and tests hand in a fake.
//
// A pop-up, on each click on a category, first stores the label under
// main_body_select_value in the settings store, then emits main_body_label(label).
// It closes itself (mouse leaving it, a press outside it); its opener shows it
// without a nested event loop and has it deleted once it is closed.

#include <QDialog>
#include <QString>

#include <functional>

namespace pixorant {

class MainBodySelectPopup : public QDialog {
  Q_OBJECT

 public:
  using QDialog::QDialog;

 signals:
  // The label of the category just clicked, after the store holds it.
  void main_body_label(const QString& label);
};

// Makes a new pop-up without parent (the opener owns it), or null when none can be made.
using MainBodySelectPopupFactory = std::function<MainBodySelectPopup*()>;

// The factory that choosers made without one of their own use; empty until the
// program registers the real pop-up.
void set_main_body_select_popup_factory(MainBodySelectPopupFactory factory);
MainBodySelectPopupFactory main_body_select_popup_factory();

}  // namespace pixorant
