# The picture count of a gallery folder, with its count process run by the job host.
pixorant_add_tests(jobs_count_tests
  SOURCES folder_count_test.cpp
  LIBS pixorant_jobs)
target_compile_definitions(jobs_count_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(jobs_count_tests jobs_test_host)
