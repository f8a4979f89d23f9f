target_sources(pixorant_search PRIVATE gallery_kinds.cpp)
