#pragma once
// What the search front needs of the feature pipeline for a query picture: its
// subject crops and the feature vector of one crop. The pipeline's
// ImageFeatureDetector serves it through DetectorQueryFeatures; tests give their own.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

namespace pixorant {

// The crops of a query picture (RGB, main subject first) and the box string of the
// detections; or, when the detection itself failed, its error text.
struct QueryCrops {
  bool ok = true;
  std::string error;
  std::vector<cv::Mat> cropped_images;
  std::optional<std::string> coord;
};

// One vector per picture handed in, or the model's error text.
using QueryFeatureResult = std::variant<std::vector<std::vector<float>>, std::string>;

class QueryFeatureSource {
 public:
  virtual ~QueryFeatureSource() = default;
  // Cuts `img` (RGB) into its subject crops for category code `cid`.
  virtual QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid, bool sub_class) = 0;
  // The feature vector of `img` as a batch of one: the face-feature model for "298",
  // else the picture feature model.
  virtual QueryFeatureResult feature_predict(const cv::Mat& img, bool main_body, bool color,
                                             const std::string& cid) = 0;
};

}  // namespace pixorant
