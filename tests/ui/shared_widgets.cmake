# The message boxes, the picture previews and the start splash shared by the window's
# parts (their own application object, from tests/core/util_test_support.h).
pixorant_add_ui_tests(ui_shared_widgets_tests
  SOURCES message_box_test.cpp picture_state_test.cpp splash_show_test.cpp
  LIBS pixorant_widgets pixorant_resources OpenSSL::SSL OpenSSL::Crypto)
