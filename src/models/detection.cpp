#include "models/detection.h"

#include "core/logger.h"
#include "models/yolov8.h"

namespace pixorant {

std::unique_ptr<Detection> Detection::create(const std::string& onnx_path, std::string* error, int concurrency) {
  auto det = YOLOv8::create(onnx_path, 0.3, 0.3, error, concurrency);
  if (!det) return nullptr;
  return std::make_unique<Detection>(std::move(det));
}

Detection::Detection(std::unique_ptr<YOLOv8> detector) : yolov8_detector_(std::move(detector)) {}
Detection::~Detection() = default;

FrontBoxes Detection::predict(const cv::Mat& img) const {
  try {
    if (!yolov8_detector_) throw std::runtime_error("no jewelry detector");
    const auto found = yolov8_detector_->detect_objects(img);
    if (!found.ok) throw std::runtime_error(found.error);
    auto [boxes, coord] = find_big_small_box(found.value.boxes, found.value.scores, found.value.class_ids);
    return {std::move(boxes), std::move(coord)};
  } catch (const std::exception& e) {
    app_log().error(std::string("Detection ") + e.what());
    return {{}, std::nullopt};
  }
}

}  // namespace pixorant
