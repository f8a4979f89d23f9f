#pragma once
// The learned last step of the default descriptor: the mean descriptor of a set of
// real pictures and its principal axes with their variances. The generator takes the
// mean out of each vector, turns it onto the axes and scales each axis down by a
// power of its variance, so that what nearly every picture has in common (the few
// large axes) stops deciding the score. The numbers are learned offline by
// pixorant_learn_whitening and kept in tools/descriptor_whitening.bin, which the
// build compiles into the generator.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixorant::modelgen {

constexpr int kWhiteningDims = 512;

struct Whitening {
  int input_size = 224;           // the model input side the vectors were made at
  std::uint32_t vectors = 0;      // how many vectors it was learned from
  std::vector<float> mean;        // kWhiteningDims
  std::vector<float> variance;    // per axis, largest first, never negative
  std::vector<float> axes;        // kWhiteningDims x kWhiteningDims, row k the k-th axis (unit length)
};

// The data file's bytes: "PXWHITEN", then little-endian uint32 format (1), dims,
// input size and vector count, then float32 mean, variances and axes (row-major).
std::string whitening_bytes(const Whitening& w);
// The numbers of a data file; nothing, with `error` saying why, when its size, its
// header or any value is not what a whitening can be (a non-finite number, a
// negative variance).
std::optional<Whitening> read_whitening(std::string_view bytes, std::string* error);

// The whitening of these descriptors (each kWhiteningDims long), made at `input_size`.
// The sums run in double in the vectors' order and the eigen-solver is a fixed
// Jacobi iteration, so the same vectors always give the same bytes; each axis's sign
// is set so that its largest component is positive.
Whitening learn_whitening(const std::vector<std::vector<float>>& vectors, int input_size);

// The whitening as one step y = v M + b on a vector v (then normalised): M[i][k] is
// the i-th component of the k-th axis times that axis's scale, the variance (at
// least `floor` of the largest) to -`power`, 0 for the axes beyond `keep`; b = -mean M.
struct WhiteningStep {
  std::vector<float> matrix;  // kWhiteningDims x kWhiteningDims, row-major
  std::vector<float> bias;    // kWhiteningDims
};
WhiteningStep whitening_step(const Whitening& w, double power, double floor, int keep);

// The views of one picture a whitening is learned from: the picture itself and, with
// `views` > 0, that many of: crops that keep 80 % of each side at each corner in
// turn, a turn by 4 degrees, a dark box over a corner, a black frame (up to 7).
// What a copy changes then counts as variance, which the whitening damps.
struct LearningOptions {
  int views = 7;
  int input_size = 224;
};
// Describes every picture in `pictures` (in this order) with the unwhitened default
// descriptor and learns the whitening of those vectors; the data file's bytes, or
// an empty string with `error` set (no picture readable, a model failure). Pictures
// that cannot be read are skipped and counted in `skipped`.
std::string learn_whitening_file(const std::vector<std::filesystem::path>& pictures, const LearningOptions& options,
                                 std::string* error, int* skipped = nullptr);

// The whitening compiled into the generator (tools/descriptor_whitening.bin); throws
// std::runtime_error saying why when those bytes are not a usable whitening.
const Whitening& default_whitening();
std::string_view default_whitening_bytes();

}  // namespace pixorant::modelgen
