target_sources(pixorant_core PRIVATE time_uuid.cpp time_uuid.h)
