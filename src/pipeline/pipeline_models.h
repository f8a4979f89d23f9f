#pragma once
// The models the feature pipeline runs, seen through the few calls it makes. The
// real models (the product and jewelry detectors, the face front, the feature
// extractors) stand behind these; tests put their own in through a factory.
//
// Every detection call may run on up to three threads at once on one object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/pipeline_types.h"

namespace pixorant {

// The product detector's forward pass: the box string of one picture (main subject
// first; the whole-picture item when nothing was found) and the boxes' classes.
struct ProductForward {
  std::optional<std::string> coord;
  std::optional<std::vector<double>> labels;
};

class ProductDetectorModel {
 public:
  virtual ~ProductDetectorModel() = default;
  // `img_input` is the prepared 3 x 416 x 416 input of a scan batch, or empty (a
  // query: the detector prepares it from `origin_img`).
  virtual PipelineOutcome<ProductForward> forward(const cv::Mat& origin_img, const cv::Mat& img_input,
                                                  const std::optional<std::string>& cid, bool sub_class) = 0;
};

// A detector front that gives boxes and their box string: the jewelry detector and
// the face detector. Fronts catch their own failures (an empty box list and no text).
struct BoxesAndCoord {
  std::vector<Box4> boxes;
  std::optional<std::string> coord;
  // The face detector's keypoints of each box (empty when its model gives none).
  std::vector<FaceMarks> marks;
};

class BoxDetectorModel {
 public:
  virtual ~BoxDetectorModel() = default;
  virtual BoxesAndCoord predict(const cv::Mat& img) = 0;
};

// A feature model. A failure comes back as its error text, already logged.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // A list of pictures (RGB), each converted to the model input.
  virtual FeatureResult predict(const std::vector<cv::Mat>& imgs, bool main_body, std::optional<bool> color) = 0;
  // A ready batch of model inputs, N x 3 x size x size (CV_32F).
  virtual FeatureResult predict_batch(const cv::Mat& batch, bool main_body, std::optional<bool> color) = 0;
};

// Builds the models from their files. Each call either gives a working model or
// the reason it could not (missing file, wrong key, unusable graph).
class PipelineModelFactory {
 public:
  virtual ~PipelineModelFactory() = default;
  virtual PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string& path, bool face_rec,
                                                                         int input_size) = 0;
  virtual PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string& path) = 0;
  virtual PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string& path) = 0;
  virtual PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string& path) = 0;
  // True when two models may be built at once from two threads.
  virtual bool builds_concurrently() const { return false; }
};

}  // namespace pixorant
