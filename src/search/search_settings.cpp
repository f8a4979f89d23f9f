#include "search/search_settings.h"

#include <stdexcept>

namespace pixorant {

// The settings store is not part of this build yet: callers name their paths and
// thumbnail deleter themselves, and the search choices are the defaults.
ordered_json current_search_param() { return ordered_json{{"TOP_K", 120}, {"PERCENT", 30}}; }

std::string category_index_path(const std::optional<std::string>&) { return {}; }

void delete_thumbnails(const std::vector<std::string>& image_paths) {
  if (!image_paths.empty()) throw std::runtime_error("no thumbnail folder known");
}

}  // namespace pixorant
