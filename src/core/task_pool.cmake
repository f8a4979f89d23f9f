target_sources(pixorant_core PRIVATE task_pool.cpp task_pool.h)
