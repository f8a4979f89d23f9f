# The TensorFlow Lite reader and converter, and the trained face detector the build
# converts from the npm package (those tests skip when the package is absent).
pixorant_add_tests(models_face_import_tests
  SOURCES face_import_test.cpp trained_face_test.cpp tflite_reference.cpp tflite_fixture.cpp
    model_test_support.cpp
  LIBS pixorant_models pixorant_modelgen opencv_imgproc opencv_imgcodecs opencv_dnn)
add_dependencies(models_face_import_tests pixorant_default_models pixorant_import_tflite pixorant_make_models)
target_compile_definitions(models_face_import_tests PRIVATE PIXORANT_FACE_TFLITE="${PIXORANT_FACE_TFLITE}"
  PIXORANT_FACE_SHORT_TFLITE="${PIXORANT_FACE_SHORT_TFLITE}"
  PIXORANT_OPENCV_DOC_PICTURES="/usr/share/doc/opencv-doc/opencv4/html"
  PIXORANT_MATPLOTLIB_PICTURES="/usr/share/matplotlib/mpl-data/sample_data"
  PIXORANT_SAMPLE_PICTURES="/usr/lib/python3/dist-packages/skimage/data"
  PIXORANT_BUILT_INSTALL_DIR="${PIXORANT_INSTALL_DIR}")
