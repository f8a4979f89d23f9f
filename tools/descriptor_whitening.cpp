/*
 * Learns a whitening (mean, variances and principal axes) from picture descriptors, stores it as a
 * fixed-size binary file and turns it into the matrix and bias of a linear step. For learning,
 * pictures are varied, run through the unwhitened feature model, and the vectors are reduced to
 * the eigenvectors of their covariance. Reading goes the other way: the bytes compiled into the
 * program are checked and parsed once, then shared. Sums are kept in double and narrowed to float
 * only for the result.
 */
#include "descriptor_whitening.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "model_graphs.h"
#include "models/feature_extract.h"
#include "models/model_layouts.h"
#include "models/onnx_model.h"

// The data file's bytes, compiled in by the build from tools/descriptor_whitening.bin.
extern const unsigned char kPixorantDescriptorWhitening[];
extern const std::size_t kPixorantDescriptorWhiteningSize;

namespace pixorant::modelgen {

namespace {

static_assert(std::endian::native == std::endian::little, "the data file is read as little-endian floats");

constexpr char kMagic[8] = {'P', 'X', 'W', 'H', 'I', 'T', 'E', 'N'};
constexpr std::uint32_t kFormat = 1;
// 8 bytes of magic and four 32-bit numbers, 24 bytes in all; the floats start right after them.
constexpr std::size_t kHeader = sizeof kMagic + 4 * sizeof(std::uint32_t);
// The mean, then the variances, then the square matrix of axes, in the order whitening_bytes
// writes them.
constexpr std::size_t kFloats = kWhiteningDims * 2 + static_cast<std::size_t>(kWhiteningDims) * kWhiteningDims;

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Copies the bytes instead of casting the pointer, since the view's data need not be aligned for a
// 32-bit read. The caller must have checked that at + 4 lies within b.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

// Byte offsets are 0 magic, 8 format, 12 dimension, 16 input size, 20 vector count and 24 onwards
// the floats. read_whitening uses the same numbers literally, so a change of layout has to be made
// in both places and calls for a new kFormat.
std::string whitening_bytes(const Whitening& w) {
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, kFormat);
  put_u32(out, kWhiteningDims);
  put_u32(out, static_cast<std::uint32_t>(w.input_size));
  put_u32(out, w.vectors);
  for (const auto* part : {&w.mean, &w.variance, &w.axes})
    out.append(reinterpret_cast<const char*>(part->data()), part->size() * sizeof(float));
  return out;
}

// Gives nullopt for unusable data and puts the reason in error when that is not null. The checks
// run from the outside in, from size to magic, format, dimension and then values, so the first
// message names the most basic problem.
std::optional<Whitening> read_whitening(std::string_view b, std::string* error) {
  auto refuse = [&](const std::string& why) -> std::optional<Whitening> {
    if (error) *error = why;
    return std::nullopt;
  };
  const std::size_t want = kHeader + kFloats * sizeof(float);
  // The exact size is checked first because every later read at a fixed offset relies on it.
  if (b.size() != want)
    return refuse(std::to_string(b.size()) + " bytes where a whitening of " + std::to_string(kWhiteningDims) +
                  " values takes " + std::to_string(want));
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return refuse("not a whitening data file");
  if (get_u32(b, 8) != kFormat) return refuse("format " + std::to_string(get_u32(b, 8)) + ", this build reads 1");
  if (get_u32(b, 12) != kWhiteningDims) return refuse("learned for " + std::to_string(get_u32(b, 12)) + " values");
  Whitening w;
  w.input_size = static_cast<int>(get_u32(b, 16));
  w.vectors = get_u32(b, 20);
  // A stored number too large for int becomes negative in the cast and is refused here as well.
  // 224 passes, for example, while 225 is not a multiple of 8.
  if (w.input_size <= 0 || w.input_size % 8 != 0 || w.input_size > 4096)
    return refuse("input size " + std::to_string(w.input_size) + " is not a model input size");
  std::vector<float> all(kFloats);
  std::memcpy(all.data(), b.data() + kHeader, kFloats * sizeof(float));
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!std::isfinite(all[i])) {
      // i counts through all three parts in one run, so its range tells which part the bad value
      // belongs to.
      const char* part = i < kWhiteningDims ? "mean" : i < 2 * kWhiteningDims ? "variance" : "axes";
      return refuse(std::string("a value that is not a finite number in the ") + part + " (value " +
                    std::to_string(i) + ")");
    }
  w.mean.assign(all.begin(), all.begin() + kWhiteningDims);
  w.variance.assign(all.begin() + kWhiteningDims, all.begin() + 2 * kWhiteningDims);
  w.axes.assign(all.begin() + 2 * kWhiteningDims, all.end());
  // eigen_axes cuts its values off at zero, so a learned file has no negative variance.
  for (float v : w.variance)
    if (v < 0) return refuse("a negative variance");
  return w;
}

namespace {

constexpr int kN = kWhiteningDims;

// sum over `rows` of (r - centre)(r - centre)^T / count, in double, in the rows' order.
cv::Mat covariance(const std::vector<std::vector<double>>& rows, const std::vector<double>& centre) {
  cv::Mat cov(kN, kN, CV_64F, cv::Scalar(0));
  std::vector<double> d(kN);
  for (const auto& r : rows) {
    for (int i = 0; i < kN; ++i) d[i] = r[i] - centre[i];
    for (int i = 0; i < kN; ++i) {
      double* row = cov.ptr<double>(i);
      // The matrix is symmetric, so only the upper triangle is summed; the loop after the sums
      // divides by the number of rows and mirrors it into the lower one.
      for (int j = i; j < kN; ++j) row[j] += d[i] * d[j];
    }
  }
  for (int i = 0; i < kN; ++i)
    for (int j = i; j < kN; ++j) {
      const double c = cov.at<double>(i, j) / static_cast<double>(rows.size());
      cov.at<double>(i, j) = cov.at<double>(j, i) = c;
    }
  return cov;
}

// The eigenvalues (largest first, none negative) and unit eigenvectors (rows, each
// with its largest component positive) of a symmetric matrix. OpenCV's solver for
// a symmetric matrix is a plain Jacobi iteration on one thread: the same matrix
// always gives the same axes.
void eigen_axes(const cv::Mat& sym, std::vector<double>& values, cv::Mat& axes) {
  cv::Mat v;
  if (!cv::eigen(sym, v, axes)) throw std::runtime_error("whitening: the eigen-solver did not converge");
  values.assign(kN, 0.0);
  for (int k = 0; k < kN; ++k) {
    // A covariance has no negative eigenvalues, but rounding can produce tiny ones, which are
    // raised to zero.
    values[k] = std::max(0.0, v.at<double>(k));
    double* a = axes.ptr<double>(k);
    int big = 0;
    // An eigenvector and its negative are equally valid, so the sign is fixed by the component of
    // largest size: (0.6, -0.8) becomes (-0.6, 0.8). The strict comparison lets the first of equal
    // components decide.
    for (int i = 1; i < kN; ++i)
      if (std::abs(a[i]) > std::abs(a[big])) big = i;
    if (a[big] < 0)
      for (int i = 0; i < kN; ++i) a[i] = -a[i];
  }
}

// rows must not be empty, since the sum is divided by their number; learn_whitening checks this
// before calling.
std::vector<double> mean_of(const std::vector<std::vector<double>>& rows) {
  std::vector<double> m(kN, 0.0);
  for (const auto& r : rows)
    for (int i = 0; i < kN; ++i) m[i] += r[i];
  for (double& x : m) x /= static_cast<double>(rows.size());
  return m;
}

std::vector<std::vector<double>> as_double(const std::vector<std::vector<float>>& vectors) {
  std::vector<std::vector<double>> rows;
  for (const auto& v : vectors) {
    // covariance and mean_of index kN values of each row without checking, so a vector of another
    // length is stopped here.
    if (v.size() != static_cast<std::size_t>(kN)) throw std::invalid_argument("whitening: a vector of the wrong size");
    rows.emplace_back(v.begin(), v.end());
  }
  return rows;
}

// Narrows the results to float and flattens the axes row by row: component i of axis k lands at k
// * kN + i, the layout whitening_step reads.
Whitening whitening_of(int input_size, std::size_t count, const std::vector<double>& mean,
                       const std::vector<double>& variance, const cv::Mat& axes) {
  Whitening w;
  w.input_size = input_size;
  w.vectors = static_cast<std::uint32_t>(count);
  w.mean.assign(mean.begin(), mean.end());
  w.variance.assign(variance.begin(), variance.end());
  w.axes.resize(static_cast<std::size_t>(kN) * kN);
  for (int k = 0; k < kN; ++k)
    for (int i = 0; i < kN; ++i) w.axes[static_cast<std::size_t>(k) * kN + i] = static_cast<float>(axes.at<double>(k, i));
  return w;
}

}  // namespace

// Throws std::invalid_argument for an empty list or a vector of the wrong length. The covariance
// is divided by the count itself, not by one less, so a single vector is accepted and gives
// variances of zero.
Whitening learn_whitening(const std::vector<std::vector<float>>& vectors, int input_size) {
  if (vectors.empty()) throw std::invalid_argument("whitening: no vectors to learn from");
  const auto rows = as_double(vectors);
  const std::vector<double> mean = mean_of(rows);
  std::vector<double> variance;
  cv::Mat axes;
  eigen_axes(covariance(rows, mean), variance, axes);
  return whitening_of(input_size, vectors.size(), mean, variance, axes);
}

// Builds the step so that output k is the input minus the mean, projected on axis k and multiplied
// by variance^-power. Axes from keep onwards get a scale of zero, so the output keeps its full
// length with zeros at the end.
WhiteningStep whitening_step(const Whitening& w, double power, double floor, int keep) {
  constexpr int n = kWhiteningDims;
  // variance[0] is the largest, as the axes are sorted, so the floor is relative to it. With
  // variance[0] = 4, floor = 0.01 and power = 0.5, no variance counts as less than 0.04 and no
  // scale exceeds 5.
  const double least = floor * static_cast<double>(w.variance[0]);
  std::vector<double> scale(n, 0.0);
  for (int k = 0; k < std::min(n, keep); ++k) {
    const double var = std::max(static_cast<double>(w.variance[k]), least);
    // Zero to a negative power would be infinite, so an axis without any variance is switched off
    // instead.
    scale[k] = var > 0 ? std::pow(var, -power) : 0.0;
  }
  WhiteningStep step{std::vector<float>(static_cast<std::size_t>(n) * n, 0.f), std::vector<float>(n, 0.f)};
  for (int k = 0; k < n; ++k) {
    double b = 0;
    for (int i = 0; i < n; ++i) {
      const double m = static_cast<double>(w.axes[static_cast<std::size_t>(k) * n + i]) * scale[k];
      // Stored transposed compared with w.axes: the row is the input value and the column the
      // output, as needed for a row vector multiplied from the left.
      step.matrix[static_cast<std::size_t>(i) * n + k] = static_cast<float>(m);
      // Subtracting the mean is folded into the bias: (x - mean) * m equals x * m plus a constant,
      // and b adds up that constant.
      b -= static_cast<double>(w.mean[i]) * m;
    }
    step.bias[k] = static_cast<float>(b);
  }
  return step;
}

namespace {

// The learning views of a picture (8-bit RGB): the picture, then crops that keep 80 %
// of each side at each corner, a turn by 4 degrees onto a white canvas, a dark box
// over the upper left tenth and a black frame of 8 %, as many as asked for.
std::vector<cv::Mat> learning_views(const cv::Mat& rgb, int views) {
  // The first entry shares its pixels with rgb, so the views below must not draw into rgb itself.
  std::vector<cv::Mat> out{rgb};
  // Whole-number arithmetic: 100 pixels give 80, and a side of 1 pixel, which would give 0, is
  // kept at 1.
  const int w = std::max(1, rgb.cols * 4 / 5), h = std::max(1, rgb.rows * 4 / 5);
  const cv::Point corners[] = {{0, 0}, {rgb.cols - w, 0}, {0, rgb.rows - h}, {rgb.cols - w, rgb.rows - h}};
  for (const cv::Point& at : corners) out.push_back(rgb(cv::Rect(at, cv::Size(w, h))).clone());
  {
    const cv::Point2f centre(rgb.cols / 2.0f, rgb.rows / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, -4.0, 1.0);
    const cv::Rect2f bound = cv::RotatedRect(centre, rgb.size(), -4.0f).boundingRect2f();
    // Moves the picture's centre to the centre of the larger canvas so that the turned corners are
    // not cut off. A 100 by 100 picture needs about 106.7 pixels each way, so it is shifted by
    // about 3.4.
    m.at<double>(0, 2) += bound.width / 2.0 - centre.x;
    m.at<double>(1, 2) += bound.height / 2.0 - centre.y;
    cv::Mat turned;
    cv::warpAffine(rgb, turned, m, cv::Size(static_cast<int>(bound.width), static_cast<int>(bound.height)),
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    out.push_back(turned);
  }
  {
    cv::Mat boxed = rgb.clone();
    cv::Mat area = boxed(cv::Rect(0, 0, std::max(1, rgb.cols * 2 / 5), std::max(1, rgb.rows / 4)));
    // area is a window into boxed, so scaling it in place darkens that part of the clone to 40 %
    // of its brightness. Two fifths of the width by a quarter of the height make the tenth of the
    // picture.
    area.convertTo(area, -1, 0.4, 0);
    out.push_back(boxed);
  }
  {
    cv::Mat framed;
    cv::copyMakeBorder(rgb, framed, rgb.rows * 2 / 25, rgb.rows * 2 / 25, rgb.cols * 2 / 25, rgb.cols * 2 / 25,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
    out.push_back(framed);
  }
  // There are eight entries in all, so views = 4 keeps the picture and its corner crops, 7 or more
  // keeps everything, and zero or less leaves just the picture.
  out.resize(std::min(out.size(), static_cast<size_t>(1 + std::max(0, views))));
  return out;
}

}  // namespace

// Returns the file's bytes, or an empty string with the reason in error. A picture that cannot be
// read is merely counted, but a failure to prepare or run a view ends the whole run. skipped is
// written only once all pictures have been gone through.
std::string learn_whitening_file(const std::vector<std::filesystem::path>& pictures, const LearningOptions& options,
                                 std::string* error, int* skipped) {
  DescriptorShape plain;
  // The statistics must come from descriptors before whitening; learning from whitened ones would
  // describe the result of an earlier whitening.
  plain.whiten = false;
  const std::string onnx = feature_model(options.input_size, plain);
  LoadStatus status;
  const auto model = OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(onnx.data()), onnx.size(),
                                           feature_model_expectation(options.input_size), {}, &status);
  if (!model) {
    if (error) *error = "the descriptor does not load: " + status.message;
    return {};
  }
  std::vector<std::vector<float>> vectors;
  int unread = 0;
  for (const auto& path : pictures) {
    const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (bgr.empty()) {
      ++unread;
      continue;
    }
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    for (const cv::Mat& view : learning_views(rgb, options.views)) {
      cv::Mat blob;
      std::string why;
      if (!FeatureExtract::transform_picture(view, options.input_size, blob, &why)) {
        if (error) *error = path.string() + ": " + why;
        return {};
      }
      const RunResult r = model->run(blob.reshape(1, {1, 3, options.input_size, options.input_size}));
      // The output's size is checked before kWhiteningDims floats are copied from its raw pointer.
      if (!r.ok() || r.outputs.empty() || r.outputs[0].total() != static_cast<std::size_t>(kWhiteningDims)) {
        if (error) *error = path.string() + ": " + (r.ok() ? std::string("an output of the wrong size") : r.error);
        return {};
      }
      const float* p = r.outputs[0].ptr<float>();
      vectors.emplace_back(p, p + kWhiteningDims);
    }
  }
  if (skipped) *skipped = unread;
  if (vectors.empty()) {
    if (error) *error = "no picture could be read";
    return {};
  }
  return whitening_bytes(learn_whitening(vectors, options.input_size));
}

std::string_view default_whitening_bytes() {
  return {reinterpret_cast<const char*>(kPixorantDescriptorWhitening), kPixorantDescriptorWhiteningSize};
}

// The static is parsed on the first call, and C++ makes that initialisation thread-safe. The throw
// stands outside the initialiser, so a failed parse is remembered and every later call throws the
// same message without parsing again.
const Whitening& default_whitening() {
  static const auto parsed = [] {
    std::string why;
    auto w = read_whitening(default_whitening_bytes(), &why);
    return std::make_pair(std::move(w), why);
  }();
  if (!parsed.first)
    throw std::runtime_error("the descriptor's whitening built in from tools/descriptor_whitening.bin is unusable: " +
                             parsed.second);
  return *parsed.first;
}

}  // namespace pixorant::modelgen
