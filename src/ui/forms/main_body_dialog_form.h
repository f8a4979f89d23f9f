#pragma once
// The subject category popup form `Ui_main_body_Dialog` (main_body_Dialog.ui): one group
// box of the same 18 category radios as the gallery recognition form, with the same
// texts and tooltips, created in another order and placed in columns 0 and 2.

#include "ui_main_body_Dialog.h"
