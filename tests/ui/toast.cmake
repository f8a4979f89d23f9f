pixorant_add_ui_tests(ui_toast_tests
  SOURCES toast_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)

# Not a test: the deletion dialog mid-run, the failed-pictures window and the toast
# on one screen, saved as a screenshot (see the file).
add_executable(ui_maintenance_shots maintenance_shots.cpp)
target_link_libraries(ui_maintenance_shots PRIVATE pixorant_dialogs pixorant_resources Qt6::Test GTest::gtest)
target_include_directories(ui_maintenance_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(ui_maintenance_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
