# The main window is built on the main form and its theme.
target_link_libraries(pixorant_shell PUBLIC pixorant_main_form)
