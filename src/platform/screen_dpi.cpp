#include "platform/screen_dpi.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace pixorant::platform {

int font_dpi_for(int width, int height) {
  const int max_dimension = std::max(width, height);
  const int min_dimension = std::min(width, height);
  struct Tier {
    int max_side, min_side, dpi;
  };
  static constexpr Tier kTiers[] = {{1920, 1080, 96}, {2560, 1440, 120}, {3840, 2160, 150}};
  for (const Tier& t : kTiers)
    if (max_dimension <= t.max_side && min_dimension <= t.min_side) return t.dpi;
  return 200;
}

namespace {

// The primary output's current mode; nullopt when the server has no RandR, names no
// primary output or that output drives no CRTC.
std::optional<ScreenSize> randr_primary(Display* display) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  const RROutput primary = XRRGetOutputPrimary(display, root);
  if (primary == None) return std::nullopt;
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
  if (!resources) return std::nullopt;
  std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> output(
      XRRGetOutputInfo(display, resources.get(), primary), &XRRFreeOutputInfo);
  if (!output || output->crtc == None) return std::nullopt;
  std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
      XRRGetCrtcInfo(display, resources.get(), output->crtc), &XRRFreeCrtcInfo);
  // The CRTC's size already follows the output's rotation.
  if (!crtc || crtc->width == 0 || crtc->height == 0) return std::nullopt;
  return ScreenSize{static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
}

// One connection for the process, left open: an X server without other clients
// (Xvfb) resets when its last client leaves and may refuse the application's own
// connection that follows a moment later. A change of DISPLAY opens the new one.
Display* shared_display() {
  static std::mutex mutex;
  static std::string name;
  static Display* display = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  const char* current = std::getenv("DISPLAY");
  const std::string wanted = current ? current : "";
  if (!display || wanted != name) {
    if (display) XCloseDisplay(display);
    display = XOpenDisplay(nullptr);
    name = wanted;
  }
  return display;
}

}  // namespace

std::optional<ScreenSize> primary_screen_size() {
  Display* display = shared_display();
  if (!display) return std::nullopt;
  if (auto size = randr_primary(display)) return size;
  const int screen = DefaultScreen(display);
  return ScreenSize{DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

void set_custom_dpi() {
  const std::optional<ScreenSize> size = primary_screen_size();
  if (!size) return;
  std::cout << "Actual Screen resolution: " << size->width << "x" << size->height << std::endl;
  const std::string dpi = std::to_string(font_dpi_for(size->width, size->height));
  ::setenv("QT_FONT_DPI", dpi.c_str(), 1);
  std::cout << "Set QT_FONT_DPI to " << dpi << std::endl;
}

}  // namespace pixorant::platform
