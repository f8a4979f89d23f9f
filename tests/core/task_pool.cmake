pixorant_add_tests(core_task_pool_tests
  SOURCES task_pool_test.cpp
  LIBS pixorant_core)
