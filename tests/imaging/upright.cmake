# A real photograph turned eight ways by its EXIF orientation, read upright.
pixorant_add_tests(imaging_upright_tests
  SOURCES upright_test.cpp test_pictures.cpp core_application.cpp
  LIBS pixorant_imaging opencv_imgcodecs opencv_imgproc)
target_compile_definitions(imaging_upright_tests PRIVATE PIXORANT_BUILD_INSTALL_DIR="${PIXORANT_INSTALL_DIR}"
  PIXORANT_OPENCV_PICTURES="/usr/share/doc/opencv-doc/examples/data")
