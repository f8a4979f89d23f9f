#pragma once
// The camera window form `Ui_CameraWindow` (CameraWindow.ui): a 400 x 342 framed picture
// area `label` above the buttons `open_camera_button` and `searc_button`.

#include "ui_CameraWindow.h"
