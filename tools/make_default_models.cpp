// Makes the installation's default model set: the training-free feature and
// face-feature descriptors and detectors that find nothing, each encrypted with its
// key from the installation's key file. Models that are not defaults (trained ones
// put in place with pixorant_encrypt_model) are left alone unless --force.
//
//   pixorant_make_models [--dir FOLDER] [--key-file FILE] [--force] [--face-detector FACE.onnx]
//                        [--default KIND MODEL.onnx]...
//
// FOLDER defaults to this program's folder, FILE to FOLDER/keys.ini (made with
// fresh keys when missing). MODEL.onnx (a trained model the build converted, such
// as the product detector made by pixorant_import_tfjs) is the default of KIND in
// place of the generated one; --face-detector FACE.onnx is --default face FACE.onnx.

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "model_install.h"
#include "tool_paths.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = pixorant::modelgen::executable_folder(), key_file;
  std::vector<std::pair<pixorant::ModelKind, fs::path>> defaults;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--key-file" && i + 1 < argc) key_file = argv[++i];
    else if (a == "--force") force = true;
    else if (a == "--face-detector" && i + 1 < argc) defaults.emplace_back(pixorant::ModelKind::FaceDetector, argv[++i]);
    else if (a == "--default" && i + 2 < argc && pixorant::model_kind_from_id(argv[i + 1])) {
      defaults.emplace_back(*pixorant::model_kind_from_id(argv[i + 1]), argv[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--dir FOLDER] [--key-file FILE] [--force] [--face-detector FACE.onnx]\n"
                   "          [--default KIND MODEL.onnx]...\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    for (const auto& [kind, path] : defaults) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string why = in ? pixorant::modelgen::check_model(kind, bytes) : "cannot open the file";
      if (!why.empty()) {
        std::fprintf(stderr, "pixorant_make_models: %s: %s\n", path.c_str(), why.c_str());
        return 1;
      }
      pixorant::modelgen::use_as_default(kind, bytes);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    pixorant::Settings::set_key_file(key_file.empty() ? dir / "keys.ini" : key_file);
    std::string report;
    const bool ok = pixorant::modelgen::make_default_models(dir, force, &report);
    std::fputs(report.c_str(), stdout);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_make_models: %s\n", e.what());
    return 1;
  }
}
