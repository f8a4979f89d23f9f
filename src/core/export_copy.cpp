/*
 * Finds an unused name in a folder and copies a picture there. copy_without_replacing checks
 * source and folder, resolves links, then walks the numbered names. Its look at a name is a
 * shortcut: the copy itself settles who owns it, and EEXIST sends the loop on.
 */
#include "core/export_copy.h"

#include <cerrno>

#include "core/file_ops.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

// The number goes before the last extension: "a.tar.gz" with n = 2 gives "a.tar(2).gz".
fs::path numbered(const fs::path& file_name, int n) {
  if (n == 0) return file_name;
  return fs::path(file_name.stem().string() + "(" + std::to_string(n) + ")" + file_name.extension().string());
}

}  // namespace

fs::path free_name_in(const fs::path& folder, const fs::path& file_name) {
  std::error_code ec;
  for (int n = 0;; ++n) {
    const fs::path candidate = folder / numbered(file_name, n);
    // symlink_status, so a dangling link also counts as taken.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

CopyOutcome copy_without_replacing(const fs::path& source, const fs::path& folder) {
  CopyOutcome r;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    r.error = source.string() + " is no file";
    return r;
  }
  if (!fs::is_directory(folder, ec)) {
    r.error = folder.string() + " is no folder";
    return r;
  }
  // Taken before links are resolved, so the copy bears the link's name, not its target's.
  const fs::path name = source.filename();
  const fs::path same_name = folder / name;
  // equivalent compares the files, not the spelling of the paths, so a hard link of that name is
  // refused too.
  if (fs::exists(same_name, ec) && fs::equivalent(source, same_name, ec)) {
    r.error = "cannot copy " + source.string() + " onto itself";
    return r;
  }
  // The bytes of a linked picture, not the link.
  const fs::path real = fs::canonical(source, ec);
  if (ec) {
    r.error = "cannot resolve " + source.string() + ": " + ec.message();
    return r;
  }
  for (int n = 0; n < 100000; ++n) {
    const fs::path target = folder / numbered(name, n);
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    const file_ops::FileOpResult done = file_ops::copy_file_no_overwrite(real, target);
    if (done.ok) {
      r.ok = true;
      r.target = target;
      return r;
    }
    if (done.code != EEXIST) {  // EEXIST: taken meanwhile, try the next name
      r.error = done.error;
      return r;
    }
  }
  r.error = "no free name for " + name.string() + " in " + folder.string();
  return r;
}

}  // namespace pixorant
