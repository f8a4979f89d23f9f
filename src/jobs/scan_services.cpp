#include "jobs/scan_services.h"

#include "core/file_facts.h"
#include "core/thumbnail.h"

namespace pixorant {

namespace {

ScanServices defaults() {
  return ScanServices{
      [] { return thumbnail_folder(); },
      [](const std::string& image_path) { return get_thumbnail_path(image_path).string(); },
      [](const std::string& path) { return get_update_time(path); },
  };
}

}  // namespace

ScanServices& scan_services() {
  static ScanServices s = defaults();
  return s;
}

void reset_scan_services() { scan_services() = defaults(); }

}  // namespace pixorant
