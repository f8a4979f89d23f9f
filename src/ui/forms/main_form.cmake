# The main window form places the on/off switch of the widgets library, so it is a
# library of its own above pixorant_widgets (the plain forms stay in pixorant_forms).
add_library(pixorant_main_form STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/main.ui
  ${CMAKE_CURRENT_SOURCE_DIR}/main_form.h
  ${CMAKE_CURRENT_SOURCE_DIR}/main_form.cpp)
set_target_properties(pixorant_main_form PROPERTIES AUTOUIC ON)
target_include_directories(pixorant_main_form PUBLIC
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_CURRENT_BINARY_DIR}/pixorant_main_form_autogen/include)
target_link_libraries(pixorant_main_form PUBLIC pixorant_widgets pixorant_forms pixorant_resources Qt6::Widgets)
