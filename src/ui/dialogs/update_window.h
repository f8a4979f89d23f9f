#pragma once
// The already-latest dialog: the logo, "当前客户端已是最新版本" and
// "Windows客户端 <version>版本"; both of its buttons close it. Frameless, 428 x 315.

#include <QString>

#include "ui/dialogs/frameless_dialog.h"
#include "ui/forms/update_form.h"

namespace pixorant {

class UpdateWindow : public FramelessDialog, public Ui_Update {
 public:
  explicit UpdateWindow(const QString& version, QWidget* parent = nullptr);
};

}  // namespace pixorant
