# The camera, read through OpenCV's capture on a thread of its own.
target_sources(pixorant_platform PRIVATE frame_source.cpp frame_source.h)
target_link_libraries(pixorant_platform PUBLIC opencv_core PRIVATE opencv_videoio)
