pixorant_add_ui_tests(ui_small_forms_tests
  SOURCES small_forms_test.cpp ui_test_main.cpp
  LIBS pixorant_forms pixorant_resources Qt6::Widgets)
# The test includes ui_test_support.h, which AUTOUIC would take for a form's header;
# the forms themselves are compiled by pixorant_forms.
set_target_properties(ui_small_forms_tests PROPERTIES AUTOUIC OFF)

# Not a test: shows the eight forms on one screen and saves a screenshot (see the file).
add_executable(ui_small_forms_showcase small_forms_showcase.cpp)
target_link_libraries(ui_small_forms_showcase PRIVATE pixorant_forms pixorant_resources Qt6::Widgets)
set_target_properties(ui_small_forms_showcase PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
