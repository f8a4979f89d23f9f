#include "pixorant_resources.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE names a function of the global namespace.
static void register_bundle() { Q_INIT_RESOURCE(resources); }

namespace pixorant {

void init_resources() {
  static std::once_flag once;
  std::call_once(once, register_bundle);
}

}  // namespace pixorant
