#pragma once
// The graphs of the default model set and of the small responding models the tests
// use. Each function returns serialized ONNX bytes with exactly the input and
// output layout that the program decodes for that model.

#include <optional>
#include <string>

namespace pixorant::modelgen {

// The training-free descriptor: oriented filter energies (8 orientations, even and
// odd phase) at 4 scales of a grey pyramid, pooled in 4 x 4 soft, overlapping cells
// that leave out a band along the picture's edges (where frames, canvas corners and
// cut edges lie). Each cell's 8 energies of one scale are normalised together,
// with a floor from that scale's mean cell, so that one high-contrast area cannot
// take the vector (and a blurred copy loses no scale); then square-rooted and
// clipped. A picture and its mirror image give the same vector: each cell is
// paired with its mirrored cell (orientations mirrored too), and the pair gives its
// sum and the size of its difference (256 + 256 values; a window that the mirror
// leaves in place pairs with itself and gives only a sum). Input "images"
// [N,3,S,S], output "features" [N,512], of unit length. S must be a multiple of 8
// (224 and 112 are).
struct DescriptorShape {
  double border = 0.12;      // the band left out along each edge, a fraction of the side
  double overlap = 1.0;      // a cell's window half-width in cell widths (0.5: hard cells)
  double floor = 0.2;        // the mean cell norm's share in each cell's divisor
  double clip = 0.6;         // largest component after the square root, in cell-norm units
  double asymmetry = 1.5;    // the weight of the pair differences beside the sums
  bool per_scale = true;     // false: a cell's 32 energies of all scales together
  // true: the 16 windows are a 3 x 3 grid, a 2 x 2 grid, the whole picture and its
  // halves (a little better on copies cut far off centre, worse on tilted ones and
  // on a busy corner)
  bool pyramid = false;
  bool mirror = true;        // false: the plain cells (for measuring what the pairing costs)
  bool centre = true;        // take out the mean of the sums and of the differences
};
std::string feature_model(int input_size, const DescriptorShape& shape = {});

// What a responding test detector reacts to: the mean redness R - (G + B) / 2 of a
// grid cell, in 8-bit units; a cell whose redness is well above `red_threshold`
// scores near 1 and one well below near 0 (score = sigmoid(gain * (redness -
// threshold))). Without a response a detector reports nothing anywhere.
struct RedResponse {
  double red_threshold = 100.0;
  double gain = 0.25;
};

// Face detector: input "input" [1,3,480,640] holding (v - 127) / 128; outputs
// "scores" [1,K,2] (background, face) and "boxes" [1,K,4] (corner fractions of the
// picture). Anchors: cells of strides 16 and 32 (K = 1500), each box two strides wide.
std::string face_detector_model(const std::optional<RedResponse>& respond = std::nullopt);
constexpr int kFaceAnchors = 40 * 30 + 20 * 15;

// Product detector: input "images" [1,3,416,416] holding 0..255; output "output"
// [1,3549,18]: cell offsets 0.5, 0.5, size terms ln 2 (two strides), objectness,
// then 13 class scores with class `product_class` at 1.
std::string product_detector_model(const std::optional<RedResponse>& respond = std::nullopt, int product_class = 0);

// Jewelry detector: input "images" [1,3,S,S] holding 0..1; output "output0"
// [1,6,M]: centre x, centre y, width, height in input pixels (cells of strides 8,
// 16, 32, two strides wide), then the scores of "big" and "small" (the response goes
// to `jewelry_class`).
std::string jewelry_detector_model(const std::optional<RedResponse>& respond = std::nullopt, int input_size = 640,
                                   int jewelry_class = 0);

}  // namespace pixorant::modelgen
