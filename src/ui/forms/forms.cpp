// The generated forms are header-only; this unit makes them part of the library and
// checks that each compiles.
#include "ui/forms/loading_box_form.h"
