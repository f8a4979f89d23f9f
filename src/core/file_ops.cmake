target_sources(pixorant_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/file_ops.cpp ${CMAKE_CURRENT_LIST_DIR}/file_ops.h)
