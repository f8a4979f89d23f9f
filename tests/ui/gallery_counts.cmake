# The galleries' figures counted in the background, through count processes of a
# host program of the tests' own, and the rescan reminder on a fake clock.
add_executable(count_test_host count_test_host.cpp)
target_link_libraries(count_test_host PRIVATE pixorant_jobs)
set_target_properties(count_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

pixorant_add_ui_tests(ui_gallery_counts_tests
  SOURCES gallery_counts_test.cpp ui_test_main.cpp
  LIBS pixorant_behaviours pixorant_main_form)
set_source_files_properties(gallery_counts_test.cpp PROPERTIES SKIP_AUTOUIC ON)
target_compile_definitions(ui_gallery_counts_tests PRIVATE COUNT_TEST_HOST="$<TARGET_FILE:count_test_host>")
add_dependencies(ui_gallery_counts_tests count_test_host)
