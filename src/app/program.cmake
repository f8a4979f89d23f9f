# The window program's whole start, shared by main() and the end-to-end test.
target_sources(pixorant_startup PRIVATE program.cpp program.h)
