pixorant_add_ui_tests(ui_search_images_tests
  SOURCES search_images_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
# Saves the results page after a search on a stand-in engine: search_shots <folder>
add_executable(search_shots search_shots.cpp)
target_link_libraries(search_shots PRIVATE pixorant_shell GTest::gtest Qt6::Test)
target_include_directories(search_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(search_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# A gallery scanned with subjects, searched through run_queries on a real index.
pixorant_add_ui_tests(ui_subject_gallery_tests
  SOURCES subject_gallery_test.cpp ui_test_main.cpp
  LIBS pixorant_shell)
