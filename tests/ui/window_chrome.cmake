pixorant_add_ui_tests(ui_window_chrome_tests
  SOURCES window_chrome_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
# Pictures of the window under an X server (not a test).
add_executable(window_shots window_shots.cpp)
target_link_libraries(window_shots PRIVATE pixorant_shell GTest::gtest Qt6::Test)
target_include_directories(window_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(window_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
