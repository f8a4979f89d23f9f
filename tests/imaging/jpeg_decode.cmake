# The tests write CMYK JPEG files with libjpeg itself (OpenCV cannot).
find_package(JPEG REQUIRED)
pixorant_add_tests(imaging_jpeg_tests
  SOURCES jpeg_decode_test.cpp test_pictures.cpp core_application.cpp
  LIBS pixorant_imaging opencv_imgcodecs opencv_imgproc JPEG::JPEG)
target_compile_definitions(imaging_jpeg_tests PRIVATE PIXORANT_BUILD_INSTALL_DIR="${PIXORANT_INSTALL_DIR}")
