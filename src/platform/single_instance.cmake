# One window per session.
target_sources(pixorant_platform PRIVATE single_instance.cpp single_instance.h)
