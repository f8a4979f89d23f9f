# The descriptor's learned whitening: the learning program, the data file and the
# whitened model's scores on the sample photographs of python3-skimage (the score
# tests skip when the package is absent).
pixorant_add_tests(models_whitening_tests
  SOURCES whitening_test.cpp model_test_support.cpp picture_fixtures.cpp
  LIBS pixorant_models pixorant_modelgen opencv_imgproc opencv_imgcodecs)
target_compile_definitions(models_whitening_tests PRIVATE
  PIXORANT_SAMPLE_PICTURES="/usr/lib/python3/dist-packages/skimage/data")
target_include_directories(models_whitening_tests PRIVATE ${CMAKE_SOURCE_DIR}/bench)
