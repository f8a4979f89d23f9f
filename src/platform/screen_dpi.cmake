# The font resolution from the primary X output (Xlib and XRandR).
pkg_check_modules(PIXORANT_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
target_sources(pixorant_platform PRIVATE screen_dpi.cpp screen_dpi.h)
target_link_libraries(pixorant_platform PRIVATE PkgConfig::PIXORANT_X11)
