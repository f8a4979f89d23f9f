#pragma once
// The application's search engine: cuts a query picture into its subject crops and
// searches one crop in one index file, answering with the scored hit list. Its
// operations answer result pairs and never throw.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "search/faiss_retrieval.h"
#include "search/query_features.h"

namespace pixorant {

class SQLiteSQLAL;

// A face search (the face category) lists a picture only when it scores at least
// this, whatever lower minimum the search's settings allow: with the trained face
// recogniser the same person in another photograph mostly scores above it, other
// people and pictures stored whole (no face found) mostly below (chosen with
// bench/face_people_bench on a tune set of photographs; README, "Models").
inline constexpr double kFaceSearchMinScore = 50.0;

// The minimum score a search applies, given the settings' minimum `percent`: for a
// face search the higher of it and kFaceSearchMinScore. What the toolbar shows.
inline int applied_min_score(int percent, bool face_search) {
  const int floor = static_cast<int>(std::ceil(kFaceSearchMinScore));
  return face_search ? std::max(percent, floor) : percent;
}

// (flag, payload) of one picture search: the hit list (possibly empty), or the message.
struct SearchResult {
  bool ok = false;
  RList hits;
  std::string message;
};

class Search {
 public:
  // `sql` is not owned and must outlive this object; `detector` is the query side of
  // the feature pipeline (its models loaded). Without `search_param` the search
  // choices come from the process's observable settings.
  Search(SQLiteSQLAL& sql, std::unique_ptr<QueryFeatureSource> detector,
         FaissRetrieval::SearchParamFn search_param = {});

  // (cropped_images, coord) of the pipeline's detection, unchanged.
  QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid = "-2", bool sub_class = false);

  // The retrieval's load_index: (true, index) or (false, message).
  IndexLoadResult faiss_load_index(const std::string& index_path);

  // Embeds `img` (a batch of one) and searches it in the file at `index_path`:
  // (true, hits), or (false, the prediction's or retrieval's message). The index file
  // is not read when the prediction fails. A face search keeps only the hits of at
  // least kFaceSearchMinScore.
  SearchResult pic_search_pic(const std::string& index_path, const cv::Mat& img, bool main_body, bool color,
                              const std::string& cid);

  // pic_search_pic in the index file of `gallery` (nullopt: all galleries) as the
  // settings store names it: (false, "索引不存在") when the gallery has no index file,
  // (false, "查询失败: <img.db>: <the database's message>") when its record cannot be
  // read, which is damage and not a missing index. A gallery whose vectors came from
  // other models than the installed ones, or whose unfinished scan left nothing
  // searchable, is refused (see gallery_vectors.h); a search of all galleries leaves
  // such galleries' hits out and says which in the message (a refusal when none is
  // left). Galleries of the other kind than the query's (faces or not) are searched,
  // refused or left out as gallery_kinds_verdict says, and the message says so.
  SearchResult gallery_search_pic(const std::optional<std::string>& gallery, const cv::Mat& img, bool main_body,
                                  bool color, const std::string& cid);

  SQLiteSQLAL& sql;
  FaissRetrieval& index() { return *index_; }
  QueryFeatureSource& image_feature_detector() { return *image_feature_detector_; }

 private:
  std::unique_ptr<FaissRetrieval> index_;
  std::unique_ptr<QueryFeatureSource> image_feature_detector_;
};

}  // namespace pixorant
