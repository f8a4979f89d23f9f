pixorant_add_ui_tests(ui_gallery_page_tests
  SOURCES gallery_page_test.cpp ui_test_main.cpp
  LIBS pixorant_behaviours pixorant_main_form)
set_source_files_properties(gallery_page_test.cpp PROPERTIES SKIP_AUTOUIC ON)

add_executable(gallery_page_shots gallery_page_shots.cpp)
target_link_libraries(gallery_page_shots PRIVATE pixorant_behaviours pixorant_main_form GTest::gtest Qt6::Test)
target_include_directories(gallery_page_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(gallery_page_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
