// Builds the face-feature model from the trained face recogniser's weights (the
// face-api package's TensorFlow.js weights manifest beside its weight file).
//
//   pixorant_import_face_recogniser MANIFEST.json OUT.onnx

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "face_recogniser.h"
#include "import_common.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MANIFEST.json OUT.onnx\n", argv[0]);
    return 2;
  }
  try {
    const std::string onnx =
        modelgen::face_recogniser_model(modelgen::tfjs::read_weights_manifest_file(argv[1]));
    return modelgen::write_converted(onnx, argv[1], argv[2], std::nullopt, "face recogniser");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_import_face_recogniser: %s: %s\n", argv[1], e.what());
    return 1;
  }
}
