// The small dialogs' forms are header-only; this unit makes them part of the library
// and checks that each compiles.
#include "ui/forms/about_form.h"
#include "ui/forms/camera_window_form.h"
#include "ui/forms/exception_table_form.h"
#include "ui/forms/face_detect_form.h"
#include "ui/forms/notify_form.h"
#include "ui/forms/progress_form.h"
#include "ui/forms/update_download_form.h"
#include "ui/forms/update_form.h"
