# The window's dialog openers and its version check, against a local service.
pixorant_add_ui_tests(ui_dialog_openers_tests
  SOURCES dialog_openers_test.cpp version_check_test.cpp ui_test_main.cpp
  LIBS pixorant_shell OpenSSL::SSL OpenSSL::Crypto)

# Not a test: saves the About dialog and a new-version offer opened through the window.
add_executable(opener_shots opener_shots.cpp)
target_link_libraries(opener_shots PRIVATE pixorant_shell GTest::gtest Qt6::Test OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(opener_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(opener_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
