#pragma once
// Between Qt's variants (what Setting.ini holds) and JSON values (what the settings
// table holds).

#include <QVariant>

#include "core/text_forms.h"

namespace pixorant {

// Null/invalid -> null; bool; integers; reals; texts (and byte arrays as UTF-8);
// lists and string lists -> arrays; maps and hashes -> objects (hash keys sorted).
// Other types: their text form when they have one, else null.
ordered_json variant_to_json(const QVariant& value);
// The reverse: null -> an invalid QVariant, integers -> int when they fit (else
// qlonglong), arrays -> QVariantList, objects -> QVariantMap.
QVariant json_to_variant(const ordered_json& value);
// A variant as one line of text: texts as they are, everything else as its JSON text.
std::string variant_text(const QVariant& value);

}  // namespace pixorant
