// What the start page's range chooser reaches of the main window.
#include <QToolButton>

#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"

namespace pixorant {

QToolButton* MainWindow::category_range_button() const { return ui ? ui->category_range : nullptr; }

QWidget* MainWindow::range_menu_parent() const { return const_cast<MainWindow*>(this); }

}  // namespace pixorant
