pixorant_add_ui_tests(ui_search_filters_tests
  SOURCES range_choosers_test.cpp subject_chooser_test.cpp search_param_button_test.cpp
          add_date_button_test.cpp date_select_frame_test.cpp ui_test_main.cpp
  LIBS pixorant_main_form pixorant_widgets pixorant_settings)

# Not a test: a results toolbar with its date menu open beside the start page's range
# button, saved as a screenshot (see the file).
add_executable(ui_search_filters_showcase search_filters_showcase.cpp)
target_link_libraries(ui_search_filters_showcase PRIVATE pixorant_main_form pixorant_widgets pixorant_settings)
target_include_directories(ui_search_filters_showcase PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(ui_search_filters_showcase PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
