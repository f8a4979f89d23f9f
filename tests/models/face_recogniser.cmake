# The trained face recogniser the build converts from the face-api package, on real
# photographs of Debian's packages (those tests skip when the package or the
# pictures are absent).
pixorant_add_tests(models_face_recogniser_tests
  SOURCES face_recogniser_test.cpp
  LIBS pixorant_models pixorant_modelgen pixorant_pipeline opencv_imgproc opencv_imgcodecs opencv_dnn)
add_dependencies(models_face_recogniser_tests pixorant_default_models)
target_compile_definitions(models_face_recogniser_tests PRIVATE
  PIXORANT_RECOGNISER_MANIFEST="${PIXORANT_RECOGNISER_MANIFEST}"
  PIXORANT_BUILT_INSTALL_DIR="${PIXORANT_INSTALL_DIR}"
  PIXORANT_SKIMAGE_DATA="/usr/lib/python3/dist-packages/skimage/data"
  PIXORANT_MATPLOTLIB_DATA="/usr/share/matplotlib/mpl-data/sample_data"
  PIXORANT_OPENCV_DOC="/usr/share/doc/opencv-doc/opencv4/html")
