#pragma once
// The detector fronts: each owns one detector, runs it on a picture and gives back
// what it found twice, as a box list and as the box string `coord` (one item
// "x1,x2,y1,y2,score,label;" per box, in the detector's order, best first).

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "models/box_functions.h"
#include "models/box_string.h"

namespace pixorant {

class YOLOv8;
class FaceDetector;

// What a front's predict() gives: the boxes (x1, y1, x2, y2, a new list the
// caller owns) and their box string. Nothing found: no boxes and an empty text; a
// failure (already logged): no boxes and no text.
struct FrontBoxes {
  std::vector<Box> boxes;
  std::optional<std::string> coord;
  // The face front of a model with keypoints: one row of six (x, y) pixels per box,
  // in box order (see FaceDetections); else empty.
  std::vector<std::array<float, 12>> keypoints;
};

// Turns a detector's parallel results into (box list, box string), every box kept
// in order. The number of class ids sets the count; shorter boxes or scores throw
// std::out_of_range. Numbers are written in their shortest form at their own
// precision (32-bit coordinates as "10.5", class ids as "1").
template <class B, class S, class L>
std::pair<std::vector<BoxOf<B>>, std::string> find_big_small_box(const std::vector<BoxOf<B>>& boxes,
                                                                 const std::vector<S>& scores,
                                                                 const std::vector<L>& class_ids) {
  const size_t n = class_ids.size();
  if (boxes.size() < n || scores.size() < n)
    throw std::out_of_range("index " + std::to_string(std::min(boxes.size(), scores.size())) +
                            " is out of bounds for the boxes and scores");
  std::pair<std::vector<BoxOf<B>>, std::string> out;
  out.first.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const BoxOf<B>& b = boxes[i];
    out.second += coord_number(b[0]) + "," + coord_number(b[2]) + "," + coord_number(b[1]) + "," +
                  coord_number(b[3]) + "," + coord_number(scores[i]) + "," + coord_number(class_ids[i]) + ";";
    out.first.push_back(b);
  }
  return out;
}

// The jewelry detector's front (confidence and overlap thresholds 0.3).
class Detection {
 public:
  // nullptr with `error` set when the model file is missing, cannot be decrypted
  // or is not a jewelry detector. `concurrency`: pictures detected at once.
  static std::unique_ptr<Detection> create(const std::string& onnx_path, std::string* error = nullptr,
                                           int concurrency = 3);
  explicit Detection(std::unique_ptr<YOLOv8> detector);
  ~Detection();

  // Never fails to its caller: an error is logged as "Detection <message>" and
  // gives no boxes and no text. Safe on several threads at once.
  FrontBoxes predict(const cv::Mat& img) const;

  const YOLOv8& yolov8_detector() const { return *yolov8_detector_; }

 private:
  std::unique_ptr<YOLOv8> yolov8_detector_;
};

// The face detector's front (probability and overlap thresholds handed to the
// detector: 0.3 and 0.3). In the box string each face's probability stands in the
// score field and its label in the label field.
class FaceDetection {
 public:
  // nullptr with `error` set when the model file is missing, cannot be decrypted
  // or is not a face detector. `concurrency`: pictures detected at once.
  static std::unique_ptr<FaceDetection> create(const std::string& onnx_path, std::string* error = nullptr,
                                               int concurrency = 3);
  explicit FaceDetection(std::unique_ptr<FaceDetector> detector);
  ~FaceDetection();

  // Never fails to its caller: an error is logged as "FaceDetection <message>"
  // and gives no boxes and no text. Safe on several threads at once.
  FrontBoxes predict(const cv::Mat& img) const;

  const FaceDetector& yolov8_detector() const { return *yolov8_detector_; }

 private:
  std::unique_ptr<FaceDetector> yolov8_detector_;
};

}  // namespace pixorant
