# Photographs taken on their side, scanned and searched end to end through the
# program's own executable.
pixorant_add_tests(jobs_upright_photos_tests
  SOURCES upright_photos_test.cpp ../imaging/test_pictures.cpp
  LIBS pixorant_jobs opencv_imgcodecs opencv_imgproc)
target_compile_definitions(jobs_upright_photos_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>"
  PIXORANT_BUILD_INSTALL_DIR="${PIXORANT_INSTALL_DIR}")
add_dependencies(jobs_upright_photos_tests Lumivane pixorant_default_models)
