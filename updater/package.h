#pragma once
// The update package: a zip whose file members replace installation files by their
// relative path, and whose top-level member "deleted_files.txt" lists installation
// files to delete afterwards. Packages come from the network, so before anything
// changes, the preflight reads the whole package and refuses one that would write,
// delete or follow a link outside the installation, or touch the updater's own folders.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/file_ops.h"

namespace pixorant::updater {

inline constexpr std::string_view kDeletedFilesList = "deleted_files.txt";
inline constexpr std::string_view kTempDir = "temp_update";
inline constexpr std::string_view kBackupDir = "backup_";
inline constexpr std::string_view kNewBackupDir = "backup_.new";
// The lock by which a second updater is refused, in the installation folder.
inline constexpr std::string_view kLockFile = "updater.lock";
// The journal of an install (updater/install_journal.h), in the installation folder.
inline constexpr std::string_view kJournalFile = "update_journal";

// True for the updater's own top-level names, which a package may never touch and a
// backup never holds.
bool is_updater_own_name(std::string_view top_level_name);

// True when a component of the relative path is "data": a backup leaves such paths
// out of its copy of the installation.
bool has_data_component(const fs::path& rel);

// A member name as it lands in the extraction folder: "/" and "\" both separate, a
// drive or root prefix goes, empty and "." components go, ".." takes back the
// component before it (or goes, when there is none). Gives "" when nothing is left.
std::string clean_member_name(std::string_view name);

// A line of the list, trimmed: its installation-relative path ("/" and "\" both
// separate, "." and ".." resolved), or nullopt with `error` for an entry that is
// absolute, drive-qualified, or leaves the installation.
std::optional<fs::path> clean_list_entry(std::string_view entry, std::string* error);

// The lines of the list: strict UTF-8 (else nullopt with `error`), split at LF, CR LF
// or CR, trimmed, blank lines skipped.
std::optional<std::vector<std::string>> list_lines(std::string_view bytes, std::string* error);

// Where `rel` (a cleaned relative path) really lies in the installation `root` (a
// canonical folder): its existing parent resolved through links, as a path relative
// to `root`; nullopt with `error` when that leaves the installation, passes through a
// file, or reaches the updater's own folders.
std::optional<fs::path> resolve_in_installation(const fs::path& root, const fs::path& rel, std::string* error);

struct PackageMember {
  std::uint64_t index = 0;
  std::string name;             // cleaned, "/"-separated
  std::optional<mode_t> mode;   // from the member's Unix attributes: 0755 or 0644
  std::uint64_t size = 0;
};

// What the preflight found: everything the installation will do.
struct Plan {
  fs::path root;                        // the installation, canonical
  fs::path package;                     // the zip file
  std::vector<PackageMember> files;     // file members, in archive order
  std::vector<fs::path> deletions;      // list entries, cleaned, in line order
  // Installation files the package overwrites or deletes that a backup would leave
  // out (under an entry named "data"): the backup keeps them besides.
  std::vector<fs::path> keep;
};

struct PreflightResult {
  bool ok = false;
  Plan plan;
  std::string error;
};

// Checks the package `package` against the installation `root` and changes nothing.
// `free_bytes` overrides the free space found on the installation's disk (tests).
PreflightResult preflight(const fs::path& root, const fs::path& package,
                          std::optional<std::uint64_t> free_bytes = std::nullopt);

// Extracts every file member of the plan's package below `dir` (which it creates),
// only there, each file new and never through a link. Throws on any failure,
// a damaged member included.
void extract_package(const Plan& plan, const fs::path& dir, FileOps& ops);

}  // namespace pixorant::updater
