# What killed scans leave for the next job, and one scan per gallery at a time.
target_sources(pixorant_jobs PRIVATE thumbnail_leftovers.cpp thumbnail_leftovers.h
  gallery_scan_lock.cpp gallery_scan_lock.h)
