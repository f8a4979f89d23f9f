/*
 * Turns a folder into one canonical path text, falling back to purely textual folding when the
 * file system cannot resolve it, so that different spellings of a folder compare equal.
 */
#include "db/gallery_key.h"

#include <filesystem>
#include <system_error>

namespace pixorant {

std::string gallery_key(std::string_view folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = folder.empty() ? fs::current_path(ec) : fs::path(std::string(folder));
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace pixorant
