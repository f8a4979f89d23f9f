#pragma once
// The gallery recognition form `Ui_main_body_gallery` (main_body_gallery.ui): the dialog
// that opens when a gallery folder is added, with the preview column, the recognition
// mode pair, the 18 subject category radios, the folder line and the start button.
// Its controller finds the widgets by object name and reads a category radio's text as
// a key of Settings::MAIN_BODY_DICT. Register the resource bundle before setupUi.

#include "ui_main_body_gallery.h"
