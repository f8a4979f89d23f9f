# Scan jobs killed at each stage boundary, and damaged data files, then a rescan:
# the library must come out whole or say what is wrong.
add_executable(crash_test_host crash_test_host.cpp)
target_link_libraries(crash_test_host PRIVATE pixorant_jobs)
set_target_properties(crash_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

pixorant_add_tests(jobs_crash_tests
  SOURCES crash_harness_test.cpp
  LIBS pixorant_jobs opencv_imgcodecs)
target_compile_definitions(jobs_crash_tests PRIVATE JOBS_CRASH_HOST="$<TARGET_FILE:crash_test_host>"
  JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(jobs_crash_tests crash_test_host pixorant_default_models)
