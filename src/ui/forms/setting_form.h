#pragma once
// The settings form `Ui_Setting` (Setting.ui): a list of five section names beside a
// scrolling column of the five sections (widget_main, widget_auto,
// widget_folder_manager, widget_file_format, widget_plan), in list order, each a direct
// child of scrollAreaWidgetContents. Its style sheet names ":/icons/images/icons/
// Accept_white.svg", so register the resource bundle before setupUi.

#include "ui_Setting.h"
