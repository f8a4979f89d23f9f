pixorant_add_ui_tests(ui_main_form_tests
  SOURCES main_form_tree_test.cpp main_form_texts_test.cpp main_form_geometry_test.cpp dark_theme_test.cpp ui_test_main.cpp
  LIBS pixorant_main_form)
# The tests compile no form of their own; uic would take "ui_test_support.h" for one.
set_target_properties(ui_main_form_tests PROPERTIES AUTOUIC OFF)
