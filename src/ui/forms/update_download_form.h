#pragma once
// The new-version form `Ui_Update_download` (Update_download.ui): a 409 x 445 window with
// a dark header (close button, logo, heading, `version`) above a white body with the
// release notes `textEdit` and the bottom bar `bottom_frame`, whose `horizontalLayout_5`
// holds a spacer, `update` and a spacer until the dialog refills it.

#include "ui_Update_download.h"
