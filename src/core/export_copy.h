#pragma once
// Copying a user's picture into a folder without ever replacing a file: the copy gets
// the source's name, or "name(1).ext", "name(2).ext", ... when that name is taken, and
// is made by file_ops::copy_file_no_overwrite (temporary file, times and permission
// bits kept, checked, renamed into place without replacing).

#include <filesystem>
#include <string>

namespace pixorant {

struct CopyOutcome {
  bool ok = false;
  std::filesystem::path target;  // where the copy now lies
  std::string error;             // why not, when !ok
};

// The first of "stem.ext", "stem(1).ext", "stem(2).ext", ... that names no entry in
// `folder` (a test of the moment; copy_without_replacing claims the name atomically).
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::filesystem::path& file_name);

// Copies `source` into `folder` under a free name. Refuses, touching nothing, a source
// that is no regular file, a folder that is none, and a copy onto the source itself
// (the target name already being the source). Never replaces or truncates a file.
CopyOutcome copy_without_replacing(const std::filesystem::path& source, const std::filesystem::path& folder);

}  // namespace pixorant
