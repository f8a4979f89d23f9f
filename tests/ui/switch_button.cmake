pixorant_add_ui_tests(ui_switch_button_tests
  SOURCES switch_button_test.cpp ui_test_main.cpp
  LIBS pixorant_widgets)
