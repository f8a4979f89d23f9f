#pragma once
// The jewelry detector: a two-class ("big", "small") anchor-free detector whose
// first output holds, per candidate, centre x, centre y, width, height in model
// input pixels and one score per class. The whole picture is stretched to the
// model's input size.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/box_functions.h"
#include "models/yolox_onnx.h"

namespace pixorant {

class OnnxModel;

inline const std::array<const char*, 2> class_names{"big", "small"};

// Boxes (x1, y1, x2, y2 in pixels of the picture passed in, not clipped), their
// best class score and that class's position in class_names, best score first.
struct JewelryDetections {
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<std::int64_t> class_ids;
};

class YOLOv8 {
 public:
  // Loads the encrypted model at `path` (decrypted in memory with the ZHUBAO_KEY
  // key) with a pool of `concurrency` nets. nullptr with `error` set when the
  // file is missing or unreadable, the key does not open it, or its layout is
  // not the jewelry detector's (a first input of four axes with fixed height and
  // width, a first output of 4 + 2 rows).
  static std::unique_ptr<YOLOv8> create(const std::string& path, double conf_thres = 0.7, double iou_thres = 0.3,
                                        std::string* error = nullptr, int concurrency = 3);

  // A detector without a model, for the decoding steps (tests, tools).
  YOLOv8(int input_width, int input_height, double conf_thres = 0.7, double iou_thres = 0.3);
  ~YOLOv8();
  YOLOv8(const YOLOv8&) = delete;
  YOLOv8& operator=(const YOLOv8&) = delete;

  // prepare_input, inference, process_output. The picture is 8-bit grey, RGB or
  // RGBA; failures (no model, a failed run, an output of another shape) come
  // back as errors. Safe to call from several threads.
  DetectOutcome<JewelryDetections> detect_objects(const cv::Mat& image) const;
  DetectOutcome<JewelryDetections> operator()(const cv::Mat& image) const { return detect_objects(image); }

  // The 1 x 3 x input_height x input_width tensor of RGB values / 255 (CV_32F) and
  // the picture's own height and width. Throws on a picture it cannot convert.
  struct Input {
    cv::Mat tensor;
    int img_height = 0;
    int img_width = 0;
  };
  Input prepare_input(const cv::Mat& image) const;

  // Decodes the first output (axes of length 1 dropped: (4 + C) x M): keeps the
  // candidates whose best class score is above conf_threshold, then one
  // class-blind suppression at iou_threshold. Throws on another shape.
  JewelryDetections process_output(const std::vector<cv::Mat>& output, int img_height, int img_width) const;

  // Centre-form rows (model input pixels) -> corner boxes in picture pixels.
  std::vector<Box> extract_boxes(const std::vector<Box>& predictions, int img_height, int img_width) const;
  // Centre-form rows scaled per axis from the model input to the picture.
  std::vector<Box> rescale_boxes(const std::vector<Box>& boxes, int img_height, int img_width) const;

  double conf_threshold = 0.7;
  double iou_threshold = 0.3;
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  YOLOv8() = default;
  int input_height_ = 0;
  int input_width_ = 0;
  std::vector<std::string> input_names_, output_names_;
  std::unique_ptr<OnnxModel> session_;
};

}  // namespace pixorant
