target_sources(pixorant_jobs PRIVATE folder_walk.cpp folder_walk.h folder_count.cpp folder_count.h)
