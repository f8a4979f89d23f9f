#pragma once
// A search never scores vectors of other models or rules than the current ones: a
// gallery whose record says its vectors came from elsewhere (or does not say, for a
// gallery stored before records said it) is refused alone and left out of a search
// of all galleries.

#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"
#include "search/search_hit.h"

namespace pixorant {

// The refusals, in the window's words.
inline constexpr const char* kGalleryNeedsRescanMessage =
    "该图库需要重新扫描：它的图片由另一版本的模型识别，请更新文件夹后再搜索";
// A gallery no scan has finished (its first one failed or was cut off) has no
// vectors to be of another version: it is refused as unfinished.
inline constexpr const char* kGalleryScanUnfinishedMessage = "该图库的扫描未完成，请更新文件夹，扫描完成后再搜索";
inline constexpr const char* kAllGalleriesNeedRescanMessage =
    "所有图库都需要重新扫描：它们的图片由另一版本的模型识别，请更新文件夹后再搜索";
// What a search of all galleries says of the galleries it left out.
std::string left_out_galleries_text(const std::vector<std::string>& galleries);

// The keys of `category_dict` (the stored gallery records) whose vectors are not the
// current models' (see vectors_current), in stored order. `known_only`: from the
// model digests read already, nullopt while one is not known (the window's thread).
std::optional<std::vector<std::string>> galleries_needing_rescan(const ordered_json& category_dict,
                                                                 bool known_only = false);

// How many gallery records `category_dict` holds (as galleries_needing_rescan counts them).
std::size_t gallery_record_count(const ordered_json& category_dict);

// What a search of `gallery` (nullopt: of all galleries) does about stale vectors:
// refuse (one of the messages above), or leave out these galleries' hits.
// nullopt with `known_only` while the model digests are not all read.
struct StaleVectorsVerdict {
  std::optional<std::string> refusal;
  std::vector<std::string> left_out;
};
std::optional<StaleVectorsVerdict> stale_vectors_verdict(const ordered_json& category_dict,
                                                         const std::optional<std::string>& gallery,
                                                         bool known_only = false);

// `hits` without those whose path lies in one of `galleries` (gallery keys).
RList without_galleries(RList hits, const std::vector<std::string>& galleries);

}  // namespace pixorant
