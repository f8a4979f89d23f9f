pixorant_add_tests(db_vacuum_share_tests
  SOURCES vacuum_share_test.cpp
  LIBS pixorant_db)
