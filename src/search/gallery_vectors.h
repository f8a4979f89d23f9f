#pragma once
// What a search may make of a gallery's stored vectors. A search never scores vectors
// of other models or rules than the current ones: a gallery whose record says its
// vectors came from elsewhere (or does not say, for a gallery stored before records
// said it) is refused alone and left out of a search of all galleries. A gallery
// whose scan did not finish is searched with what it stored, or, when nothing of it
// is searchable yet, refused alone and left out as unfinished.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"
#include "search/search_hit.h"

namespace pixorant {

// The refusals, in the window's words.
inline constexpr const char* kGalleryNeedsRescanMessage =
    "该图库需要重新扫描：它的图片由另一版本的模型识别，请更新文件夹后再搜索";
// A gallery whose scan did not finish and of which nothing is searchable has no
// vectors to be of another version: it is refused as unfinished.
inline constexpr const char* kGalleryScanUnfinishedMessage = "该图库的扫描未完成，请更新文件夹，扫描完成后再搜索";
inline constexpr const char* kAllGalleriesNeedRescanMessage =
    "所有图库都需要重新扫描：它们的图片由另一版本的模型识别，请更新文件夹后再搜索";
inline constexpr const char* kAllGalleriesScanUnfinishedMessage =
    "所有图库的扫描都未完成，请更新文件夹，扫描完成后再搜索";
// Nothing left to search, some galleries of other models and some unfinished: this,
// then "以下图库需要重新扫描：<names>；以下图库的扫描未完成：<names>", then the advice.
inline constexpr const char* kNoGalleryToSearchPrefix = "没有可以搜索的图库：";
inline constexpr const char* kNoGalleryToSearchAdvice = "；请更新文件夹后再搜索";

// Where a gallery's stored vectors stand for a search.
enum class GalleryVerdict {
  Scanned,         // its last scan finished with the current models: searched whole
  PartlyScanned,   // a scan of it runs or stopped part-way; what it stored is searchable
  ScanUnfinished,  // no scan of it finished, and nothing of it is searchable yet
  OtherModel,      // its vectors came from other models or rules: it needs a rescan
};

// What the caller knows of a gallery beside its record.
struct GalleryScanFacts {
  bool scan_cut_off = false;  // a scan of it began and has not ended normally (it may run now)
  bool searchable = false;    // its index file is there
};

// The verdict on the gallery of `record`. `known_only`: from the model digests read
// already, nullopt while one that is needed is not known (the window's thread).
std::optional<GalleryVerdict> gallery_verdict(const ordered_json& record, const GalleryScanFacts& facts,
                                              bool known_only = false);

// What a search of all galleries says of the galleries it left out: those of other
// models, then those whose scan did not finish; "" when none.
std::string left_out_galleries_text(const std::vector<std::string>& other_model,
                                    const std::vector<std::string>& unfinished = {});

// The facts of the gallery with the given key; none when not given.
using GalleryFactsFn = std::function<GalleryScanFacts(const std::string& key)>;

// What a search of `gallery` (nullopt: of all galleries) does about vectors it cannot
// score: refuse (one of the messages above), or leave out these galleries' hits and
// say so (`text`). nullopt with `known_only` while the model digests are not all read.
struct StaleVectorsVerdict {
  std::optional<std::string> refusal;
  std::vector<std::string> left_out;     // every gallery whose hits are dropped
  std::vector<std::string> other_model;  // of those, the ones of other models
  std::vector<std::string> unfinished;   // of those, the ones whose scan did not finish
  std::string text;                      // left_out_galleries_text of the two
};
std::optional<StaleVectorsVerdict> stale_vectors_verdict(const ordered_json& category_dict,
                                                         const std::optional<std::string>& gallery,
                                                         bool known_only = false,
                                                         const GalleryFactsFn& facts_of = {});

// `hits` without those whose path lies in one of `galleries` (gallery keys).
RList without_galleries(RList hits, const std::vector<std::string>& galleries);

}  // namespace pixorant
