pixorant_add_ui_tests(ui_search_images_tests
  SOURCES search_images_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
