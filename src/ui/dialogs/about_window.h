#pragma once
// The About dialog: the logo and "版本号 V<version>", frameless and fixed at the form's
// 428 x 315, closed by its close button.

#include <QString>

#include "ui/dialogs/frameless_dialog.h"
#include "ui/forms/about_form.h"

namespace pixorant {

class AboutWindow : public FramelessDialog, public Ui_About {
 public:
  // `_version` without a leading "V"; it is shown as given.
  explicit AboutWindow(const QString& _version, QWidget* parent = nullptr);
};

}  // namespace pixorant
