// The settings and subject forms are header-only; this unit makes them part of the
// library and checks that each compiles.
#include "ui/forms/main_body_dialog_form.h"
#include "ui/forms/main_body_gallery_form.h"
#include "ui/forms/setting_form.h"
