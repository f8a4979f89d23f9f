#pragma once
// Command-line helpers shared by the model tools.

#include <filesystem>

namespace pixorant::modelgen {

// The folder of the running executable (the installation folder for the tools
// built there).
std::filesystem::path executable_folder();

}  // namespace pixorant::modelgen
