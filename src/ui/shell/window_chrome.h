#pragma once
// The window's chrome: operations on the main window and its built form, called on
// the class with the window first (never instantiated).

namespace pixorant {

class MainWindow;

class UIFunctions {
 public:
  UIFunctions() = delete;

  // The frameless chrome: title-bar drag and double click, the window buttons, the
  // size grips.
  static void uiDefinitions(MainWindow& window);
  // Opens the right side box when it is closed and closes it when it is open,
  // marking the settings button while it is open.
  static void toggleRightBox(MainWindow& window, bool enable);
  // With `useCustomTheme`, sets DARK_CSS whole on the form's central widget
  // `styleSheet`; without, changes nothing.
  static void theme(MainWindow& window, bool useCustomTheme);
};

}  // namespace pixorant
