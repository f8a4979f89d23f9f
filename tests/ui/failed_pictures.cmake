pixorant_add_ui_tests(ui_failed_pictures_tests
  SOURCES failed_pictures_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)
