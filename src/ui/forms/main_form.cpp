// The generated form is header-only; this unit makes it part of its library and checks
// that it compiles with the switch widget it places.
#include "ui/forms/main_form.h"
