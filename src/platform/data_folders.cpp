/*
 * Moves default paths on drive D under the user's local data folder, and finds the executable's
 * folder through /proc so that it can become the current folder.
 */
#include "platform/data_folders.h"

#include <unistd.h>

#include <system_error>

#include "core/paths.h"

namespace pixorant::platform {

std::string default_data_folder(std::string_view windows_default) {
  std::string rest;
  if (windows_default.size() >= 2 && (windows_default[0] == 'D' || windows_default[0] == 'd') &&
      windows_default[1] == ':') {
    rest = std::string(windows_default.substr(2));
  } else {
    return std::string(windows_default);
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::string root = generic_text(local_app_data_root());
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The root has lost its trailing slashes, so the rest must start with one: D:\Pixorant\x adds
  // /Pixorant/x to the root, and a bare D: adds just the slash.
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  return root + rest;
}

std::filesystem::path installation_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

bool enter_installation_dir() {
  std::error_code ec;
  std::filesystem::current_path(installation_dir(), ec);
  return !ec;
}

}  // namespace pixorant::platform
