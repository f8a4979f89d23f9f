find_package(Qt6 REQUIRED COMPONENTS DBus)
target_sources(pixorant_platform PRIVATE file_manager.cpp file_manager.h)
target_link_libraries(pixorant_platform PUBLIC Qt6::DBus Qt6::Gui)
