#pragma once
// The walk of a gallery folder tree, shared by the scan and the picture count.
// Folder links are followed unless one leads back up the chain of folders that led
// to it, so a loop ends; the data root is passed over, since a gallery that holds it
// (a home folder, say) would otherwise take in the program's own thumbnails.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pixorant {

class AppLog;

struct FolderWalk {
  // Folders left out with everything below them, matched by identity.
  std::vector<std::string> skipped_folders;
  // Asked before each folder is listed; true ends the walk.
  std::function<bool()> stop;
  // Each entry that is no folder (links followed), with its path: the folder's path,
  // "/" and the name.
  std::function<void(const std::filesystem::directory_entry& entry, const std::string& path)> on_file;
  // After each entry of a listing, folder or not.
  std::function<void()> after_entry;
  // A folder below the top one that cannot be listed is passed over; otherwise its
  // error ends the walk.
  bool pass_over_unreadable_subfolders = false;
};

// Walks `folder` and every folder below it, depth first. Throws
// std::filesystem::filesystem_error when `folder` cannot be listed, or a folder below
// it when those are not passed over. False when `walk.stop` ended it.
bool walk_folder_tree(const std::string& folder, const FolderWalk& walk, const AppLog& logger);

// The folder both walks leave out in this process: the data root (all_data_folder)
// of the settings store the process was given; empty without one. Tests replace it;
// an empty function restores the default.
std::string walk_data_root();
void set_walk_data_root_provider(std::function<std::string()> provider);

}  // namespace pixorant
