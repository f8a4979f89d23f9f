pixorant_add_ui_tests(ui_settings_subject_forms_tests
  SOURCES main_body_gallery_form_test.cpp main_body_dialog_form_test.cpp setting_form_test.cpp ui_test_main.cpp
  LIBS pixorant_forms pixorant_resources pixorant_core Qt6::Widgets)
# The forms library compiles the .ui files; uic here would take ui_test_support.h for a form.
set_target_properties(ui_settings_subject_forms_tests PROPERTIES AUTOUIC OFF)

# Pictures of the three forms for a look by eye; not a test.
add_executable(form_shots form_shots.cpp)
target_link_libraries(form_shots PRIVATE pixorant_forms pixorant_resources Qt6::Widgets)
target_include_directories(form_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(form_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
