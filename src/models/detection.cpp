/*
 * Runs a detector on a picture and reshapes its parallel results into boxes plus box string. Both
 * fronts follow one path: a missing detector or a failed result is thrown inside predict(), so it
 * meets the same catch as errors raised while converting, is logged once, and comes back as no
 * boxes and no text. The face front first copies its matrix rows into plain boxes and may add
 * keypoints.
 */
#include "models/detection.h"

#include <algorithm>

#include "core/logger.h"
#include "models/face_detector.h"
#include "models/yolov8.h"

namespace pixorant {

std::unique_ptr<Detection> Detection::create(const std::string& onnx_path, std::string* error, int concurrency) {
  auto det = YOLOv8::create(onnx_path, 0.3, 0.3, error, concurrency);
  if (!det) return nullptr;
  return std::make_unique<Detection>(std::move(det));
}

Detection::Detection(std::unique_ptr<YOLOv8> detector) : yolov8_detector_(std::move(detector)) {}
// Defaulted here, where YOLOv8 is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
Detection::~Detection() = default;

FrontBoxes Detection::predict(const cv::Mat& img) const {
  try {
    if (!yolov8_detector_) throw std::runtime_error("no jewelry detector");
    const auto found = yolov8_detector_->detect_objects(img);
    if (!found.ok) throw std::runtime_error(found.error);
    // The text swaps the middle pair: box (1, 2, 3, 4) is written as "1.0,3.0,2.0,4.0" before
    // score and class.
    auto [boxes, coord] = find_big_small_box(found.value.boxes, found.value.scores, found.value.class_ids);
    return {std::move(boxes), std::move(coord)};
  } catch (const std::exception& e) {
    app_log().error(std::string("Detection ") + e.what());
    return {{}, std::nullopt};
  }
}

std::unique_ptr<FaceDetection> FaceDetection::create(const std::string& onnx_path, std::string* error,
                                                     int concurrency) {
  // Here `concurrency` comes before `error`, the reverse of the YOLOv8 call.
  auto det = FaceDetector::create(onnx_path, 0.3, 0.3, concurrency, error);
  if (!det) return nullptr;
  return std::make_unique<FaceDetection>(std::move(det));
}

FaceDetection::FaceDetection(std::unique_ptr<FaceDetector> detector) : yolov8_detector_(std::move(detector)) {}
FaceDetection::~FaceDetection() = default;

FrontBoxes FaceDetection::predict(const cv::Mat& img) const {
  try {
    if (!yolov8_detector_) throw std::runtime_error("no face detector");
    const auto found = yolov8_detector_->detect_objects(img);
    if (!found.ok) throw std::runtime_error(found.error);
    const cv::Mat& b = found.value.boxes;
    std::vector<Box> boxes;
    if (!b.empty()) {
      // The layout is checked before the loop because ptr<float> reads raw row memory, four floats
      // at a time.
      if (b.type() != CV_32F || b.dims != 2 || b.cols != 4) throw std::runtime_error("face boxes are not N x 4");
      boxes.reserve(size_t(b.rows));
      for (int i = 0; i < b.rows; ++i) {
        const float* r = b.ptr<float>(i);
        boxes.push_back({r[0], r[1], r[2], r[3]});
      }
    }
    // Probabilities stand in the score field and labels in the label field.
    auto [list, coord] = find_big_small_box(boxes, found.value.probabilities, found.value.labels);
    FrontBoxes out{std::move(list), std::move(coord), {}};
    const cv::Mat& k = found.value.keypoints;
    // Keypoints are optional: a matrix of another shape or type is left out and the boxes are
    // still returned. The row count must match so that row i belongs to box i.
    if (!k.empty() && k.rows == b.rows && k.cols == 12 && k.type() == CV_32F)
      for (int i = 0; i < k.rows; ++i) {
        std::array<float, 12> row{};
        std::copy(k.ptr<float>(i), k.ptr<float>(i) + 12, row.begin());
        out.keypoints.push_back(row);
      }
    return out;
  } catch (const std::exception& e) {
    app_log().error(std::string("FaceDetection ") + e.what());
    return {{}, std::nullopt};
  }
}

}  // namespace pixorant
