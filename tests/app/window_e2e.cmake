# The whole window end to end on a real X server (xvfb-run, xcb), from a temporary
# installation of the built program; screenshots go to build/test-artifacts/window-e2e.
add_executable(app_window_e2e_tests window_e2e_test.cpp)
target_link_libraries(app_window_e2e_tests PRIVATE pixorant_startup GTest::gtest GTest::gtest_main Qt6::Test
  OpenSSL::SSL OpenSSL::Crypto
  opencv_imgcodecs)
target_include_directories(app_window_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(app_window_e2e_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests AUTOUIC OFF)
target_compile_definitions(app_window_e2e_tests PRIVATE
  PIXORANT_E2E_INSTALL_DIR="${PIXORANT_INSTALL_DIR}"
  PIXORANT_E2E_SHOTS="${CMAKE_BINARY_DIR}/test-artifacts/window-e2e")
# It copies the program and the generated models into its installation.
add_dependencies(app_window_e2e_tests Lumivane pixorant_default_models)
find_program(PIXORANT_XVFB_RUN xvfb-run)
if(PIXORANT_XVFB_RUN)
  add_test(NAME app_window_end_to_end
    COMMAND ${PIXORANT_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
      /usr/bin/env QT_QPA_PLATFORM=xcb $<TARGET_FILE:app_window_e2e_tests>
      --gtest_filter=-WindowEndToEnd.AScanCutOffByClosingTheWindowGoesOnAtTheNextStart:WindowEndToEnd.AKilledScanAndAPausedOneAreSaidSo)
  set_tests_properties(app_window_end_to_end PROPERTIES TIMEOUT 600)
  # Two starts of the window with a long scan between them: a run of its own.
  add_test(NAME app_window_closed_during_scan
    COMMAND ${PIXORANT_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
      /usr/bin/env QT_QPA_PLATFORM=xcb $<TARGET_FILE:app_window_e2e_tests>
      --gtest_filter=WindowEndToEnd.AScanCutOffByClosingTheWindowGoesOnAtTheNextStart)
  set_tests_properties(app_window_closed_during_scan PROPERTIES TIMEOUT 600)
  # A scan killed, then a rescan paused: a run of its own.
  add_test(NAME app_window_killed_and_paused_scans
    COMMAND ${PIXORANT_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
      /usr/bin/env QT_QPA_PLATFORM=xcb $<TARGET_FILE:app_window_e2e_tests>
      --gtest_filter=WindowEndToEnd.AKilledScanAndAPausedOneAreSaidSo)
  set_tests_properties(app_window_killed_and_paused_scans PROPERTIES TIMEOUT 600)
endif()
