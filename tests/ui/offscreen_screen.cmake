pixorant_add_ui_tests(ui_offscreen_tests
  SOURCES offscreen_screen_test.cpp ui_test_main.cpp
  LIBS pixorant_resources Qt6::Widgets)
