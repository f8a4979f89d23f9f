#pragma once
// The crash switch of the test hosts: PIXORANT_CRASH_AT="<point>" or "<point>:<n>"
// ends the process with SIGKILL at the n-th pass (default the first) through that
// crash point, as an ordinary kill -9 would. PIXORANT_PAUSE_AT="<point>:<ms>" holds
// the process there for that long at the first pass instead, so that another process
// can start meanwhile.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crash_points.h"

namespace jobs_test {

inline std::string& crash_switch_point() {
  static std::string point;
  return point;
}
inline std::atomic<long>& crash_switch_left() {
  static std::atomic<long> left{0};
  return left;
}

inline std::string& pause_switch_point() {
  static std::string point;
  return point;
}
inline std::atomic<long>& pause_switch_ms() {
  static std::atomic<long> ms{0};
  return ms;
}

inline void crash_switch_handler(std::string_view point) {
  if (!pause_switch_point().empty() && point == pause_switch_point()) {
    if (const long ms = pause_switch_ms().exchange(0); ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
  }
  if (crash_switch_point().empty() || point != crash_switch_point()) return;
  if (crash_switch_left().fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

inline void install_crash_switch_from_environment() {
  if (const char* p = std::getenv("PIXORANT_PAUSE_AT"); p && *p) {
    std::string text(p);
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
      pause_switch_ms().store(std::strtol(text.c_str() + colon + 1, nullptr, 10));
      text.resize(colon);
      pause_switch_point() = text;
      pixorant::set_crash_point_handler(&crash_switch_handler);
    }
  }
  const char* v = std::getenv("PIXORANT_CRASH_AT");
  if (!v || !*v) return;
  std::string text(v);
  long n = 1;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    n = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    text.resize(colon);
  }
  crash_switch_point() = text;
  crash_switch_left().store(n < 1 ? 1 : n);
  pixorant::set_crash_point_handler(&crash_switch_handler);
}

}  // namespace jobs_test
