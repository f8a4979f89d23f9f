#pragma once
// Writes small TensorFlow Lite files for the tests: tensors, constant data in any
// of the file's types (with quantisation), and operators with builtin options given
// as (field slot, value) pairs of the format's option tables.

#include <cstdint>
#include <string>
#include <vector>

namespace pixorant::testing {

struct FixtureTensor {
  std::string name;
  std::vector<int> shape;
  int type = 0;                    // the file's tensor type (0 float32, 1 float16, 9 int8 ...)
  std::vector<std::uint8_t> data;  // empty: not a constant
  std::vector<float> scale;        // quantisation
  std::vector<std::int64_t> zero_point;
  int quantized_dimension = 0;
};

struct FixtureOption {
  int slot;
  int value;
  int bytes;  // 1 for the byte-sized fields (padding, activation), 4 for ints
};

struct FixtureOp {
  int code;
  std::vector<int> inputs, outputs;
  std::vector<FixtureOption> options;
};

struct FixtureModel {
  std::vector<FixtureTensor> tensors;
  std::vector<FixtureOp> ops;
  std::vector<int> inputs, outputs;

  // Adds a tensor and returns its index.
  int tensor(std::string name, std::vector<int> shape);
  int floats(std::string name, std::vector<int> shape, const std::vector<float>& values);
  int halves(std::string name, std::vector<int> shape, const std::vector<float>& values);
  int int32s(std::string name, std::vector<int> shape, const std::vector<std::int32_t>& values);
};

std::string write_tflite(const FixtureModel& m);

std::uint16_t float_to_half(float f);

}  // namespace pixorant::testing
