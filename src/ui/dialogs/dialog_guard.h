#pragma once
// Runs one event's handling so that a failure is logged as "<name>: <message>" and
// never reaches the event loop.

#include <exception>
#include <string>
#include <utility>

#include "core/logger.h"

namespace pixorant {

template <class F>
void dialog_guarded(const char* name, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    app_log().error(std::string(name) + ": " + e.what());
  } catch (...) {
    app_log().error(std::string(name) + ": unknown error");
  }
}

}  // namespace pixorant
