# What killed scans leave in the thumbnail folder, and one scan per gallery at a time.
target_sources(jobs_tests PRIVATE thumbnail_leftovers_test.cpp gallery_scan_lock_test.cpp)
