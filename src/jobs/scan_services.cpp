#include "jobs/scan_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/settings.h"
#include "core/text_forms.h"
#include "core/utils.h"
#include "platform/data_folders.h"

namespace pixorant {

namespace {

std::string default_thumbnail_folder() { return platform::default_data_folder(Settings::thumbnail_folder); }

std::string default_thumbnail_path(const std::string& image_path) {
  const std::string folder = scan_services().thumbnail_folder();
  return (std::filesystem::path(folder) / (generate_md5(image_path) + ".jpg")).string();
}

std::string default_update_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("%s: '%s'\n", std::strerror(errno), path.c_str());
    return "";
  }
  return local_time_text(static_cast<std::time_t>(st.st_mtime));
}

ScanServices defaults() {
  return ScanServices{&default_thumbnail_folder, &default_thumbnail_path, &default_update_time};
}

}  // namespace

ScanServices& scan_services() {
  static ScanServices s = defaults();
  return s;
}

void reset_scan_services() { scan_services() = defaults(); }

}  // namespace pixorant
