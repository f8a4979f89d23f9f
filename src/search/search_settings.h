#pragma once
// What the search layer reads of the settings store, in one place.

#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"

namespace pixorant {

// The search choices {"TOP_K": n, "PERCENT": x} as the observable settings hold them now.
ordered_json current_search_param();

// The index file of a gallery folder (its record's index_id), or of all galleries
// (id 0) without one; the empty text when the gallery has no usable path, and then,
// when its record could not be read at all (a damaged database), that failure in `error`.
std::string category_index_path(const std::optional<std::string>& category, std::string* error = nullptr);

// The stored gallery records (category_dict), an empty object when there are none;
// a failed read sets `error` as category_index_path does.
ordered_json stored_gallery_records(std::string* error = nullptr);

// Deletes the thumbnails of these pictures from the thumbnail folder; throws when an
// existing thumbnail cannot be deleted.
void delete_thumbnails(const std::vector<std::string>& image_paths);

}  // namespace pixorant
