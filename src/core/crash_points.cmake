target_sources(pixorant_core PRIVATE crash_points.cpp crash_points.h)
