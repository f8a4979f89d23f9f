#pragma once
// A plain float interpreter of the TensorFlow Lite operators the converter takes,
// written from the operators' definitions in the file's own layout (NHWC), loop by
// loop: the yardstick the converted graphs are measured against.

#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tflite_model.h"

namespace pixorant::testing {

struct RefTensor {
  std::vector<int> shape;
  std::vector<float> data;
};

// Runs every operator of `model` on `input` (shaped as the model's input) and
// returns the model's outputs in order.
std::vector<RefTensor> run_reference(const modelgen::tflite::Model& model, const RefTensor& input);

// An NHWC tensor of batch 1 as an NCHW blob.
cv::Mat to_nchw_blob(const RefTensor& t);

// Runs an ONNX graph with the inference engine on one input; the outputs named.
std::vector<cv::Mat> run_onnx(const std::string& onnx, const cv::Mat& input, const std::vector<std::string>& names);

}  // namespace pixorant::testing
