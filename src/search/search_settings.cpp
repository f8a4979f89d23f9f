/*
 * Gathers the settings and thumbnail calls that searching needs behind free functions. The search
 * choices come from the observable settings subject and pass through number_of, while index paths
 * and gallery records come from the SettingsManager singleton. Read failures travel in `error`;
 * only delete_thumbnails turns one into an exception.
 */
#include "search/search_settings.h"

#include <QVariantMap>

#include <charconv>
#include <stdexcept>

#include "core/thumbnail.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"

namespace pixorant {

namespace {

// A number held by the settings as a number or as its text; anything else is kept
// as text, so the caller reports it.
ordered_json number_of(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    default:
      break;
  }
  const std::string text = v.toString().trimmed().toStdString();
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  // The number must fill the whole text: "50.5" stops at the dot here and is read as a double
  // below, while "12abc" fails both times and stays text.
  if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return i;
  double d = 0;
  auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec2 == std::errc() && q == text.data() + text.size() && !text.empty()) return d;
  return text;
}

}  // namespace

ordered_json current_search_param() {
  const QVariant value = SettingSubjectFactory::create_setting_subject().get_value(QStringLiteral("search_param"));
  const QVariantMap map = value.toMap();
  ordered_json out = ordered_json::object();
  for (const char* key : {"TOP_K", "PERCENT"}) {
    const auto it = map.find(QString::fromLatin1(key));
    // A choice that is not set is left out rather than given a default, so the caller must handle
    // a missing key.
    if (it != map.end()) out[key] = number_of(*it);
  }
  return out;
}

std::string category_index_path(const std::optional<std::string>& category, std::string* error) {
  return SettingsManager::instance().get_category_index_path(category, error);
}

ordered_json stored_gallery_records(std::string* error) {
  ordered_json dict = SettingsManager::instance().get_database_value("category_dict", ordered_json::object(), error);
  // A stored value of another type, such as null, also becomes an empty object, so callers can
  // iterate without checking.
  return dict.is_object() ? dict : ordered_json::object();
}

void delete_thumbnails(const std::vector<std::string>& image_paths) {
  std::string error;
  if (!del_thumbnail_path(image_paths, &error)) throw std::runtime_error(error);
}

}  // namespace pixorant
