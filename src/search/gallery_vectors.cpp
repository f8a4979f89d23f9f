/*
 * Judges from a gallery's record, and from facts the caller supplies, whether its stored vectors
 * can be scored, then turns those verdicts into a refusal or a list of galleries to leave out.
 * gallery_verdict decides for one record; stale_vectors_verdict applies it to the named gallery or
 * to each one in the dictionary and words the result. without_galleries then drops hits by path,
 * given such a list of keys.
 */
#include "search/gallery_vectors.h"

#include <algorithm>

#include "core/utils.h"
#include "db/gallery_key.h"
#include "pipeline/vector_identity.h"

namespace pixorant {

namespace {

std::string joined(const std::vector<std::string>& galleries) {
  std::string names;
  for (const std::string& g : galleries) names += (names.empty() ? "" : "、") + g;
  return names;
}

bool is_gallery_record(const std::string& key, const ordered_json& record) {
  return key != "\\" && key != ":" && record.is_object() && !record.empty();
}

// The record says that a scan of the gallery finished once (image_storage_complete set).
bool stored_whole_once(const ordered_json& record) {
  // The flag may be stored as a boolean, a number or a string. A missing key, null, 0 or an empty
  // string counts as not finished.
  const auto done = record.find("image_storage_complete");
  if (done == record.end()) return false;
  if (done->is_boolean()) return done->get<bool>();
  if (done->is_number()) return done->get<double>() != 0;
  return done->is_string() && !done->get_ref<const std::string&>().empty();
}

}  // namespace

std::string left_out_galleries_text(const std::vector<std::string>& other_model,
                                    const std::vector<std::string>& unfinished) {
  std::string out;
  if (!other_model.empty()) out = "以下图库需要重新扫描，未参与搜索：" + joined(other_model);
  if (!unfinished.empty())
    out += (out.empty() ? "" : "；") + std::string("以下图库的扫描未完成，未参与搜索：") + joined(unfinished);
  return out;
}

std::optional<GalleryVerdict> gallery_verdict(const ordered_json& record, const GalleryScanFacts& facts,
                                              bool known_only) {
  // Either sign is enough: a gallery completed once but cut off in a later scan is unfinished too.
  const bool unfinished = facts.scan_cut_off || !stored_whole_once(record);
  if (stored_vector_identity(record).empty()) {
    // No identity: a gallery stored before records kept one, whose vectors cannot be
    // told from another model's; or one whose first scan ended before it said
    // anything, which has nothing to score yet.
    return stored_whole_once(record) ? GalleryVerdict::OtherModel : GalleryVerdict::ScanUnfinished;
  }
  const std::optional<bool> current = known_only ? vectors_current_if_known(record) : vectors_current(record);
  if (!current) return std::nullopt;
  // A scan cut off during a rescan for other models leaves their vectors beside the new.
  if (!*current) return GalleryVerdict::OtherModel;
  if (!unfinished) return GalleryVerdict::Scanned;
  // A current gallery with a cut-off scan is PartlyScanned if its index file is there,
  // ScanUnfinished if not.
  return facts.searchable ? GalleryVerdict::PartlyScanned : GalleryVerdict::ScanUnfinished;
}

std::optional<StaleVectorsVerdict> stale_vectors_verdict(const ordered_json& category_dict,
                                                         const std::optional<std::string>& gallery, bool known_only,
                                                         const GalleryFactsFn& facts_of) {
  StaleVectorsVerdict out;
  if (!category_dict.is_object()) return out;
  const auto verdict_of = [&](const std::string& key, const ordered_json& record) {
    // Without facts_of both facts are false, so a gallery with current vectors whose record is not
    // complete comes out as ScanUnfinished, never PartlyScanned.
    return gallery_verdict(record, facts_of ? facts_of(key) : GalleryScanFacts{}, known_only);
  };
  if (gallery) {
    const std::string key = gallery_key(*gallery);
    const auto it = category_dict.find(key);
    // A gallery with no usable record gets an empty verdict: no refusal and nothing left out.
    if (it == category_dict.end() || !is_gallery_record(key, *it)) return out;
    const std::optional<GalleryVerdict> v = verdict_of(key, *it);
    if (!v) return std::nullopt;
    if (*v == GalleryVerdict::OtherModel) out.refusal = kGalleryNeedsRescanMessage;
    if (*v == GalleryVerdict::ScanUnfinished) out.refusal = kGalleryScanUnfinishedMessage;
    return out;
  }
  std::size_t galleries = 0;
  for (auto it = category_dict.begin(); it != category_dict.end(); ++it) {
    if (!is_gallery_record(it.key(), *it)) continue;
    ++galleries;
    const std::optional<GalleryVerdict> v = verdict_of(it.key(), *it);
    // One undecided gallery voids the whole answer, including what was gathered so far, since a
    // partial list would let that gallery's hits through unjudged.
    if (!v) return std::nullopt;
    if (*v == GalleryVerdict::OtherModel) out.other_model.push_back(it.key());
    else if (*v == GalleryVerdict::ScanUnfinished) out.unfinished.push_back(it.key());
    else continue;
    out.left_out.push_back(it.key());
  }
  // The first test keeps a dictionary without galleries, where 0 equals 0, from being refused.
  // With three galleries, two of other models and one unfinished, 3 equals 3 and the mixed refusal
  // is built; were one of them scanned, 2 against 3 would give only the text below.
  if (!out.left_out.empty() && out.left_out.size() == galleries) {
    // Nothing left to search is said as such, not as an empty hit list.
    if (out.unfinished.empty()) out.refusal = kAllGalleriesNeedRescanMessage;
    else if (out.other_model.empty()) out.refusal = kAllGalleriesScanUnfinishedMessage;
    else
      out.refusal = std::string(kNoGalleryToSearchPrefix) + "以下图库需要重新扫描：" + joined(out.other_model) +
                    "；以下图库的扫描未完成：" + joined(out.unfinished) + kNoGalleryToSearchAdvice;
    return out;
  }
  out.text = left_out_galleries_text(out.other_model, out.unfinished);
  return out;
}

RList without_galleries(RList hits, const std::vector<std::string>& galleries) {
  if (galleries.empty()) return hits;
  // Nothing refills the places of dropped hits, so the result can be shorter than the list passed
  // in.
  std::erase_if(hits, [&](const SearchHit& hit) {
    return std::any_of(galleries.begin(), galleries.end(),
                       [&](const std::string& g) { return is_subpath(hit.path, g); });
  });
  return hits;
}

}  // namespace pixorant
