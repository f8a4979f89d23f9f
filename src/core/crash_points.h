#pragma once
// Named points on the engine's write paths (between a row and its thumbnail, between
// the two index files, ...) where a test program may end its process abruptly, to
// show that whatever a crash leaves there is mended by the next run. The program
// itself installs no handler, and then a point does nothing.

#include <string_view>

namespace pixorant {

using CrashPointHandler = void (*)(std::string_view point);

// Installs the handler that every point calls (nullptr: none).
void set_crash_point_handler(CrashPointHandler handler);

// Passes the point's name to the handler, if one is installed.
void crash_point(std::string_view point);

}  // namespace pixorant
