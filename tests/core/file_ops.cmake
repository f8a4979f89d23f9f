pixorant_add_tests(core_file_ops_tests
  SOURCES file_ops_test.cpp
  LIBS pixorant_core)
