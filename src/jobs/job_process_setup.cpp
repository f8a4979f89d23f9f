/*
 * Hands a parent's settings file and key file to its job processes as prefixed arguments, which
 * the parent builds and the child parses. The child applies them before its thumbnail folder is
 * looked up, because that lookup reads the settings store made here. The argument provider is
 * shared under a mutex.
 */
#include "jobs/job_process_setup.h"

#include <atomic>

#include <QString>
#include <QVariant>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/settings.h"
#include "core/thumbnail.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace {

std::mutex g_mutex;
std::function<std::vector<std::string>()> g_provider;

std::string absolute_text(const std::filesystem::path& p) {
  std::error_code ec;
  const auto a = std::filesystem::absolute(p, ec);
  // Without a usable absolute form the path goes out as given. Normalizing is purely textual:
  // "/a/b/../c" becomes "/a/c" and no symbolic link is followed.
  return ec ? p.string() : a.lexically_normal().string();
}

std::vector<std::string> default_arguments() {
  const QString settings_file = SettingsManager::instance().file_name();
  return {std::string(kSettingsFileArg) + absolute_text(settings_file.toStdString()),
          std::string(kKeyFileArg) + absolute_text(Settings::key_file())};
}

}  // namespace

std::vector<std::string> job_process_arguments() {
  std::function<std::vector<std::string>()> provider;
  {
    // Only the copy is made under the lock. The provider runs after it is released, so one that
    // replaces the provider itself does not deadlock.
    std::lock_guard lk(g_mutex);
    provider = g_provider;
  }
  return provider ? provider() : default_arguments();
}

void set_job_process_arguments_provider(std::function<std::vector<std::string>()> provider) {
  std::lock_guard lk(g_mutex);
  g_provider = std::move(provider);
}

namespace {
std::atomic<bool> g_store_given{false};
}  // namespace

bool apply_job_process_arguments(int argc, char** argv, std::string* error) {
  std::string settings_file;
  // Unknown arguments are passed over, and of a repeated one the last counts. The key file takes
  // effect here even when no settings file is given.
  for (int i = 2; i < argc && argv && argv[i]; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with(kSettingsFileArg)) settings_file = std::string(a.substr(std::string_view(kSettingsFileArg).size()));
    if (a.starts_with(kKeyFileArg)) Settings::set_key_file(std::string(a.substr(std::string_view(kKeyFileArg).size())));
  }
  // An argument with nothing after its "=" counts as absent too.
  if (settings_file.empty()) return true;
  SettingsManager& store = SettingsManager::instance(QString::fromStdString(settings_file));
  if (!store.initialized()) {
    if (error) *error = "the settings store cannot be made: " + store.init_error();
    return false;
  }
  g_store_given.store(true);
  return true;
}

bool job_settings_store_given() { return g_store_given.load(); }

void install_settings_thumbnail_folder() {
  set_thumbnail_folder_provider([] {
    return SettingChangeValueFactory::create_setting_change_value()
        .get_value(QStringLiteral("thumbnail_folder"))
        .toString()
        .toStdString();
  });
}

}  // namespace pixorant
