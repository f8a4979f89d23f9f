# The moves that a kill ends half-way run in this host, a process of their own.
add_executable(data_move_crash_host data_move_crash_host.cpp)
target_link_libraries(data_move_crash_host PRIVATE pixorant_dialogs)
target_include_directories(data_move_crash_host PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(data_move_crash_host PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
pixorant_add_ui_tests(ui_data_root_move_tests
  SOURCES data_root_move_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)
target_compile_definitions(ui_data_root_move_tests PRIVATE DATA_MOVE_CRASH_HOST="$<TARGET_FILE:data_move_crash_host>")
add_dependencies(ui_data_root_move_tests data_move_crash_host)
pixorant_add_ui_tests(ui_settings_dialogs_tests
  SOURCES settings_window_test.cpp main_body_select_test.cpp main_body_window_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)

# Pictures of the dialogs for a look by eye; not a test.
add_executable(dialog_shots dialog_shots.cpp)
target_link_libraries(dialog_shots PRIVATE pixorant_dialogs)
target_include_directories(dialog_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(dialog_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
