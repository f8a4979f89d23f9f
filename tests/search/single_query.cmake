pixorant_add_tests(search_single_query_tests
  SOURCES single_query_test.cpp
  LIBS pixorant_search)
