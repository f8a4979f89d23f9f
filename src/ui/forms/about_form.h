#pragma once
// The About form `Ui_About` (About.ui): a 428 x 315 dark window with a header strip
// (title `label_3`, close button `pushButton`), the logo `label`, the version line
// `version` and the footer `label_4`. Its pictures come from the resource bundle,
// which must be registered before setupUi.

#include "ui_About.h"
