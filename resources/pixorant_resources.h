#pragma once
// The compiled resource bundle: every picture and icon under ":/icons/images/icons/"
// and ":/images/images/images/".

namespace pixorant {

// Registers the bundle with Qt; the first call in a process does it, later calls do
// nothing. Run it first thing in every process, before any form or picture is made.
void init_resources();

}  // namespace pixorant
