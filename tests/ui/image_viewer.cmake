pixorant_add_ui_tests(ui_image_viewer_tests
  SOURCES image_viewer_test.cpp ui_test_main.cpp
  LIBS pixorant_widgets)
# "ui/ui_test_support.h" is ours, not a header made from a form.
set_source_files_properties(image_viewer_test.cpp PROPERTIES SKIP_AUTOUIC ON)
