#pragma once
// A plain float interpreter of the TensorFlow Lite operators the converter takes,
// written from the operators' definitions in the file's own layout (NHWC), loop by
// loop: the yardstick the converted graphs are measured against.

#include <map>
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

}  // namespace pixorant::testing
