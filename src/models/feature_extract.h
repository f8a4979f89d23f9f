#pragma once
// Feature vectors of pictures: an encrypted ONNX model decrypted in memory, fed the
// grey, max-normalised picture. The feature model (input 224, MODEL_KEY) serves
// whole pictures and subject crops; the face-recognition model (input 112,
// FACE_REC_KEY) serves face crops. Both run the same code.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/onnx_model.h"

namespace pixorant {

// One row of numbers per picture, in input order, or the error text.
struct FeatureRows {
  std::vector<std::vector<float>> rows;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

class FeatureExtract {
 public:
  // Loads the model at `onnx_path` (relative to the installation folder), logging
  // "Model file not found" or "Failed to load model: ..." and then the CUDA
  // fallback and "Using CPU". nullptr with `error` set when no usable model
  // results. `concurrency` is how many threads may call predict() at once, and how
  // many parts a batch is run in at once.
  static std::unique_ptr<FeatureExtract> create(const std::string& onnx_path, bool face_rec = false,
                                                int input_size = 224, int concurrency = 1,
                                                std::string* error = nullptr);

  // Model input of one picture (8-bit RGB, or grey; an alpha channel is ignored),
  // made exactly as the scan's batches make it (imaging's make_feature_input): grey
  // by the ITU-R 601-2 luma weights, stretched to S x S bilinearly, divided by its
  // own maximum (1 for an all-black picture), then per output channel
  // (g - 0.406) / 0.225, (g - 0.456) / 0.224, (g - 0.485) / 0.229. Gives a
  // continuous 3 x S x S CV_32F blob; false with `error` set on a picture it
  // cannot take.
  static bool transform_picture(const cv::Mat& img, int size, cv::Mat& out, std::string* error = nullptr);
  // The same, with `colour` keeping a colour picture's R, G and B in the three
  // channels (each normalised as above). The face recogniser takes such an input as
  // well, but measured on photographs of the same people it told them apart no
  // better than from the grey one (README, "Models"), so the program feeds grey.
  static bool transform_picture(const cv::Mat& img, int size, bool colour, cv::Mat& out,
                                std::string* error = nullptr);
  // The same at this model's size; an empty Mat when the picture cannot be taken.
  cv::Mat transform(const cv::Mat& img) const;

  // The pictures' inputs stacked into N x 3 x S x S (prints its timing line). An
  // empty list gives an empty Mat; false with `error` on a picture it cannot take.
  bool read_images(const std::vector<cv::Mat>& imgs, cv::Mat& batch, std::string* error = nullptr) const;

  // A list of pictures with `main_body` true is read and run together; a list
  // without it is not read and is refused, as the engine takes only ready arrays.
  FeatureRows predict(const std::vector<cv::Mat>& imgs, bool main_body = false) const;
  // A single picture (2-D Mat), or a ready N x 3 x S x S CV_32F batch (4-D Mat).
  FeatureRows predict(const cv::Mat& img_or_batch) const;
  // Runs a black picture once.
  void warm_up() const;

  const std::string& onnx_path() const { return onnx_path_; }
  bool face_rec() const { return face_rec_; }
  int input_size() const { return input_size_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  // The first input's declared shape (kFreeDim for free dimensions).
  const std::vector<std::int64_t>& input_shape() const { return input_shape_; }
  std::int64_t input_height() const { return input_shape_.size() > 2 ? input_shape_[2] : kFreeDim; }
  std::int64_t input_width() const { return input_shape_.size() > 3 ? input_shape_[3] : kFreeDim; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const OnnxModel& model() const { return *model_; }

 private:
  FeatureExtract() = default;
  // Checks the batch and runs it, its rows split over the nets (one part a net, each
  // on a thread of its own) when the model has several.
  FeatureRows run_batch(const cv::Mat& batch) const;
  FeatureRows run_rows(const cv::Mat& batch) const;

  std::unique_ptr<OnnxModel> model_;
  std::string onnx_path_;
  bool face_rec_ = false;
  int input_size_ = 224;
  std::vector<std::string> input_names_;
  std::vector<std::int64_t> input_shape_;
  std::vector<std::string> output_names_;
};

}  // namespace pixorant
