# The settable local clock of the date filters.
target_sources(pixorant_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/local_clock.cpp ${CMAKE_CURRENT_SOURCE_DIR}/local_clock.h)
