// Makes the installation's default model set: the training-free feature and
// face-feature descriptors and detectors that find nothing, each encrypted with its
// key from the installation's key file. Models that are not defaults (trained ones
// put in place with pixorant_encrypt_model) are left alone unless --force.
//
//   pixorant_make_models [--dir FOLDER] [--key-file FILE] [--force]
//
// FOLDER defaults to this program's folder, FILE to FOLDER/keys.ini (made with
// fresh keys when missing).

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/settings.h"
#include "model_install.h"
#include "tool_paths.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = pixorant::modelgen::executable_folder(), key_file;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--key-file" && i + 1 < argc) key_file = argv[++i];
    else if (a == "--force") force = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir FOLDER] [--key-file FILE] [--force]\n", argv[0]);
      return 2;
    }
  }
  try {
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
