#pragma once
// The failed-pictures form `Ui_ExceptionTable` (ExceptionTable.ui): a 943 x 635 window
// with a top row (`re_identify`, the search box `lineEdit`, `search`, `back`), the empty
// host `tableWidget` and the empty, layout-free page bar host `page_turn_frame`.

#include "ui_ExceptionTable.h"
