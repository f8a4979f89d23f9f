pixorant_add_tests(core_export_copy_tests
  SOURCES export_copy_test.cpp
  LIBS pixorant_core)
