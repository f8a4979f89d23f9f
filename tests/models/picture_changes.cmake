# The model tests make changed copies of pictures as the benchmark makes them.
target_include_directories(models_tests PRIVATE ${CMAKE_SOURCE_DIR}/bench)
