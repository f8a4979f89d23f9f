#pragma once
// A reader of TensorFlow Lite model files (the "TFL3" flatbuffer): the first
// subgraph's tensors and operators, with the builtin options of the operators a
// small convolutional detector uses. Constant tensors are given as float32 (float16
// and quantised ones converted; a DEQUANTIZE of a constant is folded into its
// output). Reads only; every table it touches is verified against the buffer first.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixorant::modelgen::tflite {

// Builtin operator codes of the format (the ones this reader names).
enum BuiltinOp : int {
  kAdd = 0,
  kAveragePool2d = 1,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMaxPool2d = 17,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kReshape = 22,
  kResizeBilinear = 23,
  kPad = 34,
  kPrelu = 54,
};

// The name the format's schema gives a builtin operator code ("CODE n" when unknown).
std::string builtin_name(int code);

enum TensorType : int { kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kUint8 = 3, kInt64 = 4, kInt8 = 9 };
enum Padding : int { kSame = 0, kValid = 1 };
enum Activation : int { kNoActivation = 0, kActRelu = 1, kActReluN1To1 = 2, kActRelu6 = 3 };

struct Tensor {
  std::string name;
  std::vector<int> shape;
  int type = kFloat32;
  // Constant tensors: the values as float32, and integer tensors also as integers.
  bool constant = false;
  std::vector<float> values;
  std::vector<std::int64_t> ints;
};

struct Operator {
  int code = 0;
  std::vector<int> inputs, outputs;  // tensor indices; -1 for an omitted optional input
  // Builtin options (those of convolutions, pooling, concatenation and reshape).
  int padding = kSame;
  int stride_w = 1, stride_h = 1;
  int dilation_w = 1, dilation_h = 1;
  int filter_w = 0, filter_h = 0;
  int depth_multiplier = 1;
  int activation = kNoActivation;
  int axis = 0;
  std::vector<int> new_shape;
  bool align_corners = false, half_pixel_centers = false;  // bilinear resizing
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;  // in execution order, constant DEQUANTIZEs folded away
  std::vector<int> inputs, outputs;
  int find_tensor(const std::string& name) const;  // -1 when absent
};

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws FormatError when the bytes are not a TensorFlow Lite model this reader
// can take (not the format, malformed, no subgraph, an unsupported tensor type).
Model read_model(const std::string& bytes);

}  // namespace pixorant::modelgen::tflite
