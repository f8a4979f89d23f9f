#pragma once
// The process-wide search choices (search parameters, gallery range, subject
// category, subject switch, the offered ranges), written through to Setting.ini and
// announced to the observers registered for the changed key, synchronously on the
// calling thread, in registration order.

#include <QString>
#include <QVariant>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pixorant {

// The search choices a user has not set: how many hits, and the minimum score in
// percent (chosen on changed copies against the best unrelated pictures of the
// feature model; see the benchmark). A stored choice is kept.
inline constexpr int kDefaultSearchTopK = 120;
inline constexpr int kDefaultSearchPercent = 35;

class SettingsManager;

// Base of the controls that follow a search choice. An observer removes itself from
// the subject when it is destroyed, so it is never called afterwards.
class SettingObserver {
 public:
  SettingObserver() = default;
  SettingObserver(const SettingObserver&) {}  // registrations are not copied
  SettingObserver& operator=(const SettingObserver&) { return *this; }
  virtual ~SettingObserver();
  // The new value of a key this observer registered for. The default prints it.
  virtual void update_param(const QVariant& value);
};

class SettingSubject {
 public:
  // The held value, or a null QVariant for a key that is not one of the five.
  QVariant get_value(const QString& key) const;
  // When `value` differs from the held one (type and content; equal maps and lists
  // are equal): holds it, writes it to Setting.ini, then calls the key's observers.
  // Equal values end here (true). False for a key that is not one of the five
  // (nothing changes), when the file could not be written (no observer called), or
  // when an observer failed (the later ones are not called).
  bool set_value(const QString& key, const QVariant& value);
  // Appends `observer` to the key's list (any key; twice means called twice).
  void register_observer(const QString& key, SettingObserver* observer);
  // Removes the first registration of `observer` under `key`, if any.
  void remove_observer(const QString& key, SettingObserver* observer);
  // Removes every registration of `observer` (what an observer's destructor does).
  void remove_observer_everywhere(SettingObserver* observer);
  // The registrations under `key`, in order.
  std::vector<SettingObserver*> observers(const QString& key) const;

 private:
  friend class SettingSubjectFactory;
  explicit SettingSubject(SettingsManager& setting);
  bool _notify_observers(const QString& key, const QVariant& value);

  SettingsManager* setting_;
  mutable std::mutex lock_;
  std::vector<std::pair<QString, QVariant>> value_dict_;
  std::map<QString, std::vector<SettingObserver*>> observers_;
};

class SettingSubjectFactory {
 public:
  // The process's subject; the first call makes and fills it.
  static SettingSubject& create_setting_subject();
  // The subject when one exists, else nullptr (never makes one).
  static SettingSubject* existing();
  // Forgets the subject (see SettingsManager::reset_for_testing).
  static void reset_for_testing();
};

}  // namespace pixorant
