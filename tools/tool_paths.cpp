#include "tool_paths.h"

#include <cstdio>
#include <fstream>

#include "model_install.h"

namespace pixorant::modelgen {

std::filesystem::path executable_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

int write_converted(const std::string& onnx, const std::string& in_path, const std::string& out_path,
                    std::optional<ModelKind> kind, const std::string& what) {
  if (kind) {
    if (const std::string why = check_model(*kind, onnx); !why.empty()) {
      std::fprintf(stderr, "the converted %s does not load: %s\n", what.c_str(), why.c_str());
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
}

}  // namespace pixorant::modelgen
