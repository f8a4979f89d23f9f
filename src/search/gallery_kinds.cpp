/*
 * Splits galleries into face and non-face by their records and turns that split into a verdict:
 * run as a face search, refuse, or drop hits of the other kind with a note. A named gallery is
 * judged alone. Without one, the galleries are sorted into two lists first, and which list is
 * empty decides the outcome.
 */
#include "search/gallery_kinds.h"

#include <algorithm>

#include "db/gallery_key.h"
#include "pipeline/vector_identity.h"

namespace pixorant {

namespace {

bool is_faces(const ordered_json& record) { return vector_kind_of(record) == VectorKind::Faces; }

std::string joined(const std::vector<std::string>& galleries) {
  std::string out;
  for (const std::string& g : galleries) out += (out.empty() ? "" : "、") + g;
  return out;
}

}  // namespace

GalleryKindsVerdict gallery_kinds_verdict(const ordered_json& category_dict, const std::optional<std::string>& gallery,
                                          bool face_query, const std::vector<std::string>& left_out) {
  GalleryKindsVerdict out;
  if (!category_dict.is_object()) return out;
  if (gallery) {
    const auto it = category_dict.find(gallery_key(*gallery));
    // An unknown or empty record gives the default verdict, so this check neither refuses nor
    // alters the search.
    if (it == category_dict.end() || !it->is_object() || it->empty()) return out;  // nothing known of it
    if (is_faces(*it) && !face_query) {
      out.as_faces = true;
      out.note = kSearchedAsFacesNote;
    } else if (!is_faces(*it) && face_query) {
      out.refusal = kNotAFaceGalleryMessage;
    }
    return out;
  }
  std::vector<std::string> faces, others;
  for (auto it = category_dict.begin(); it != category_dict.end(); ++it) {
    if (it.key() == "\\" || it.key() == ":" || !it->is_object() || it->empty()) continue;
    // Skipped before the split, so these galleries cannot sway it: if the only picture galleries
    // are in left_out, a picture query finds others empty and runs as faces.
    if (std::find(left_out.begin(), left_out.end(), it.key()) != left_out.end()) continue;
    (is_faces(*it) ? faces : others).push_back(it.key());
  }
  if (face_query) {
    if (faces.empty() && !others.empty()) {
      out.refusal = kNoFaceGalleryMessage;
    } else if (!others.empty()) {
      // With face gallery A and picture galleries B and C, a face query drops B and C, while a
      // picture query drops A.
      out.other_kind = others;
      out.note = "以下图库不是人脸图库，未参与人脸搜索：" + joined(others);
    }
  } else if (others.empty() && !faces.empty()) {
    // Only face galleries to search: searched as faces, as each of them alone is.
    out.as_faces = true;
    out.note = kAllSearchedAsFacesNote;
  } else if (!faces.empty()) {
    out.other_kind = faces;
    out.note = "以下人脸图库未参与搜索（请选择\"人脸\"类别搜索它们）：" + joined(faces);
  }
  return out;
}

}  // namespace pixorant
