pixorant_add_ui_tests(ui_picture_grid_tests
  SOURCES picture_grid_test.cpp picture_grid_support.h ui_test_main.cpp
  LIBS pixorant_widgets)
pixorant_add_ui_tests(ui_gallery_tree_tests
  SOURCES gallery_tree_test.cpp picture_grid_support.h ui_test_main.cpp
  LIBS pixorant_widgets)
set_source_files_properties(picture_grid_test.cpp gallery_tree_test.cpp PROPERTIES SKIP_AUTOUIC ON)
# Pictures of the galleries page and the large view under an X server.
add_executable(picture_grid_shots picture_grid_shots.cpp picture_grid_support.h ../imaging/test_pictures.cpp)
target_link_libraries(picture_grid_shots PRIVATE pixorant_main_form pixorant_widgets pixorant_resources Qt6::Widgets)
target_include_directories(picture_grid_shots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(picture_grid_shots PRIVATE PIXORANT_BUILD_INSTALL_DIR="${PIXORANT_INSTALL_DIR}")
set_target_properties(picture_grid_shots PROPERTIES AUTOUIC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
