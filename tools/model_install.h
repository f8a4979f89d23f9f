#pragma once
// Putting models into an installation: the default set, and any ONNX model of the
// right layout, each encrypted with its key from the installation's key file and
// written under its fixed file name.

#include <filesystem>
#include <string>

#include "models/model_layouts.h"

namespace pixorant::modelgen {

// The serialized default graph of a kind.
std::string default_model(ModelKind kind);

// Makes `onnx_bytes` the default of `kind` for this process in place of the
// generated one (the build's converted trained face detector). Its producer must
// be this generator, so that a later build can tell it from a model the user put
// in place. Empty bytes bring the generated default back.
void use_as_default(ModelKind kind, std::string onnx_bytes);

// Empty when `onnx_bytes` has the kind's layout and the inference engine loads it;
// otherwise the reason.
std::string check_model(ModelKind kind, const std::string& onnx_bytes);

// Encrypts `onnx_bytes` with the kind's key (the key file of Settings) and writes it
// atomically as folder / model_file_name(kind). False with `error` set on failure.
bool install_model(ModelKind kind, const std::string& onnx_bytes, const std::filesystem::path& folder,
                   std::string* error = nullptr);

enum class InstalledState {
  Missing,         // no file
  Unusable,        // does not open with the key, or not of the layout
  CurrentDefault,  // the default model this generator makes now
  OlderDefault,    // a default model made by another version of the generator
  Custom,          // another model of the right layout (a trained one): kept
};
InstalledState installed_state(ModelKind kind, const std::filesystem::path& folder, std::string* why = nullptr);

// Makes every default model that is missing, unusable or an older default, and
// leaves custom models alone (all of them with `force`). Writes one line per model
// to `report`. False when any model could not be written.
bool make_default_models(const std::filesystem::path& folder, bool force, std::string* report = nullptr);

}  // namespace pixorant::modelgen
