/*
 * Keeps an in-memory list of a fixed set of settings in front of SettingsManager. The constructor
 * reads each key once with its default and prints the result; afterwards reads are answered from
 * the list, and changes update the list before going to the file. One lock guards the list,
 * another the creation of the single object.
 */
#include "settings/setting_change_value.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/logger.h"
#include "core/settings.h"
#include "db/variant_json.h"
#include "platform/data_folders.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace {

// Allocated and never freed, so the mutex stays usable while static objects are destroyed at exit.
std::mutex& factory_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unique_ptr<SettingChangeValue>& factory_slot() {
  static auto* slot = new std::unique_ptr<SettingChangeValue>;
  return *slot;
}

QVariant folder_default(const std::string& windows_default) {
  return QString::fromStdString(platform::default_data_folder(windows_default));
}

}  // namespace

SettingChangeValue::SettingChangeValue(SettingsManager& setting) : setting_(&setting) {
  const std::pair<const char*, QVariant> keys[] = {
      {"thumbnail_folder", folder_default(Settings::thumbnail_folder)},
      {"data_index_folder", folder_default(Settings::data_index_folder)},
      {"temp_folder", folder_default(Settings::temp_folder)},
      {"all_data_folder", folder_default(Settings::all_data_folder)},
      {"SCAN_TIME", 168},
      {"SCAN", 1},
      {"USER_EXPERIENCE_PLAN", 1},
      {"set_Window_Flags", 0},
      {"close_window", 1},
      {"thumbnail_Switch", 1},
  };
  ordered_json shown = ordered_json::object();
  for (const auto& [key, def] : keys) {
    const QString k = QString::fromLatin1(key);
    // The default is only held here, not written: a key absent from the file stays absent until
    // set_value changes it.
    QVariant v = setting_->get_value(k, def);
    shown[key] = variant_to_json(v);
    value_dict_.emplace_back(k, std::move(v));
  }
  const std::string line = "SettingChangeValue " + json_dumps(shown) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

QVariant SettingChangeValue::get_value(const QString& key) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [k, v] : value_dict_)
    if (k == key) return v;
  return {};
}

bool SettingChangeValue::set_value(const QString& key, const QVariant& value) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(value_dict_.begin(), value_dict_.end(), [&](const auto& e) { return e.first == key; });
    if (it == value_dict_.end()) {
      app_log().error("SettingChangeValue: 没有这个设置: " + key.toStdString());
      return false;
    }
    // The type is compared too, so replacing the text "1" with the number 1 counts as a change and
    // is written.
    if (it->second.metaType() == value.metaType() && it->second == value) return true;
    it->second = value;
  }
  // Runs after lock_ is released, so readers of the held values do not wait for the file.
  return setting_->set_value(key, value);
}

std::vector<std::pair<QString, QVariant>> SettingChangeValue::values() const {
  std::lock_guard<std::mutex> g(lock_);
  return value_dict_;
}

SettingChangeValue& SettingChangeValueFactory::create_setting_change_value() {
  std::lock_guard<std::mutex> g(factory_mutex());
  auto& slot = factory_slot();
  // Takes the manager's instance mutex while the factory mutex is held; code needing both must
  // keep this order.
  if (!slot) slot.reset(new SettingChangeValue(SettingsManager::instance()));
  return *slot;
}

void SettingChangeValueFactory::reset_for_testing() {
  std::lock_guard<std::mutex> g(factory_mutex());
  factory_slot().reset();
}

}  // namespace pixorant
