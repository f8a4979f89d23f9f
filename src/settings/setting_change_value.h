#pragma once
// A per-process copy of ten often-read settings of Setting.ini (the four data
// folders and six switches and numbers), filled once at the first request and
// written through to the file on change. Nobody is notified.

#include <QString>
#include <QVariant>
#include <mutex>
#include <utility>
#include <vector>

namespace pixorant {

class SettingsManager;

class SettingChangeValue {
 public:
  // The held value, or a null QVariant for a key that is not one of the ten. Values
  // come as the settings file gives them: after a restart numbers and switches are
  // texts ("168", "1"); convert with setting_int / setting_switch.
  QVariant get_value(const QString& key) const;
  // Holds `value` and writes it to the settings file when it differs from the held
  // one (type and content); an equal value changes nothing. False for a key that is
  // not one of the ten (nothing changes) or when the file could not be written.
  bool set_value(const QString& key, const QVariant& value);
  // The ten keys and values, in their fixed order.
  std::vector<std::pair<QString, QVariant>> values() const;

 private:
  friend class SettingChangeValueFactory;
  explicit SettingChangeValue(SettingsManager& setting);
  SettingsManager* setting_;
  mutable std::mutex lock_;
  std::vector<std::pair<QString, QVariant>> value_dict_;
};

class SettingChangeValueFactory {
 public:
  // The process's object; the first call makes and fills it (making the settings
  // manager when there is none yet).
  static SettingChangeValue& create_setting_change_value();
  // Forgets the object (see SettingsManager::reset_for_testing).
  static void reset_for_testing();
};

}  // namespace pixorant
