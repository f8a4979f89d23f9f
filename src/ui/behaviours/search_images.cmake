# Searching by picture reaches the engine and reads query pictures.
target_link_libraries(pixorant_behaviours PUBLIC pixorant_search pixorant_imaging opencv_imgcodecs)
