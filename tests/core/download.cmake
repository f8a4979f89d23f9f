pixorant_add_tests(core_download_tests
  SOURCES download_test.cpp
  LIBS pixorant_core OpenSSL::SSL OpenSSL::Crypto)
