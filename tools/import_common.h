#pragma once
// What every converter of trained models into ONNX shares, whatever format it
// reads: its error, the frameworks' padding and filter layouts, the pieces of
// graph they all write, and the end of a converter's run.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/model_layouts.h"

namespace pixorant::modelgen {

// A model a converter cannot take: names the operator, tensor or layout.
struct ImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The padding before and after one spatial axis of a window with the frameworks'
// SAME padding, which puts the odd pixel after. Throws ImportError when the stride
// or the dilation is below 1, or the kernel below 1.
std::pair<std::int64_t, std::int64_t> same_pads(std::int64_t in, std::int64_t kernel, std::int64_t stride,
                                                std::int64_t dilation);

// Convolution filters in ONNX's order [out, in, kh, kw] (`in` per group) from the
// channels-last orders of the frameworks: [kh, kw, in, out] (TensorFlow and
// TensorFlow.js; the depthwise [kh, kw, 1, out] with in = 1) and [out, kh, kw, in]
// (TensorFlow Lite's convolutions). Throws ImportError when `w` does not hold
// out * in * kh * kw values.
std::vector<float> hwio_to_oihw(const std::vector<float>& w, std::int64_t kh, std::int64_t kw, std::int64_t in,
                                std::int64_t out);
std::vector<float> ohwi_to_oihw(const std::vector<float>& w, std::int64_t kh, std::int64_t kw, std::int64_t in,
                                std::int64_t out);

class GraphBuilder;
// A bilinear Resize of the NCHW value `x` to [1, channels, h, w], with the given
// coordinate_transformation_mode.
std::string resize_bilinear(GraphBuilder& g, const std::string& x, int channels, int h, int w, const std::string& mode);

// An IEEE half-precision number as float (as the formats store float16 weights).
float half_to_float(std::uint16_t h);

// The end of a converter's run: checks that `onnx` loads with the layout of `kind`
// (when given; `what` names the model in the message), writes it to `out_path` and
// says so on standard output. Returns the process's exit code.
int write_converted(const std::string& onnx, const std::string& in_path, const std::string& out_path,
                    std::optional<ModelKind> kind, const std::string& what);

}  // namespace pixorant::modelgen
