#pragma once
// The program's dark theme: one style sheet keyed by the object names of the main
// window form and by widget classes. The window sets it on its central widget, and the
// failed-pictures dialog on itself; everything created below them later takes it too.

namespace pixorant {

extern const char* const DARK_CSS;

}  // namespace pixorant
