# A gallery whose models are replaced, end to end: a real scan job through the
# program's own executable on a private copy of the installation.
pixorant_add_tests(jobs_vector_identity_tests
  SOURCES vector_identity_engine_test.cpp
  LIBS pixorant_jobs pixorant_modelgen opencv_imgcodecs)
add_dependencies(jobs_vector_identity_tests Lumivane pixorant_default_models)
target_compile_definitions(jobs_vector_identity_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
