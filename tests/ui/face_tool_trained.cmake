# The face tool's worker with the trained face detector the build converts (skipped
# when its npm package or the sample photographs are absent).
pixorant_add_ui_tests(ui_face_tool_trained_tests
  SOURCES face_tool_trained_test.cpp ui_test_main.cpp ${CMAKE_SOURCE_DIR}/tests/models/model_test_support.cpp
  LIBS pixorant_dialogs pixorant_modelgen opencv_imgcodecs opencv_imgproc)
target_include_directories(ui_face_tool_trained_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/models)
add_dependencies(ui_face_tool_trained_tests pixorant_default_models)
target_compile_definitions(ui_face_tool_trained_tests PRIVATE PIXORANT_FACE_TFLITE="${PIXORANT_FACE_TFLITE}"
  PIXORANT_FACE_SHORT_TFLITE="${PIXORANT_FACE_SHORT_TFLITE}"
  PIXORANT_OPENCV_DOC_PICTURES="/usr/share/doc/opencv-doc/opencv4/html"
  PIXORANT_MATPLOTLIB_PICTURES="/usr/share/matplotlib/mpl-data/sample_data"
  PIXORANT_SAMPLE_PICTURES="/usr/lib/python3/dist-packages/skimage/data")
