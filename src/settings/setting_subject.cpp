/*
 * Holds the current search choices in memory, loads four of them from the settings file at
 * construction, and passes each accepted change to the file and then to the observers of its key.
 * One mutex guards both the values and the observer lists; it is released before the file is
 * written or an observer runs, so an observer may call back into the subject. The factory keeps
 * the single instance behind a separate mutex, and an observer's destructor goes through it to
 * drop its registrations.
 */
#include "settings/setting_subject.h"

#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>

#include "core/logger.h"
#include "db/variant_json.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace {

// Allocated once and never freed, so an observer destroyed during process exit can still lock it.
std::mutex& factory_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
SettingSubject*& factory_slot() {
  static SettingSubject* slot = nullptr;
  return slot;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Looks the subject up without creating one, so destroying an observer never builds it.
SettingObserver::~SettingObserver() {
  if (SettingSubject* s = SettingSubjectFactory::existing()) s->remove_observer_everywhere(this);
}

void SettingObserver::update_param(const QVariant& value) { print_line(variant_text(value)); }

SettingSubject::SettingSubject(SettingsManager& setting) : setting_(&setting) {
  QVariantMap search_param;
  search_param.insert(QStringLiteral("TOP_K"), kDefaultSearchTopK);
  search_param.insert(QStringLiteral("PERCENT"), kDefaultSearchPercent);
  const std::pair<const char*, QVariant> keys[] = {
      {"search_param", search_param},
      {"selected_search_folder", QString("")},
      {"main_body_select_value", QString("")},
      {"switch_state_no", true},
  };
  ordered_json shown = ordered_json::object();
  for (const auto& [key, def] : keys) {
    // The default applies only to a key the file lacks; a stored value may come back as text, such
    // as "true" for the switch, and is held unconverted.
    QVariant v = setting_->get_value(QString::fromLatin1(key), def);
    shown[key] = variant_to_json(v);
    value_dict_.emplace_back(QString::fromLatin1(key), std::move(v));
  }
  // The offered ranges are set anew by every process once it has read the galleries.
  value_dict_.emplace_back(QStringLiteral("folder_list"), QStringList());
  shown["folder_list"] = ordered_json::array();
  print_line("SettingSubject " + json_dumps(shown));
}

QVariant SettingSubject::get_value(const QString& key) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [k, v] : value_dict_)
    if (k == key) return v;
  return {};
}

bool SettingSubject::set_value(const QString& key, const QVariant& value) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(value_dict_.begin(), value_dict_.end(), [&](const auto& e) { return e.first == key; });
    if (it == value_dict_.end()) {
      app_log().error("SettingSubject: 没有这个设置: " + key.toStdString());
      return false;
    }
    // The type is compared too because QVariant can find different numeric types equal: int 120
    // and double 120.0 count as a change here. A held text "true" also differs from bool true, so
    // it is replaced, written and announced.
    if (it->second.metaType() == value.metaType() && it->second == value) return true;
    it->second = value;
  }
  if (!setting_->set_value(key, value)) return false;
  return _notify_observers(key, value);
}

bool SettingSubject::_notify_observers(const QString& key, const QVariant& value) {
  std::vector<SettingObserver*> walk;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = observers_.find(key);
    if (it == observers_.end()) return true;
    walk = it->second;  // a copy: observers may register, remove or change values meanwhile
  }
  for (SettingObserver* obs : walk) {
    {
      // An observer removed (or destroyed) during the walk is not called.
      std::lock_guard<std::mutex> g(lock_);
      // The lock ends with this block, before the observer runs, because std::mutex cannot be
      // locked again by the thread that holds it.
      const auto& now = observers_[key];
      if (std::find(now.begin(), now.end(), obs) == now.end()) continue;
    }
    std::ostringstream who;
    who << static_cast<const void*>(obs);
    print_line("SettingSubject notify " + who.str() + " " + key.toStdString() + " " + variant_text(value));
    try {
      obs->update_param(value);
    } catch (const std::exception& e) {
      app_log().error("SettingSubject: 通知 " + key.toStdString() + " 失败: " + e.what());
      // The held value and the file keep the change; only the rest of the walk is dropped.
      return false;
    } catch (...) {
      app_log().error("SettingSubject: 通知 " + key.toStdString() + " 失败");
      return false;
    }
  }
  return true;
}

void SettingSubject::register_observer(const QString& key, SettingObserver* observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> g(lock_);
  observers_[key].push_back(observer);
}

void SettingSubject::remove_observer(const QString& key, SettingObserver* observer) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = observers_.find(key);
  if (it == observers_.end()) return;
  auto pos = std::find(it->second.begin(), it->second.end(), observer);
  if (pos != it->second.end()) it->second.erase(pos);
}

void SettingSubject::remove_observer_everywhere(SettingObserver* observer) {
  std::lock_guard<std::mutex> g(lock_);
  // Walks every key because an observer does not record where it registered.
  for (auto& [k, list] : observers_) list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

std::vector<SettingObserver*> SettingSubject::observers(const QString& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = observers_.find(key);
  return it == observers_.end() ? std::vector<SettingObserver*>{} : it->second;
}

SettingSubject& SettingSubjectFactory::create_setting_subject() {
  // Held through construction, so simultaneous first callers wait and get the same subject.
  std::lock_guard<std::mutex> g(factory_mutex());
  SettingSubject*& slot = factory_slot();
  if (!slot) slot = new SettingSubject(SettingsManager::instance());
  return *slot;
}

SettingSubject* SettingSubjectFactory::existing() {
  std::lock_guard<std::mutex> g(factory_mutex());
  return factory_slot();
}

void SettingSubjectFactory::reset_for_testing() {
  std::lock_guard<std::mutex> g(factory_mutex());
  // References handed out earlier dangle from here on; observers that outlive the subject find no
  // instance and skip their removal.
  delete factory_slot();
  factory_slot() = nullptr;
}

}  // namespace pixorant
