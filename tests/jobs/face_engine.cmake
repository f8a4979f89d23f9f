# A face gallery end to end on the installation's trained face models (skipped when
# the build shipped the defaults).
pixorant_add_tests(jobs_face_engine_tests
  SOURCES face_engine_test.cpp
  LIBS pixorant_jobs opencv_imgcodecs)
target_compile_definitions(jobs_face_engine_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(jobs_face_engine_tests Lumivane pixorant_default_models)
