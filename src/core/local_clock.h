#pragma once
// The local date and time that the date filters read. It is one settable function
// because the date buttons are made deep inside the picture grids' toolbars, far from
// any object a test could hand a clock to; tests fix it, everything else reads the
// system clock.

#include <QDateTime>

#include <functional>

namespace pixorant {

// The current local date and time (the fixed one while a test has set it).
QDateTime local_now();

// Replaces the clock; an empty function brings the system clock back.
void set_local_clock_for_testing(std::function<QDateTime()> clock);

}  // namespace pixorant
