target_sources(pixorant_core PRIVATE export_copy.cpp export_copy.h)
