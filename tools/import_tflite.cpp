// Converts TensorFlow Lite face detectors into the ONNX face detector the program
// runs (its input, anchors and outputs as the face detector decodes them), and
// checks that the inference engine loads it with that layout.
//
//   pixorant_import_tflite MODEL.tflite [MODEL2.tflite ...] OUT.onnx [--graph-only] [--opinions]
//
// Several models run side by side on the one picture, their candidates together;
// with --opinions every model after the first scores in a column of its own, as the
// second opinion the face detector takes on the first model's large candidates.
// --graph-only writes one file's operators alone (its own input and outputs,
// channels first), for comparing them with another implementation.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tflite_import.h"
#include "import_common.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  std::vector<std::string> paths;
  bool graph_only = false, opinions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--graph-only")
      graph_only = true;
    else if (a == "--opinions")
      opinions = true;
    else
      paths.push_back(a);
  }
  if (paths.size() < 2 || (graph_only && paths.size() != 2)) {
    std::fprintf(stderr, "usage: %s MODEL.tflite [MODEL2.tflite ...] OUT.onnx [--graph-only] [--opinions]\n", argv[0]);
    return 2;
  }
  const std::string out_path = paths.back();
  paths.pop_back();
  std::string in_path = paths.front();
  try {
    std::vector<modelgen::tflite::Model> models;
    for (const std::string& p : paths) {
      in_path = p;
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot open %s\n", p.c_str());
        return 1;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      models.push_back(modelgen::tflite::read_model(bytes));
    }
    in_path = paths.size() == 1 ? paths.front() : paths.front() + " and the other models";
    std::vector<const modelgen::tflite::Model*> all;
    for (const auto& m : models) all.push_back(&m);
    const std::string onnx =
        graph_only ? modelgen::import_tflite_graph(models.front())
        : opinions ? modelgen::import_face_detector_with_opinions(all)
                   : modelgen::import_face_detectors(all);
    return modelgen::write_converted(onnx, in_path, out_path,
                                     graph_only ? std::nullopt : std::optional(ModelKind::FaceDetector),
                                     "face detector");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_import_tflite: %s: %s\n", in_path.c_str(), e.what());
    return 1;
  }
}
