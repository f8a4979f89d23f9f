#include "ui/widgets/main_body_select_popup.h"

#include <utility>

namespace pixorant {

namespace {

MainBodySelectPopupFactory& factory_slot() {
  static auto* slot = new MainBodySelectPopupFactory;
  return *slot;
}

}  // namespace

// Read and written on the GUI thread only, like the choosers that use it.
void set_main_body_select_popup_factory(MainBodySelectPopupFactory factory) { factory_slot() = std::move(factory); }

MainBodySelectPopupFactory main_body_select_popup_factory() { return factory_slot(); }

}  // namespace pixorant
