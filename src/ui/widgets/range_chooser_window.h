#pragma once
// What the start page's range chooser needs of the main window. The window lives in
// a later layer (the shell), so the chooser reaches it through this interface, which
// the main window implements.

class QToolButton;
class QWidget;

namespace pixorant {

class RangeChooserWindow {
 public:
  virtual ~RangeChooserWindow() = default;
  // The start page's range button, `category_range` of the main form.
  virtual QToolButton* category_range_button() const = 0;
  // The Qt parent of the range menu and of its entries: the main window itself.
  virtual QWidget* range_menu_parent() const = 0;
};

}  // namespace pixorant
