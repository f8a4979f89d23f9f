pixorant_add_ui_tests(ui_data_root_move_tests
  SOURCES data_root_move_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)
pixorant_add_ui_tests(ui_settings_dialogs_tests
  SOURCES settings_window_test.cpp main_body_select_test.cpp main_body_window_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)
