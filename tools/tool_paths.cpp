/*
 * Resolves the /proc/self/exe link, falling back to the current folder when it cannot be read.
 */
#include "tool_paths.h"

namespace pixorant::modelgen {

std::filesystem::path executable_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace pixorant::modelgen
