#pragma once
// Faces in a picture: an encrypted ONNX face model (FACE_DET_KEY) fed the picture
// scaled to fit a 640 x 480 canvas with its proportions kept, centred, as
// (v - 127) / 128 with the bands beside it at the model's neutral grey, answering per
// candidate one score per class column and a box in fractions of the canvas. Column
// 0 is the background; decode() gives every other column's boxes labelled with its
// index, suppressed class by class, mapped back to pixels of the picture. The
// detector reports column 1's faces; column 2, when the model has it, is a second
// model's opinion on them (see kLargeWidth).
//
// Kept proportions matter: the trained detector learnt faces as a camera shows them,
// and a square or tall picture stretched to 4:3 reaches it with every face widened
// by a third or more, which it then mostly misses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/box_functions.h"
#include "models/face_transforms.h"
#include "models/onnx_model.h"
#include "models/yolov8.h"
#include "models/yolox_onnx.h"  // DetectOutcome

namespace pixorant {

struct JewelryDetections;

// N boxes (x1, y1, x2, y2 in pixels of the picture passed in, not clipped; N x 4
// CV_32F), the class column of each and its probability there. Class by class in
// ascending class index, the most probable first within a class; all empty when
// nothing passes.
struct FaceDetections {
  cv::Mat boxes;
  // N x 12 (CV_32F): per box the six (x, y) keypoints in pixels of the picture
  // (the face's right eye, left eye, nose tip, mouth, right ear, left ear, as the
  // person has them), mapped back as the boxes are. Empty when the model gives none.
  cv::Mat keypoints;
  std::vector<int> labels;
  std::vector<float> probabilities;
  std::size_t size() const { return labels.size(); }
};

class FaceDetector {
 public:
  // A candidate that scores above kSecondLookFloor is looked at again in the mirrored
  // picture; it is a face when the better of its two looks is strictly above
  // kProbThreshold and the other one above kSecondLookFloor (compared in 32-bit
  // floats); each class keeps at most kTopK. Chosen by measurement on labelled
  // photographs (docs/models.md, "The face detector").
  static constexpr float kProbThreshold = 0.68f;
  static constexpr float kSecondLookFloor = 0.30f;
  // A model whose scores have a third column gives there a second model's opinion
  // (the short-range model, made for faces near the camera): never a face of its own,
  // it decides the large candidates of column 1. A candidate at least kLargeWidth of
  // the picture's width is a face also when its better look is above kLargeThreshold
  // and the other above kSecondLookFloor, and the second model finds it (a candidate
  // overlapping it by at least half of their union) with its better look above
  // kOpinionThreshold and the other above kSecondLookFloor.
  static constexpr float kLargeWidth = 0.40f;
  static constexpr float kLargeThreshold = 0.55f;
  static constexpr float kOpinionThreshold = 0.70f;
  // The pixel value of the canvas around the picture: the trained detector's own
  // padding (its 0 after it takes the input to -1..1).
  static constexpr double kPadValue = 127.5;
  static constexpr int kTopK = 750;
  static constexpr int kCandidateSize = 750;

  // Loads the encrypted face model at `path`; nullptr with `error` set when it is
  // missing, unreadable, not opened by the key, or of another layout.
  // `concurrency` is how many threads may detect at the same time.
  static std::unique_ptr<FaceDetector> create(const std::string& path, double conf_thres = 0.7,
                                              double iou_thres = 0.3, int concurrency = 3,
                                              std::string* error = nullptr);
  // The same over a loaded model (tests, tools).
  static std::unique_ptr<FaceDetector> from_model(std::unique_ptr<OnnxModel> model, double conf_thres = 0.7,
                                                  double iou_thres = 0.3);

  // Transform, one model run, decoding above kSecondLookFloor, and when a candidate
  // passes it one more run on the mirrored picture; each kept candidate's
  // probability is its better look. Failures (a picture
  // without exactly three 8-bit channels, a failed run, outputs of other shapes) come
  // back as errors. A model with a third output gives the keypoints too.
  // Safe to call from several threads at once.
  DetectOutcome<FaceDetections> detect_objects(const cv::Mat& image) const;
  // One look with another score threshold (measuring tools).
  DetectOutcome<FaceDetections> detect_objects(const cv::Mat& image, float threshold) const;
  // The second look at each candidate of `first` (found on `image`): one run on the
  // picture mirrored left to right, and the best score above kSecondLookFloor of
  // the candidates of the same class there (before suppression, which may keep
  // another of two alike boxes in each look) whose box, mirrored back, overlaps the
  // candidate's by at least half of their union; 0 where none does. An error text
  // when the run fails.
  DetectOutcome<std::vector<float>> mirrored_scores(const cv::Mat& image, const FaceDetections& first) const;
  // The probability a candidate keeps from its two looks, or 0 when it is no face.
  static float second_look(float first, float mirrored);
  // One candidate's looks: its own in the picture and in the mirrored picture, the
  // second model's on the same place in each (0 where it has none), and its box's
  // width in widths of the picture.
  struct Looks {
    float first = 0, mirrored = 0, opinion_first = 0, opinion_mirrored = 0, width = 0;
  };
  // The probability a candidate keeps (its better look), or 0 when it is no face.
  static float decide(const Looks& looks);
  // Each candidate of column 1 above kSecondLookFloor with its looks (both runs), as
  // detect_objects decides them; an error text when a run fails.
  struct Candidates {
    FaceDetections found;     // column 1's candidates, suppressed, at their first look
    std::vector<Looks> looks;  // one for each
  };
  DetectOutcome<Candidates> candidates(const cv::Mat& image) const;
  DetectOutcome<FaceDetections> operator()(const cv::Mat& image) const { return detect_objects(image); }

  // One model run on a 1 x 3 x 480 x 640 tensor: every output, in declared order.
  RunResult inference(const cv::Mat& input_tensor) const;

  // The decoding of detect_objects: `scores` 1 x K x C and `boxes` 1 x K x 4 (CV_32F,
  // fractions of the 640 x 480 canvas) for a picture of img_width x img_height placed
  // on it as fitted_place() says; `keypoints`, when not empty, 1 x K x 12 in canvas
  // pixels, kept with their boxes. An error text for other shapes.
  static DetectOutcome<FaceDetections> decode(const cv::Mat& scores, const cv::Mat& boxes, int img_width,
                                              int img_height, double iou_threshold,
                                              float threshold = kProbThreshold, const cv::Mat& keypoints = {});

  // The jewelry detector's steps on this detector's input size and thresholds.
  // Nothing in the face path uses them; they throw as the jewelry detector's do.
  using Input = YOLOv8::Input;
  Input prepare_input(const cv::Mat& image) const;
  JewelryDetections process_output(const std::vector<cv::Mat>& output, int img_height, int img_width) const;
  std::vector<Box> extract_boxes(const std::vector<Box>& predictions, int img_height, int img_width) const;
  std::vector<Box> rescale_boxes(const std::vector<Box>& boxes, int img_height, int img_width) const;

  // Read at each call; set them before the detector is shared between threads.
  double conf_threshold = 0.7;
  double iou_threshold = 0.3;
  const PredictionTransform& transform() const { return transform_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::int64_t>& input_shape() const { return input_shape_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

 private:
  FaceDetector();
  // One look, suppressing boxes that overlap by more than `iou` (1: none).
  DetectOutcome<FaceDetections> detect_objects(const cv::Mat& image, float threshold, double iou) const;
  PredictionTransform transform_;
  std::unique_ptr<OnnxModel> session_;
  std::vector<std::string> input_names_, output_names_;
  std::vector<std::int64_t> input_shape_;
  int input_height_ = 0;
  int input_width_ = 0;
};

}  // namespace pixorant
