#pragma once
// The progress form `Ui_Progress` (Progress.ui): a 400 x 116 window without a layout,
// holding the one bar `progressBar` at 70, 40, 271 x 23.

#include "ui_Progress.h"
