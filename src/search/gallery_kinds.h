#pragma once
// Face vectors (the face recogniser's) and picture or subject vectors (the feature
// model's) never compare: a search scores a query's vectors only against galleries
// of the same kind. A face gallery has one way of being searched, so it is searched
// as faces whatever the category chooser says; a face search of a gallery of whole
// pictures or subjects is refused, as the chooser must name another category for it;
// a search of all galleries leaves out those of the other kind and says which.

#include <optional>
#include <string>
#include <vector>

#include "core/text_forms.h"

namespace pixorant {

inline constexpr const char* kNotAFaceGalleryMessage =
    "该图库不是人脸图库，无法按人脸搜索：请选择\"人脸\"以外的主体类别，或选择人脸图库后再搜索";
inline constexpr const char* kNoFaceGalleryMessage =
    "所有图库都不是人脸图库，无法按人脸搜索：请选择\"人脸\"以外的主体类别后再搜索";
inline constexpr const char* kSearchedAsFacesNote = "该图库是人脸图库，已按人脸搜索";
inline constexpr const char* kAllSearchedAsFacesNote = "所有图库都是人脸图库，已按人脸搜索";

// What a search of `gallery` (nullopt: of all galleries) with a face query
// (`face_query`) or another one does about the galleries' kinds, among the galleries
// of `category_dict` that `left_out` does not leave out already.
struct GalleryKindsVerdict {
  bool as_faces = false;                 // the search runs as a face search
  std::optional<std::string> refusal;    // the search does not start: why
  std::vector<std::string> other_kind;   // galleries whose hits are dropped, in stored order
  std::optional<std::string> note;       // what the search says of it beside its results
};
GalleryKindsVerdict gallery_kinds_verdict(const ordered_json& category_dict, const std::optional<std::string>& gallery,
                                          bool face_query, const std::vector<std::string>& left_out = {});

}  // namespace pixorant
