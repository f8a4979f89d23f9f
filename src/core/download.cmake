target_sources(pixorant_core PRIVATE download.cpp download.h)
