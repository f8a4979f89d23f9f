// Encrypts a trained ONNX model into an installation in place of a default one.
// The model must have the layout the program decodes for that kind; it is checked
// (declared inputs and outputs, and that the inference engine loads it) first.
//
//   pixorant_encrypt_model KIND MODEL.onnx [--dir FOLDER] [--key-file FILE]
//
// KIND is one of feature, face-feature, product, jewelry, face. FOLDER defaults to
// this program's folder (the installation folder), FILE to FOLDER/keys.ini.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "core/settings.h"
#include "model_install.h"
#include "models/fernet.h"
#include "tool_paths.h"

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s KIND MODEL.onnx [--dir FOLDER] [--key-file FILE]\nKIND: ", self);
  for (auto k : pixorant::all_model_kinds()) std::fprintf(stderr, "%s ", pixorant::model_kind_id(k).c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace pixorant;
  fs::path dir = modelgen::executable_folder(), key_file;
  std::string kind_id, model_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--key-file" && i + 1 < argc) key_file = argv[++i];
    else if (kind_id.empty()) kind_id = a;
    else if (model_path.empty()) model_path = a;
    else return usage(argv[0]);
  }
  if (kind_id.empty() || model_path.empty()) return usage(argv[0]);
  const auto kind = model_kind_from_id(kind_id);
  if (!kind) {
    std::fprintf(stderr, "unknown model kind '%s'\n", kind_id.c_str());
    return usage(argv[0]);
  }
  try {
    std::ifstream in(model_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", model_path.c_str());
      return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Wipe {
      std::string& s;
      ~Wipe() { secure_wipe(s.data(), s.size()); }
    } wipe{bytes};
    if (const std::string why = modelgen::check_model(*kind, bytes); !why.empty()) {
      std::fprintf(stderr, "%s does not fit the %s model's layout: %s\n", model_path.c_str(), kind_id.c_str(),
                   why.c_str());
      return 1;
    }
    Settings::set_key_file(key_file.empty() ? dir / "keys.ini" : key_file);
    std::string error;
    if (!modelgen::install_model(*kind, bytes, dir, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("installed %s as %s\n", model_path.c_str(), (dir / model_file_name(*kind)).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_encrypt_model: %s\n", e.what());
    return 1;
  }
}
