# The new-version, already-latest and About dialogs, with a local HTTPS server.
add_executable(update_argv_recorder update_argv_recorder.cpp)
set_target_properties(update_argv_recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
pixorant_add_ui_tests(ui_update_dialogs_tests
  SOURCES update_dialogs_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(ui_update_dialogs_tests update_argv_recorder)

# Not a test: saves pictures of the dialogs (run it under a real or virtual X server).
add_executable(update_dialogs_shots update_dialogs_shots.cpp)
target_link_libraries(update_dialogs_shots PRIVATE pixorant_dialogs OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(update_dialogs_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(update_dialogs_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
