# The decode budget measured on child processes that read as a scan does.
add_executable(imaging_decode_memory_host decode_memory_host.cpp)
target_link_libraries(imaging_decode_memory_host PRIVATE pixorant_imaging)
find_package(JPEG REQUIRED)
pkg_check_modules(WEBP_ENCODE REQUIRED IMPORTED_TARGET libwebp)
pixorant_add_tests(imaging_decode_memory_tests
  SOURCES decode_memory_test.cpp test_pictures.cpp
  LIBS pixorant_imaging opencv_imgcodecs opencv_imgproc JPEG::JPEG PkgConfig::WEBP_ENCODE)
target_compile_definitions(imaging_decode_memory_tests PRIVATE
  DECODE_MEMORY_HOST="$<TARGET_FILE:imaging_decode_memory_host>"
  PIXORANT_BUILD_INSTALL_DIR="${PIXORANT_INSTALL_DIR}")
add_dependencies(imaging_decode_memory_tests imaging_decode_memory_host)
