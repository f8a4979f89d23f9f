#pragma once
// The window's chrome: operations on the main window and its built form, called on
// the class with the window first (never instantiated).

#include <QString>

namespace pixorant {

class MainWindow;

class UIFunctions {
 public:
  UIFunctions() = delete;

  // True while the window is maximised; set on each change of the window's state
  // (minimising keeps it).
  static inline bool GLOBAL_STATE = false;
  // Read by nothing; kept with the chrome's other flag.
  static inline bool GLOBAL_TITLE_BAR = true;

  // Maximises a window that is not maximised and restores a maximised one (to its
  // size before maximising). The chrome follows in window_state_changed.
  static void maximize_restore(MainWindow& window);
  static bool returStatus(MainWindow& window);
  static void setStatus(MainWindow& window, bool status);
  // Margins, maximise button, size grip, edge grips and GLOBAL_STATE for the
  // window's current state: 10-pixel margins and everything shown in normal state,
  // none and everything hidden when maximised. A minimised window keeps them.
  static void window_state_changed(MainWindow& window);

  // The left menu's width between 60 and MENU_WIDTH; nothing on a form without
  // `leftMenuBg`.
  static void toggleMenu(MainWindow& window, bool enable);
  // Opens the left side box when it is closed and closes it otherwise; the right
  // box closes.
  static void toggleLeftBox(MainWindow& window, bool enable);
  // Opens the right side box when it is closed and closes it when it is open,
  // marking the settings button while it is open; the left box closes.
  static void toggleRightBox(MainWindow& window, bool enable);
  // Animates both boxes' minimumWidth from the given widths: the box named by
  // `direction` ("left", "right") to 240 when its width is 0, every other to 0.
  static void start_box_animation(MainWindow& window, int left_box_width, int right_box_width,
                                  const QString& direction);
  // `getStyle` with MENU_SELECTED_STYLESHEET appended, or with every occurrence
  // of it removed.
  static QString selectMenu(const QString& getStyle);
  static QString deselectMenu(const QString& getStyle);
  // Marks the buttons named `widget` under `topMenu` (a form without it: nothing).
  static void selectStandardMenu(MainWindow& window, const QString& widget);
  // Unmarks every button under `leftBox` but the one named `widget`.
  static void resetStyle(MainWindow& window, const QString& widget);
  // With `useCustomTheme`, sets DARK_CSS whole on the form's central widget
  // `styleSheet`; without, changes nothing.
  static void theme(MainWindow& window, bool useCustomTheme);

  // The frameless chrome: title-bar drag and double click, the window buttons, the
  // shadow, the size grip and the four edge grips.
  static void uiDefinitions(MainWindow& window);
  // Lays the four edge grips along the window's current size.
  static void resize_grips(MainWindow& window);
};

}  // namespace pixorant
