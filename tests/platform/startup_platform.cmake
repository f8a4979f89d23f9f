# The DPI rule and the single-instance lock. The lock tests start a second process
# (lock_holder) that holds the lock; the DPI query also runs on a 3840 x 2160 Xvfb.
add_executable(lock_holder lock_holder.cpp)
target_link_libraries(lock_holder PRIVATE pixorant_platform Qt6::Core)
set_target_properties(lock_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

pixorant_add_tests(platform_startup_tests SOURCES screen_dpi_test.cpp single_instance_test.cpp LIBS pixorant_platform)
target_compile_definitions(platform_startup_tests PRIVATE PIXORANT_LOCK_HOLDER="$<TARGET_FILE:lock_holder>")
target_include_directories(platform_startup_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(platform_startup_tests lock_holder)

find_program(PIXORANT_XVFB_RUN xvfb-run)
if(PIXORANT_XVFB_RUN)
  add_test(NAME platform_dpi_on_3840x2160_xvfb
    COMMAND ${PIXORANT_XVFB_RUN} -a -s "-screen 0 3840x2160x24"
      /usr/bin/env PIXORANT_EXPECT_SCREEN=3840x2160 $<TARGET_FILE:platform_startup_tests> --gtest_filter=XDisplayDpi.*)
endif()
