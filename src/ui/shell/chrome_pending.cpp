// Operations of the window that the chrome, the button dispatch and the paste
// handling provide. Until they land the window runs without them: each does nothing.
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"

namespace pixorant {

void UIFunctions::uiDefinitions(MainWindow&) {}
void UIFunctions::toggleRightBox(MainWindow&, bool) {}

void MainWindow::buttonClick() {}
void MainWindow::title_picture_show() {}
void MainWindow::paste_image() {}
void MainWindow::make_clickable(QFrame*, const QString&) {}

}  // namespace pixorant
