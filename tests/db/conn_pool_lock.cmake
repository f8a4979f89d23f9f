pixorant_add_tests(db_lock_tests
  SOURCES conn_pool_lock_test.cpp
  LIBS pixorant_db)
