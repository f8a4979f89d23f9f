pixorant_add_ui_tests(ui_window_chrome_tests
  SOURCES window_chrome_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
