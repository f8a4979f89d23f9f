# Subject recognition end to end on the product detector the build converts: two
# real scan jobs through the program's own executable, then searches.
pixorant_add_tests(jobs_subject_search_tests
  SOURCES subject_search_test.cpp
  LIBS pixorant_jobs opencv_imgcodecs opencv_imgproc)
target_compile_definitions(jobs_subject_search_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(jobs_subject_search_tests Lumivane pixorant_default_models)
