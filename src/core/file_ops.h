#pragma once
// File operations on the user's files that never replace anything: a copy that
// refuses an existing destination, a move that never replaces (a rename where the
// file system allows it, else a copy that is checked byte for byte before the source
// goes), and a placement that leaves the source in place (a hard link, else the same
// checked copy). Symbolic links are carried as links, never followed; devices, pipes
// and sockets are refused. Every operation answers a result value and never throws.
//
// Used by the data-root move, the picture export (which picks a free "name(1)" style
// name itself and hands it here) and the face tool's copy and move of pictures.

#include <filesystem>
#include <string>

namespace pixorant::file_ops {

struct FileOpResult {
  bool ok = false;
  int code = 0;        // errno of the failure (EEXIST when the destination was taken)
  std::string error;   // what failed, with both paths, for logs and messages
  explicit operator bool() const { return ok; }
};

struct CopyOptions {
  // Take the copy path even where a rename or a hard link would do (tests of the
  // path taken between two file systems).
  bool force_copy = false;
};

// Copies the regular file `src` to `dst`, which must not exist, keeping the
// permission bits and the access and modification times. The bytes go to a
// temporary file beside `dst` (made with O_EXCL, name from temporary_name), are
// synced, read back and compared with the source, and only then renamed to `dst`
// without replacing. On any failure the temporary file is removed and `dst` is
// untouched; the source is never changed. A symbolic link is copied as a link with
// the same target.
FileOpResult copy_file_no_overwrite(const std::filesystem::path& src, const std::filesystem::path& dst);

// Renames `src` to `dst` only when `dst` does not exist (renameat2 RENAME_NOREPLACE,
// or link + unlink where the file system refuses that flag). EEXIST when it exists,
// EXDEV between two file systems; nothing changes on failure.
FileOpResult rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst);

// Moves `src` to `dst` without replacing: rename_no_replace, and between two file
// systems copy_file_no_overwrite followed by removing the source. When the source
// cannot be removed after the copy, the copy is removed again and the move fails.
FileOpResult move_file_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst,
                                  const CopyOptions& options = {});

// Puts a file equal to `src` at `dst` (which must not exist) and leaves `src` where
// it is: a hard link on the same file system, else copy_file_no_overwrite. A
// symbolic link becomes a new link with the same target. `copied` tells which way.
FileOpResult place_file_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst,
                                   const CopyOptions& options = {}, bool* copied = nullptr);

// True when both name regular files of equal bytes, or both are symbolic links
// with the same target. Never follows a link.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// The temporary names copy_file_no_overwrite uses beside a destination named
// `name`: "." + name + ".pixorant-tmp-" + six random letters or digits.
bool is_temporary_name(const std::string& file_name);

}  // namespace pixorant::file_ops
