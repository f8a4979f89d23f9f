#include "ui/behaviours/window_context.h"

#include <algorithm>
#include <cmath>

#include "core/logger.h"
#include "ui/behaviours/search_images.h"

namespace pixorant {

WindowContext::WindowContext(WindowServices services)
    : QMainWindow(nullptr),
      functions(std::move(services.functions)),
      messages_(services.messages ? std::move(services.messages) : std::make_shared<DialogMessageSink>()),
      delay_factor_(std::max(0.0, services.delay_factor)) {}

WindowContext::~WindowContext() {
  // The search state reads the window as it goes; not as a child, after the state.
  delete search_state.load();
}

int WindowContext::delay(int ms) const { return static_cast<int>(std::lround(ms * delay_factor_)); }

void WindowContext::post_status(const QString& text) {
  // A signal of an object of the GUI thread, emitted elsewhere, is delivered queued.
  emit status_posted(text);
}

void WindowContext::log_failure(std::string_view name, std::string_view message) noexcept {
  try {
    std::string line(name);
    line += ": ";
    line += message;
    (logger ? *logger : app_log()).error(line);
  } catch (...) {
  }
}

}  // namespace pixorant
