/*
 * Converts values between QVariant and JSON, choosing the case by the stored type and recursing
 * into lists and objects. A round trip keeps the content but not each exact type: a Short returns
 * as int, a byte array as QString, a QStringList as QVariantList and a hash as QVariantMap.
 * variant_text builds on the first conversion to give one line of text.
 */
#include "db/variant_json.h"

#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <limits>

namespace pixorant {

ordered_json variant_to_json(const QVariant& v) {
  // Tested before the switch, where a typed but null integer would otherwise read as 0 instead of
  // null.
  if (!v.isValid() || v.isNull()) {
    // A null QString is still a text.
    if (v.metaType().id() == QMetaType::QString) return std::string();
    return nullptr;
  }
  switch (v.metaType().id()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar: return static_cast<int64_t>(v.toLongLong());
    // Unsigned values keep a branch of their own because 18446744073709551615 does not fit
    // int64_t.
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: return static_cast<uint64_t>(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QByteArray: return v.toByteArray().toStdString();
    case QMetaType::QStringList: {
      ordered_json a = ordered_json::array();
      for (const QString& s : v.toStringList()) a.push_back(s.toStdString());
      return a;
    }
    case QMetaType::QVariantList: {
      ordered_json a = ordered_json::array();
      for (const QVariant& e : v.toList()) a.push_back(variant_to_json(e));
      return a;
    }
    case QMetaType::QVariantMap: {
      ordered_json o = ordered_json::object();
      const QVariantMap m = v.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it) o[it.key().toStdString()] = variant_to_json(it.value());
      return o;
    }
    case QMetaType::QVariantHash: {
      const QVariantHash h = v.toHash();
      QStringList keys = h.keys();
      // A hash has no fixed order, so sorting the keys gives equal hashes the same JSON text each
      // time.
      std::sort(keys.begin(), keys.end());
      ordered_json o = ordered_json::object();
      for (const QString& k : keys) o[k.toStdString()] = variant_to_json(h.value(k));
      return o;
    }
    default:
      if (v.canConvert<QString>()) return v.toString().toStdString();
      return nullptr;
  }
}

QVariant json_to_variant(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: return QVariant();
    case ordered_json::value_t::boolean: return QVariant(j.get<bool>());
    case ordered_json::value_t::number_integer: {
      const auto n = j.get<int64_t>();
      // 2147483647 still becomes an int, 2147483648 a qlonglong.
      if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
        return QVariant(static_cast<int>(n));
      return QVariant(static_cast<qlonglong>(n));
    }
    // The JSON parser stores non-negative integers as unsigned, so a plain 5 read from text
    // arrives here. The smallest fitting type wins: int, then qlonglong, and qulonglong only above
    // 9223372036854775807.
    case ordered_json::value_t::number_unsigned: {
      const auto n = j.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return QVariant(static_cast<int>(n));
      if (n <= static_cast<uint64_t>(std::numeric_limits<qlonglong>::max()))
        return QVariant(static_cast<qlonglong>(n));
      return QVariant(static_cast<qulonglong>(n));
    }
    case ordered_json::value_t::number_float: return QVariant(j.get<double>());
    case ordered_json::value_t::string: return QVariant(QString::fromStdString(j.get<std::string>()));
    case ordered_json::value_t::array: {
      QVariantList l;
      for (const auto& e : j) l.push_back(json_to_variant(e));
      return l;
    }
    case ordered_json::value_t::object: {
      QVariantMap m;
      // QVariantMap orders by key, so the object's own order is lost: keys b, a come out as a, b.
      for (auto it = j.begin(); it != j.end(); ++it) m.insert(QString::fromStdString(it.key()), json_to_variant(it.value()));
      return m;
    }
    default: return QVariant();
  }
}

// A text comes out without quotes, but inside a list it keeps them. The text "5" and the number 5
// therefore give the same line, and the type cannot be told from the result.
std::string variant_text(const QVariant& v) {
  if (v.metaType().id() == QMetaType::QString) return v.toString().toStdString();
  return json_dumps(variant_to_json(v));
}

}  // namespace pixorant
