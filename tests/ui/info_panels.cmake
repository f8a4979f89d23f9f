pixorant_add_ui_tests(ui_info_panels_tests
  SOURCES info_panels_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
set_source_files_properties(info_panels_test.cpp PROPERTIES SKIP_AUTOUIC ON)

# Saves the results page's details and the galleries page's folder panel: info_panels_shots <folder>
add_executable(info_panels_shots info_panels_shots.cpp)
target_link_libraries(info_panels_shots PRIVATE pixorant_shell GTest::gtest Qt6::Test)
target_include_directories(info_panels_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(info_panels_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
