// Converts a TensorFlow.js graph model (model.json beside its weight files) into
// an ONNX graph of its operators alone: its inputs and outputs under their own
// names, in the file's axis order (rank-4 inputs channels first with
// --channels-first), for comparing it with another implementation or for
// building a wrapper around it. With --product-detector the model is NanoDet and
// the graph is the product detector made from it, checked to load with the
// product detector's layout.
//
//   pixorant_import_tfjs MODEL.json OUT.onnx [--channels-first] [--output TENSOR]...
//   pixorant_import_tfjs NANODET.json OUT.onnx --product-detector

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "model_install.h"
#include "product_detector_import.h"
#include "tfjs_import.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  std::string in_path, out_path;
  std::vector<std::string> outputs;
  bool channels_first = false, product = false, bad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--channels-first") channels_first = true;
    else if (a == "--product-detector") product = true;
    else if (a == "--output" && i + 1 < argc) outputs.emplace_back(argv[++i]);
    else if (in_path.empty()) in_path = a;
    else if (out_path.empty()) out_path = a;
    else bad = true;
  }
  if (bad || in_path.empty() || out_path.empty()) {
    std::fprintf(stderr,
                 "usage: %s MODEL.json OUT.onnx [--channels-first] [--output TENSOR]...\n"
                 "       %s NANODET.json OUT.onnx --product-detector\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    const auto model = modelgen::tfjs::read_model_file(in_path);
    const std::string onnx = product ? modelgen::import_product_detector(model)
                                     : modelgen::import_tfjs_graph(model, outputs, channels_first);
    if (product) {
      if (const std::string why = modelgen::check_model(ModelKind::ProductDetector, onnx); !why.empty()) {
        std::fprintf(stderr, "the converted product detector does not load: %s\n", why.c_str());
        return 1;
      }
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(onnx.data(), static_cast<std::streamsize>(onnx.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
      return 1;
    }
    std::printf("converted %s into %s\n", in_path.c_str(), out_path.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_import_tfjs: %s: %s\n", in_path.c_str(), e.what());
    return 1;
  }
}
