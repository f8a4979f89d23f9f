/*
 * Holds one process-wide set of replaceable functions, built from the real helpers on first use.
 * The thumbnail folder is read from the settings at each call, not when the set is built.
 */
#include "jobs/scan_services.h"

#include <QString>
#include <QVariant>

#include "core/file_facts.h"
#include "core/thumbnail.h"
#include "settings/setting_change_value.h"

namespace pixorant {

namespace {

ScanServices defaults() {
  return ScanServices{
      [] {
        return SettingChangeValueFactory::create_setting_change_value()
            .get_value(QStringLiteral("thumbnail_folder"))
            .toString()
            .toStdString();
      },
      [](const std::string& image_path) { return get_thumbnail_path(image_path).string(); },
      [](const std::string& path) { return get_update_time(path); },
  };
}

}  // namespace

ScanServices& scan_services() {
  static ScanServices s = defaults();
  return s;
}

// Assigns into the same object, so references already taken see the defaults again.
void reset_scan_services() { scan_services() = defaults(); }

}  // namespace pixorant
