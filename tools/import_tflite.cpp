// Converts a TensorFlow Lite face detector into the ONNX face detector the program
// runs (its input, anchors and outputs as the face detector decodes them), and
// checks that the inference engine loads it with that layout.
//
//   pixorant_import_tflite MODEL.tflite OUT.onnx [--graph-only]
//
// --graph-only writes the file's operators alone (its own input and outputs,
// channels first), for comparing them with another implementation.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tflite_import.h"
#include "tool_paths.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  std::string in_path, out_path;
  bool graph_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--graph-only")
      graph_only = true;
    else if (in_path.empty())
      in_path = a;
    else if (out_path.empty())
      out_path = a;
    else
      in_path.clear(), out_path.clear(), i = argc;
  }
  if (in_path.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: %s MODEL.tflite OUT.onnx [--graph-only]\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", in_path.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto model = modelgen::tflite::read_model(bytes);
    const std::string onnx = graph_only ? modelgen::import_tflite_graph(model) : modelgen::import_face_detector(model);
    return modelgen::write_converted(onnx, in_path, out_path,
                                     graph_only ? std::nullopt : std::optional(ModelKind::FaceDetector),
                                     "face detector");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_import_tflite: %s: %s\n", in_path.c_str(), e.what());
    return 1;
  }
}
