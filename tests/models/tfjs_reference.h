#pragma once
// A plain float interpreter of the TensorFlow.js graph operators the converter
// takes, written from the operators' definitions in the file's own layout (NHWC
// convolutions, broadcasting from the right), loop by loop: the yardstick the
// converted graphs are measured against.

#include <map>
#include <string>
#include <vector>

#include "tfjs_model.h"

namespace pixorant::testing {

struct NdTensor {
  std::vector<long> shape;
  std::vector<double> data;
  long count() const;
};

// Runs the nodes that `wanted` need, with `inputs` bound to the placeholders;
// returns the wanted tensors. Throws std::runtime_error on an operator it lacks.
std::map<std::string, NdTensor> run_tfjs_reference(const modelgen::tfjs::Model& model,
                                                   const std::map<std::string, NdTensor>& inputs,
                                                   const std::vector<std::string>& wanted);

}  // namespace pixorant::testing
