pixorant_add_tests(imaging_budget_tests
  SOURCES decode_budget_test.cpp
  LIBS pixorant_imaging)
