#pragma once
// The backup of the installation that an update makes before it changes a file, and
// the rollback that puts back what the update changed. The backup is built in
// "backup_.new" and becomes "backup_" only once complete; a rollback works from a
// complete backup only, undoing the update's journal in reverse, so it never empties
// the installation ("data" and the running updater stay where they are).

#include <filesystem>
#include <string>
#include <vector>

#include "updater/file_ops.h"

namespace pixorant::updater {

// The names among one folder's entry names that a backup leaves out: "data" (exact
// letter case), at every depth, file or folder.
std::vector<std::string> ignore_folder(const fs::path& path, const std::vector<std::string>& filenames);

// What an update did, in order, as paths relative to the installation.
struct JournalEntry {
  enum Kind { CreatedDir, CreatedFile, Replaced } kind;  // Replaced: overwritten or deleted
  fs::path rel;
};
using Journal = std::vector<JournalEntry>;

// Makes the complete backup of the installation `root` (canonical): its tree without
// entries named "data" and without the updater's own folders, links as links, with
// modes and times; besides it, the files of `keep` (installation-relative, under an
// entry named "data") that the update will overwrite or delete. An earlier backup is
// replaced only once the new one is complete. Throws on failure, leaving the
// installation and any earlier backup unchanged.
void backup_software(const fs::path& root, const std::vector<fs::path>& keep, FileOps& ops);

// True when root/"backup_" is a backup that was completed.
bool backup_complete(const fs::path& root);

// Undoes `journal` in reverse from the complete backup of `root`: what the update
// created goes, what it replaced comes back. Goes on past a failure; gives the
// failures (none when everything was put back). Without a complete backup it
// changes nothing and gives that as its failure.
std::vector<std::string> restore_backup(const fs::path& root, const Journal& journal, FileOps& ops);

}  // namespace pixorant::updater
