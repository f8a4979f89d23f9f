pixorant_add_ui_tests(ui_main_window_tests
  SOURCES main_window_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
