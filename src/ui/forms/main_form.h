#pragma once
// The main window form `Ui_MainWindow` (main.ui): the whole widget tree of the main
// window with its object names and texts. It connects nothing and applies no theme;
// the window sets DARK_CSS (ui/forms/dark_theme.h) on `styleSheet` once it is shown.

#include "ui_main.h"
