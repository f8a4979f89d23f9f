pixorant_add_ui_tests(ui_paged_tables_tests
  SOURCES paged_tables_test.cpp ui_test_main.cpp
  LIBS pixorant_widgets)
# The test includes ui_test_support.h, which AUTOUIC would take for a form's header.
set_target_properties(ui_paged_tables_tests PROPERTIES AUTOUIC OFF)

# Draws a failed-pictures table of 301 generated rows on page 2 into a PNG, to look at.
add_executable(paged_table_look paged_table_look.cpp)
target_link_libraries(paged_table_look PRIVATE pixorant_widgets)
set_target_properties(paged_table_look PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
