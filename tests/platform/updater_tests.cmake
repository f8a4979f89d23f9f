# The updater's tests live in tests/updater, beside the layers' tests.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/updater ${CMAKE_BINARY_DIR}/tests/updater)
