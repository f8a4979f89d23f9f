#pragma once
// The face tool form `Ui_FaceDetect` (FaceDetect.ui): a 528 x 243 grid of two folder rows,
// the exclusive pair `copy_radio` / `move_radio`, `start_button`, a text-less
// `progressBar` and the status line `label`.

#include "ui_FaceDetect.h"
