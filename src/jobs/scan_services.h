#pragma once
// What scan jobs use of the file helpers and the cached settings, in one place, so
// that tests can stand in for them. The defaults are the shared helpers and the
// process's cached settings.

#include <functional>
#include <string>

namespace pixorant {

struct ScanServices {
  // The thumbnail folder setting ("thumbnail_folder" of the cached settings).
  std::function<std::string()> thumbnail_folder;
  // The path of a picture's thumbnail (the thumbnail folder, the MD5 of the path, ".jpg").
  std::function<std::string(const std::string& image_path)> get_thumbnail_path;
  // A file's modification time as local "%Y-%m-%d %H:%M:%S", "" when it cannot be read.
  std::function<std::string(const std::string& path)> get_update_time;
};

// The process's services; the defaults call the program's own modules.
ScanServices& scan_services();
// Puts the defaults back.
void reset_scan_services();

}  // namespace pixorant
