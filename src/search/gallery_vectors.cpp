#include "search/gallery_vectors.h"

#include <algorithm>

#include "core/utils.h"
#include "db/gallery_key.h"
#include "pipeline/vector_identity.h"

namespace pixorant {

std::string left_out_galleries_text(const std::vector<std::string>& galleries) {
  std::string names;
  for (const std::string& g : galleries) names += (names.empty() ? "" : "、") + g;
  return "以下图库需要重新扫描，未参与搜索：" + names;
}

namespace {

bool is_gallery_record(const std::string& key, const ordered_json& record) {
  return key != "\\" && key != ":" && record.is_object() && !record.empty();
}

// Neither a finished scan's flag nor the identity a whole scan stores: no scan of the
// gallery has ever finished.
bool never_scanned_whole(const ordered_json& record) {
  if (!stored_vector_identity(record).empty()) return false;
  const auto done = record.find("image_storage_complete");
  if (done == record.end()) return true;
  if (done->is_boolean()) return !done->get<bool>();
  if (done->is_number()) return done->get<double>() == 0;
  return done->is_null() || (done->is_string() && done->get_ref<const std::string&>().empty());
}

}  // namespace

std::size_t gallery_record_count(const ordered_json& category_dict) {
  std::size_t n = 0;
  if (category_dict.is_object())
    for (auto it = category_dict.begin(); it != category_dict.end(); ++it) n += is_gallery_record(it.key(), *it);
  return n;
}

std::optional<std::vector<std::string>> galleries_needing_rescan(const ordered_json& category_dict, bool known_only) {
  std::vector<std::string> out;
  if (!category_dict.is_object()) return out;
  for (auto it = category_dict.begin(); it != category_dict.end(); ++it) {
    if (!is_gallery_record(it.key(), *it)) continue;
    std::optional<bool> current = known_only ? vectors_current_if_known(*it) : vectors_current(*it);
    if (!current) return std::nullopt;
    if (!*current) out.push_back(it.key());
  }
  return out;
}

std::optional<StaleVectorsVerdict> stale_vectors_verdict(const ordered_json& category_dict,
                                                         const std::optional<std::string>& gallery, bool known_only) {
  const auto stale = galleries_needing_rescan(category_dict, known_only);
  if (!stale) return std::nullopt;
  StaleVectorsVerdict out;
  if (gallery) {
    const std::string key = gallery_key(*gallery);
    if (std::find(stale->begin(), stale->end(), key) != stale->end())
      out.refusal = never_scanned_whole(category_dict.at(key)) ? kGalleryScanUnfinishedMessage
                                                            : kGalleryNeedsRescanMessage;
  } else if (!stale->empty() && stale->size() == gallery_record_count(category_dict)) {
    // Nothing left to search is said as such, not as an empty hit list.
    out.refusal = kAllGalleriesNeedRescanMessage;
  } else {
    out.left_out = *stale;
  }
  return out;
}

RList without_galleries(RList hits, const std::vector<std::string>& galleries) {
  if (galleries.empty()) return hits;
  std::erase_if(hits, [&](const SearchHit& hit) {
    return std::any_of(galleries.begin(), galleries.end(),
                       [&](const std::string& g) { return is_subpath(hit.path, g); });
  });
  return hits;
}

}  // namespace pixorant
