pixorant_add_ui_tests(ui_window_controls_tests
  SOURCES window_controls_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
