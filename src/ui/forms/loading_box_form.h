#pragma once
// The loading box form `Ui_QMessageBox` (QMessageBox.ui): a 206 x 87 black box with
// one bold white centred line, built on a controller's dialog.

#include "ui_QMessageBox.h"
