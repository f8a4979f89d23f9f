/*
 * Swaps one form widget's entire style sheet for the dark one, or leaves it untouched.
 */
#include "ui/shell/window_chrome.h"

#include "ui/forms/dark_theme.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"

namespace pixorant {

void UIFunctions::theme(MainWindow& window, bool useCustomTheme) {
  if (useCustomTheme) window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
}

}  // namespace pixorant
