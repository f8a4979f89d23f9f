pixorant_add_ui_tests(ui_gallery_actions_tests
  SOURCES gallery_actions_test.cpp ui_test_main.cpp
  LIBS pixorant_behaviours pixorant_main_form)
set_source_files_properties(gallery_actions_test.cpp PROPERTIES SKIP_AUTOUIC ON)
# The scan queue's jobs are scripted processes of the job tests' host program.
target_compile_definitions(ui_gallery_actions_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(ui_gallery_actions_tests jobs_test_host)
