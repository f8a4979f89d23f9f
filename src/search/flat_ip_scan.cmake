target_sources(pixorant_search PRIVATE flat_ip_scan.cpp)
