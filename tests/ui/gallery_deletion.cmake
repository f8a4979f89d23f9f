pixorant_add_ui_tests(ui_gallery_deletion_tests
  SOURCES gallery_deletion_test.cpp job_fronts_gate_test.cpp ui_test_main.cpp
  LIBS pixorant_dialogs)
# The scan front's jobs are scripted processes of the job tests' host program.
target_compile_definitions(ui_gallery_deletion_tests PRIVATE JOBS_TEST_HOST="$<TARGET_FILE:jobs_test_host>")
add_dependencies(ui_gallery_deletion_tests jobs_test_host)
