pixorant_add_ui_tests(ui_main_window_tests
  SOURCES main_window_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
# Saves the screen with the box of a picture database that does not open (under an
# X server): database_failure_shots <folder>
add_executable(database_failure_shots database_failure_shots.cpp)
target_link_libraries(database_failure_shots PRIVATE pixorant_startup GTest::gtest Qt6::Test)
target_include_directories(database_failure_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(database_failure_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
