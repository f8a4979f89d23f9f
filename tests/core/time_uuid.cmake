pixorant_add_tests(core_time_uuid_tests
  SOURCES time_uuid_test.cpp
  LIBS pixorant_core)
