#pragma once
// Value types shared by the feature pipeline: outcomes, crops and feature vectors.
// Pictures are cv::Mat in RGB order (CV_8UC3); an empty Mat stands for "no picture".

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

namespace pixorant {

// A result or the text of what went wrong; nothing of the pipeline throws to its caller.
template <class T>
struct PipelineOutcome {
  bool ok = false;
  std::string error;
  T value{};

  static PipelineOutcome success(T v) { return PipelineOutcome{true, {}, std::move(v)}; }
  static PipelineOutcome failure(std::string e) { return PipelineOutcome{false, std::move(e), T{}}; }
};

// Left, top, right, bottom in pixels of the source picture.
using Box4 = std::array<double, 4>;
// A face's six keypoints as (x, y) pixels of the source picture: the person's right
// eye, left eye, nose tip, mouth, right ear, left ear.
using FaceMarks = std::array<double, 12>;

// What every crop path gives: the crops in box order and that path's box string
// (nullopt when the path has none).
struct CropResult {
  std::vector<cv::Mat> cropped_images;
  std::optional<std::string> coord;
};

// One vector per input, in input order.
using FeatureVectors = std::vector<std::vector<float>>;
// The vectors, or the model's error text (the caller tells them apart by the alternative).
using FeatureResult = std::variant<FeatureVectors, std::string>;

inline bool is_feature_error(const FeatureResult& r) { return std::holds_alternative<std::string>(r); }

// The code of the face category: it selects the face detector and the face-feature model.
inline constexpr const char* kFaceCid = "298";
// The default code: all subjects, no category filter.
inline constexpr const char* kAllSubjectsCid = "-2";

inline bool is_face_cid(const std::optional<std::string>& cid) { return cid && *cid == kFaceCid; }

}  // namespace pixorant
