pixorant_add_ui_tests(ui_face_camera_tests
  SOURCES face_tool_test.cpp camera_window_test.cpp ui_test_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/models/detector_test_models.cpp
  LIBS pixorant_dialogs pixorant_modelgen)
target_include_directories(ui_face_camera_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/models)

# Pictures of the two tools for a look by eye; not a test.
add_executable(face_camera_shots face_camera_shots.cpp)
target_link_libraries(face_camera_shots PRIVATE pixorant_dialogs)
target_include_directories(face_camera_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(face_camera_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
