#pragma once
// The trained face recogniser: the ResNet face descriptor of dlib (29 convolutions,
// 150 x 150 RGB input, a 128-wide descriptor), whose weights the face-api package
// publishes as a TensorFlow.js weights manifest, built by hand into an ONNX graph of
// the face-feature layout:
//
//   input "images" [N,3,112,112]: the face chip as the program prepares every
//     feature input (grey, divided by its own maximum, per channel (g - mean) / std),
//     or in colour (R, G, B in the three channels, normalised alike);
//   inside: the R, G, B values back in 0..255, enlarged to 150 x 150 (bilinear, pixel
//     centres), the network's own input scaling ((v - mean RGB) / 256), the network;
//   output "features" [N,512]: the descriptor less kDescriptorCentre, of unit length,
//     then zeros, so that 100 x cosine scores two faces.
//
// Taking out the centre keeps the network's own distances (it was trained to keep
// one person's faces within 0.6 of each other in Euclidean distance), whereas the
// cosine of the raw descriptors, which all lie in one narrow cone, is about 0.9 for
// any two faces.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tfjs_model.h"

namespace pixorant::modelgen {

constexpr int kRecogniserInput = 150;
constexpr int kDescriptorWidth = 128;

// The network's mean pixel (R, G, B) and divisor.
constexpr std::array<float, 3> kRecogniserMean{122.782f, 117.001f, 104.298f};
constexpr float kRecogniserDivisor = 256.0f;

// The mean descriptor of the 100 face pictures of scikit-image's lfw_subset through
// this graph without the centre (tests/models/face_recogniser_test.cpp recomputes it).
extern const std::array<float, kDescriptorWidth> kDescriptorCentre;

// The layers of the network in order: the first convolution, then residual blocks;
// a name ending in "_down" (besides the first) halves the map.
const std::vector<std::string>& recogniser_layers();

// Where a graph ends: the whole face-feature model, or (for comparing the graph with
// another implementation) the output "stage" of the map after the named layer of
// recogniser_layers() ([N,C,H,W]; "input" for the network's 150 x 150 input, "pool"
// for the first layer's max pool).
struct RecogniserGraph {
  std::string stop_after;  // empty: the whole model
  bool centre = true;      // false: the descriptor as the network gives it
  bool unit = true;        // false: not scaled to unit length
};

// Serialized ONNX bytes. Throws ImportError naming a weight that is missing or of
// another shape.
std::string face_recogniser_model(const std::map<std::string, tfjs::Tensor>& weights,
                                  const RecogniserGraph& what = {});

}  // namespace pixorant::modelgen
