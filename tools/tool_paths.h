#pragma once
// Command-line helpers shared by the model tools.

#include <filesystem>
#include <optional>
#include <string>

#include "models/model_layouts.h"

namespace pixorant::modelgen {

// The folder of the running executable (the installation folder for the tools
// built there).
std::filesystem::path executable_folder();

// The end of a converter's run: checks that `onnx` loads with the layout of `kind`
// (when given; `what` names the model in the message), writes it to `out_path` and
// says so on standard output. Returns the process's exit code.
int write_converted(const std::string& onnx, const std::string& in_path, const std::string& out_path,
                    std::optional<ModelKind> kind, const std::string& what);

}  // namespace pixorant::modelgen
