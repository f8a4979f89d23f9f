#pragma once
// Qt's font resolution from the size of the primary screen, fixed before the
// application object exists (Qt reads QT_FONT_DPI once, when it starts).

#include <optional>
#include <string>

namespace pixorant::platform {

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The QT_FONT_DPI value for a primary screen of `width` x `height` physical pixels.
// The larger side is tested against 1920 / 2560 / 3840 and the smaller against
// 1080 / 1440 / 2160 (inclusive), first tier whose two sides fit: 96, 120, 150, else
// 200. A portrait screen counts like the same screen in landscape.
int font_dpi_for(int width, int height);

// The primary output's size as the X server named by DISPLAY reports it: the
// current mode of XRandR's primary output, else the size of the default X screen.
// nullopt when no X display can be opened.
std::optional<ScreenSize> primary_screen_size();

// Prints "Actual Screen resolution: WxH" and "Set QT_FONT_DPI to N" and sets
// QT_FONT_DPI in the process environment. Without an X display it prints and sets
// nothing (Qt then keeps its own default). Call before the application object.
void set_custom_dpi();

}  // namespace pixorant::platform
