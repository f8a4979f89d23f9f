pixorant_add_ui_tests(ui_search_controls_tests
  SOURCES search_controls_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
# Saves the galleries page after a file-name search and the open subject pop-up:
# search_controls_shots <folder> (under xvfb-run)
add_executable(search_controls_shots search_controls_shots.cpp)
target_link_libraries(search_controls_shots PRIVATE pixorant_shell GTest::gtest Qt6::Test)
target_include_directories(search_controls_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(search_controls_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
