# What killed scans leave in the thumbnail folder.
target_sources(jobs_tests PRIVATE thumbnail_leftovers_test.cpp)
