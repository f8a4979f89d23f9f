#pragma once
// The trained face detector as the build ships it, for the tests that run it on
// real photographs: the npm package's full-range model converted into the graph,
// with its short-range model's opinion beside it. Empty when the build has not
// unpacked the package (the tests then skip).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tflite_import.h"

namespace pixorant::testsupport {

inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// PIXORANT_FACE_TFLITE and PIXORANT_FACE_SHORT_TFLITE come from the test's build.
inline const std::string& shipped_face_detector() {
  static const std::string onnx = []() -> std::string {
    if (!std::filesystem::exists(PIXORANT_FACE_TFLITE) || !std::filesystem::exists(PIXORANT_FACE_SHORT_TFLITE))
      return {};
    const modelgen::tflite::Model full = modelgen::tflite::read_model(read_file_bytes(PIXORANT_FACE_TFLITE));
    const modelgen::tflite::Model near = modelgen::tflite::read_model(read_file_bytes(PIXORANT_FACE_SHORT_TFLITE));
    return modelgen::import_face_detector_with_opinions({&full, &near});
  }();
  return onnx;
}

#define PIXORANT_NEED_SHIPPED_FACE_DETECTOR()                                                      \
  if (::pixorant::testsupport::shipped_face_detector().empty())                                    \
  GTEST_SKIP() << "the trained face detector's npm package is not in this build (scripts/setup " \
                  "fetches it), so the generated face detector ships and "                          \
               << PIXORANT_FACE_TFLITE << " is missing"

}  // namespace pixorant::testsupport
