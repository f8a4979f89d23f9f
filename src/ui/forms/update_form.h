#pragma once
// The already-latest form `Ui_Update` (Update.ui): a 428 x 315 dark window with a close
// button, the logo, a message, the version line `version` and the button `pushButton_2`;
// both buttons close the window.

#include "ui_Update.h"
