#pragma once
// The graphs of the default model set and of the small responding models the tests
// use. Each function returns serialized ONNX bytes with exactly the input and
// output layout that the program decodes for that model.

#include <optional>
#include <string>
#include <string_view>

namespace pixorant::modelgen {

// The training-free descriptor: oriented filter energies (8 orientations, even and
// odd phase) at 4 scales of a grey pyramid, each divided by the energy of all
// orientations around it (so that a few strong edges do not outweigh the texture
// around them), pooled by a power mean (p = 4, close to the largest energy) in many
// overlapping windows of 1/1, 1/2, 1/3 and 1/4 of the side at half-window steps,
// inside a band left out along the picture's edges (where frames, canvas corners and
// cut edges lie). Each window's 32 energies are normalised on their own, with a
// floor from the mean window, then square-rooted and clipped, so that one
// high-contrast area cannot take the vector; then the windows are summed into 4 x 4
// values per energy, each window into the values whose cells lie around its centre,
// so that a copy cut off centre, whose windows fall between the original's, still
// shares most of each value. A picture and its mirror image give the same vector:
// each value is paired with its mirrored value (orientations mirrored too), and the
// pair gives its sum and the size of its difference (256 + 256 values). At the end,
// at the input size it was learned at, a learned whitening (see `whiten` below)
// takes out what real pictures have in common, so that an unrelated picture scores
// low. Input "images" [N,3,S,S], output "features" [N,512], of unit length. S must be a
// multiple of 8 (224 and 112 are). The fields' defaults are the default model;
// even = 0.5, place_centre = 0 and multi_size = false, per_scale = true,
// local_floor = 0, power = 1 give the descriptor before it (4 x 4 windows only,
// each scale normalised on its own). `adapt` > 0 lets the finest windows follow the
// picture's content (a little better on a subject cut off centre on a plain ground,
// but the feature model then takes about 1.4 times as long, which a scan of small
// pictures feels).
struct DescriptorShape {
  double border = 0.12;      // the band left out along each edge, a fraction of the side
  double overlap = 1.0;      // a cell's window half-width in cell widths (0.5: hard cells)
  double floor = 0.2;        // the mean cell norm's share in each cell's divisor
  double clip = 0.6;         // largest component after the square root, in cell-norm units
  double asymmetry = 1.5;    // the weight of the pair differences beside the sums
  bool per_scale = false;    // true: a window's 8 energies of each scale normalised apart
  // true: the 16 windows are a 3 x 3 grid, a 2 x 2 grid, the whole picture and its
  // halves (a little better on copies cut far off centre, worse on tilted ones and
  // on a busy corner)
  bool pyramid = false;      // (without multi_size)
  bool mirror = true;        // false: the plain cells (for measuring what the pairing costs)
  bool centre = true;        // take out the mean of the sums and of the differences
  bool centre_scale = false; // (of each scale's sums and differences apart)
  // true: the windows are the cells of 1 x 1 to `finest` x `finest` grids, each
  // normalised on its own, and each of the 16 values of the 4 x 4 layout sums the
  // windows whose centres lie near its cell (shared out by a tent); false: the 16
  // windows are the values
  bool multi_size = true;
  double coarse = 0.35;      // the weight of the windows of the coarser grids in the sums
  int finest = 4;            // the finest grid of the windows (2..6)
  bool dense = true;         // true: each grid's windows also at half-cell steps
  double reach = 1.0;        // the tent's half-width, in cells, that shares a window out
  // each value's window weights divided by their sum to this power (1: they sum to 1)
  double even = 0.6;
  // the share of each orientation's and scale's mean over the 16 places taken out of
  // it (what the whole picture has everywhere says little about where it is)
  double flatten = 0.0;
  // > 0: each energy is divided by the sum of all orientations' energies around it
  // (2 local_radius + 1 map pixels square) plus this floor, so that strong edges do
  // not outweigh the texture around them
  double local_floor = 0.1;
  int local_radius = 1;
  int power = 4;             // 1, 2 or 4: the windows pool energy^power, then its root
  // > 0: each scale's pooled energies take in this share of the neighbouring scales'
  // (a zoomed copy moves energy between scales)
  double scale_blur = 0.0;
  // The frame of the windows (0: fixed): its centre moves `adapt` of the way from the
  // picture's centre to the centroid of where the picture is bright (or busy), its
  // size `adapt` of the way to that content's spread beside an even picture's, so
  // that a subject on a plain dark ground keeps its windows in a copy cut off centre.
  // Only the windows of the grids adapt_min..adapt_max follow it (the coarser windows
  // stay where they are: a copy cut off centre moves the centroid with what it cuts).
  double adapt = 0.0;
  double adapt_light = 0.5;  // the content: brightness (1), filter energy (0), or a blend
  // A place's weight in the content: its value as a share of the mean, counted from
  // `adapt_cut` (nothing) to `adapt_cut + adapt_level` (fully).
  double adapt_level = 2.0;
  double adapt_cut = 0.3;
  double adapt_border = 0.12; // the band along each edge left out of the centroid and spread
  double adapt_shift = 0.25; // the farthest the frame's centre moves, a fraction of the side
  double adapt_zoom = 1.0;   // the farthest the frame grows or shrinks, a factor
  int adapt_min = 4;
  int adapt_max = 6;
  // The share of each place's mean over its energies taken out of them (what every
  // picture has at a place, mostly how many windows it sums, says little about it);
  // `place_centre_scale`: the mean over each scale's 8 energies instead of all 32.
  double place_centre = 0.15;
  bool place_centre_scale = false;
  // The learned whitening at the end (see descriptor_whitening.h): the vector less the
  // mean of real pictures' vectors, turned onto their principal axes, each axis
  // divided by its variance to `whiten_power` (a variance below `whiten_floor` of the
  // largest counts as that floor, so that the axes that hardly vary are not blown up
  // into noise), then normalised. Only the axes of the `whiten_keep` largest variances
  // are kept. It was learned from the vectors of the default shape at one input size
  // and applies only there: a descriptor of another shape, or of another size (the
  // face-feature descriptor at 112), stays as it was.
  bool whiten = true;
  double whiten_power = 0.5;
  double whiten_floor = 0.003;
  int whiten_keep = 512;

  bool operator==(const DescriptorShape&) const = default;
};
// `whitening_data`: the bytes of a whitening data file to use instead of the one
// built in; throws std::invalid_argument saying why when they are not usable.
std::string feature_model(int input_size, const DescriptorShape& shape = {}, std::string_view whitening_data = {});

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
