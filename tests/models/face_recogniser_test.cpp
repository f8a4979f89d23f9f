// The trained face recogniser: its graph against a plain float implementation of the
// network written from its definition (dlib's metric-learning ResNet), the layout
// the program reads, the centre it takes out, and faces of real photographs from
// Debian's packages under the edits a copy of a picture goes through, against the
// faces of other people. The tests that need the face-api package, or the installed
// model converted from it, skip with the reason when the build shipped the default.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "face_recogniser.h"
#include "model_test_support.h"
#include "models/feature_extract.h"
#include "models/model_layouts.h"
#include "pipeline/crops.h"
#include "import_common.h"  // ImportError
#include "tfjs_model.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;
using modelgen::RecogniserGraph;
using modelgen::tfjs::Tensor;
using Weights = std::map<std::string, Tensor>;

// Two crops of one face score at least this (100 x cosine), two people's faces less:
// the threshold the README gives.
constexpr double kSameFaceScore = 75.0;

// ---------------------------------------------------------------- pictures

using testsupport::rgb_picture;

std::string skimage(const std::string& name) { return std::string(PIXORANT_SKIMAGE_DATA) + "/" + name; }
std::string matplotlib(const std::string& name) { return std::string(PIXORANT_MATPLOTLIB_DATA) + "/" + name; }
std::string opencv_doc(const std::string& name) { return std::string(PIXORANT_OPENCV_DOC) + "/" + name; }

// Portraits, each with the face detector's box on its face (x1, y1, x2, y2).
struct Face {
  std::string path;
  Box4 box;
};
// Boxes are corners in pixels of the decoded picture, so the first is 102 wide and 101 high. The
// order matters: the comparison with the plain implementation takes the first three, and the test
// of edits uses a portrait's index here as its index in the gallery.
std::vector<Face> portraits() {
  return {
      {skimage("astronaut.png"), {175, 68, 277, 169}},
      {matplotlib("grace_hopper.jpg"), {160, 120, 365, 326}},
      {opencv_doc("227943776_1.jpg"), {116, 106, 296, 287}},
      {opencv_doc("230501201_1.jpg"), {133, 243, 471, 582}},
      {opencv_doc("example.jpg"), {23, 200, 353, 530}},
      {opencv_doc("05.jpg"), {106, 102, 438, 434}},
      {opencv_doc("12.jpg"), {123, 47, 435, 359}},
      {opencv_doc("Basic_Linear_Transform_Tutorial_Result_big.jpg"), {78, 87, 153, 162}},
      {opencv_doc("Cascade_Classifier_Tutorial_Result_Haar.jpg"), {130, 156, 385, 411}},
  };
}

// Pictures made of a grid of faces of other people, one face a cell.
struct Grid {
  std::string path;
  // A cell is the picture's width over columns by its height over rows, and the whole cell is
  // taken as the face's box.
  int columns, rows;
};
std::vector<Grid> face_grids() {
  return {{opencv_doc("2.jpg"), 8, 3}, {opencv_doc("3.jpg"), 6, 2}, {opencv_doc("facereg.jpg"), 2, 2}};
}

// Every picture the tests read, or the first one missing.
std::string missing_picture() {
  // Checks in a fixed order and returns the first path not found. An empty string means that
  // everything is there, which is what NEED_PICTURES tests for.
  for (const Face& f : portraits())
    if (!fs::exists(f.path)) return f.path;
  for (const Grid& g : face_grids())
    if (!fs::exists(g.path)) return g.path;
  if (!fs::exists(skimage("lfw_subset.npy"))) return skimage("lfw_subset.npy");
  return {};
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in: it
// has to expand in the test's own body to end the test. The message is the last thing streamed, so
// the semicolon comes from the place of use.
#define NEED_PICTURES()                                                                                 \
  if (const std::string m = missing_picture(); !m.empty())                                             \
  GTEST_SKIP() << m << " is missing: the photographs of python3-skimage, python-matplotlib-data and " \
                  "opencv-doc (scripts/setup installs them) are not all here"

// The manifest is looked for and read on the first call, and the result is kept in a static, so
// the pointer stays valid for the tests that follow. Null means that the manifest does not exist.
// If reading it throws, the static is left uninitialised and the next call tries again.
const Weights* trained_weights() {
  static const auto w = []() -> std::optional<Weights> {
    if (!fs::exists(PIXORANT_RECOGNISER_MANIFEST)) return std::nullopt;
    return modelgen::tfjs::read_weights_manifest_file(PIXORANT_RECOGNISER_MANIFEST);
  }();
  return w ? &*w : nullptr;
}

// Declares `weights` in the scope of the test that uses it and ends that test when it is null, so
// the lines after it may dereference the pointer.
#define NEED_TRAINED_WEIGHTS()                                                                     \
  const Weights* weights = trained_weights();                                                      \
  if (!weights)                                                                                    \
  GTEST_SKIP() << "the face recogniser's npm package is not in this build (scripts/setup fetches " \
                  "it), so "                                                                       \
               << PIXORANT_RECOGNISER_MANIFEST << " is missing"

// The model input of a face, as the program prepares every feature input.
cv::Mat face_input(const cv::Mat& rgb, const Box4& box) {
  cv::Mat input;
  std::string why;
  // EXPECT and not ASSERT, since a fatal assertion can stand only in a function returning void.
  // After a failure the caller still gets `input`, whatever state it is in.
  EXPECT_TRUE(FeatureExtract::transform_picture(face_crop(rgb, box), kFaceFeatureInputSize, input, &why)) << why;
  return input;
}

// Joins prepared inputs into one N x 3 x s x s blob, copying each picture's floats one after the
// other. Each input must hold 3 * s * s floats in one continuous block, as its size is not checked
// here.
cv::Mat batch_of(const std::vector<cv::Mat>& inputs) {
  const int s = kFaceFeatureInputSize;
  const int dims[] = {static_cast<int>(inputs.size()), 3, s, s};
  cv::Mat b(4, dims, CV_32F);
  const size_t per = static_cast<size_t>(3) * s * s;
  for (size_t i = 0; i < inputs.size(); ++i)
    std::copy_n(inputs[i].ptr<float>(), per, b.ptr<float>() + i * per);
  return b;
}

// Runs serialized ONNX bytes on a batch; the first output.
cv::Mat run_graph(const std::string& onnx, const cv::Mat& batch) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx.data(), onnx.size());
  net.setInput(batch);
  // The clone gives the caller data of its own, independent of the net, which is destroyed on
  // return.
  return net.forward().clone();
}

// ---------------------------------------------------------------- the reference

// A map of the network, H x W x C, channels last.
struct Map {
  int h = 0, w = 0, c = 0;
  // Doubles, so that the rounding of the reference stays far below that of the float graph it is
  // compared with.
  std::vector<double> v;
  Map(int h_, int w_, int c_) : h(h_), w(w_), c(c_), v(static_cast<size_t>(h_) * w_ * c_, 0.0) {}
  // Rows vary slowest and channels fastest: in a map 150 wide with 3 channels, at(1, 2, 0) is
  // element (1 * 150 + 2) * 3 = 456. The indices are not checked.
  double& at(int y, int x, int k) { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  double at(int y, int x, int k) const { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
};

// Throws std::out_of_range when the name is not in the map, so a layer without its weights ends
// the test instead of counting as zeros.
const std::vector<float>& w_of(const Weights& w, const std::string& name) { return w.at(name).floats; }

// The network's input from the model input: the grey value of the first channel,
// back in 0..255, enlarged bilinearly (pixel centres, edges repeated) to 150 x 150,
// then (v - mean) / 256 for each of R, G, B.
Map reference_input(const cv::Mat& input) {
  const int s = kFaceFeatureInputSize, n = modelgen::kRecogniserInput;
  const float* g = input.ptr<float>();  // channel 0 first
  // Undoes the normalisation (v / 255 - 0.406) / 0.225 of the stored value: a stored 0 gives back
  // 103.53, and a stored 2.64 gives 255.
  auto grey = [&](int y, int x) { return (g[y * s + x] * 0.225 + 0.406) * 255.0; };
  Map m(n, n, 3);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Maps the centre of output pixel y to input coordinates. When enlarging, the first rows
      // fall below 0 and the last beyond s - 1, and the clamp repeats the edge there. It also
      // keeps the value from being negative, so that the cast to int below rounds down. Adding 0.5
      // first makes the product a double, so s / n is not an integer division.
      const double sy = std::clamp((y + 0.5) * s / n - 0.5, 0.0, s - 1.0);
      const double sx = std::clamp((x + 0.5) * s / n - 0.5, 0.0, s - 1.0);
      const int y0 = static_cast<int>(sy), x0 = static_cast<int>(sx);
      // On the last row or column the neighbour would lie outside. It is taken as the same pixel,
      // and its weight is 0 there in any case.
      const int y1 = std::min(y0 + 1, s - 1), x1 = std::min(x0 + 1, s - 1);
      const double fy = sy - y0, fx = sx - x0;
      const double v = (1 - fy) * ((1 - fx) * grey(y0, x0) + fx * grey(y0, x1)) +
                       fy * ((1 - fx) * grey(y1, x0) + fx * grey(y1, x1));
      // The three channels get the same grey value and differ only by the mean taken off.
      for (int c = 0; c < 3; ++c)
        m.at(y, x, c) = (v - modelgen::kRecogniserMean[c]) / modelgen::kRecogniserDivisor;
    }
  return m;
}

// A convolution with the file's filters [k, k, in, out] and bias, zero padding, then
// the layer's scale and shift per channel, then optionally a ReLU.
Map conv_layer(const Map& x, const Weights& w, const std::string& layer, int stride, int pad, bool relu) {
  const Tensor& f = w.at(layer + "/conv/filters");
  // The filters are taken to be square, so only the first extent is read as the kernel's size. The
  // third must equal x.c, which the indexing below relies on.
  const int k = static_cast<int>(f.shape[0]), out = static_cast<int>(f.shape[3]);
  const auto& bias = w_of(w, layer + "/conv/bias");
  const auto& scale = w_of(w, layer + "/scale/weights");
  const auto& shift = w_of(w, layer + "/scale/biases");
  // Only whole steps count, as the division rounds down: 150 with a 7 x 7 kernel, stride 2 and no
  // padding gives (150 - 7) / 2 + 1 = 72.
  const int h = (x.h + 2 * pad - k) / stride + 1, wd = (x.w + 2 * pad - k) / stride + 1;
  Map y(h, wd, out);
  for (int oy = 0; oy < h; ++oy)
    for (int ox = 0; ox < wd; ++ox)
      for (int o = 0; o < out; ++o) {
        double sum = bias[o];
        for (int ky = 0; ky < k; ++ky) {
          const int iy = oy * stride + ky - pad;
          // Zero padding without storing any zeros: a sample outside the map would add nothing to
          // the sum, so it is passed over.
          if (iy < 0 || iy >= x.h) continue;
          for (int kx = 0; kx < k; ++kx) {
            const int ix = ox * stride + kx - pad;
            if (ix < 0 || ix >= x.w) continue;
            // The index follows the file's order [ky, kx, in, out], output channel fastest. With k
            // = 3, 32 channels in and 64 out, the weight at (1, 2, 5, 7) is ((1 * 3 + 2) * 32 + 5)
            // * 64 + 7 = 10567.
            for (int i = 0; i < x.c; ++i)
              sum += x.at(iy, ix, i) * f.floats[((static_cast<size_t>(ky) * k + kx) * x.c + i) * out + o];
          }
        }
        // The bias is already part of the sum, so it is scaled as well; the shift is not. The ReLU
        // has to come after both.
        const double v = sum * scale[o] + shift[o];
        y.at(oy, ox, o) = relu ? std::max(v, 0.0) : v;
      }
  return y;
}

// Windows of 3 x 3 at stride 2 without padding, each channel on its own. Only windows that fit
// whole are used, so 72 gives (72 - 3) / 2 + 1 = 35. The map must be at least 3 x 3.
Map max_pool(const Map& x) {
  Map y((x.h - 3) / 2 + 1, (x.w - 3) / 2 + 1, x.c);
  for (int oy = 0; oy < y.h; ++oy)
    for (int ox = 0; ox < y.w; ++ox)
      for (int c = 0; c < x.c; ++c) {
        // Starts far below any value expected in a map, so that a window of negative values still
        // gives its own maximum rather than 0.
        double m = -1e300;
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) m = std::max(m, x.at(oy * 2 + ky, ox * 2 + kx, c));
        y.at(oy, ox, c) = m;
      }
  return y;
}

// a + b over the larger extent, whatever lies outside the smaller one counting as
// zero (the network's addition of maps of different sizes), then a ReLU.
Map add_relu(const Map& a, const Map& b) {
  // The channels may differ too: after a step from 32 to 64 channels the pooled map has no
  // channels 32 to 63, and the sum there is the convolved map alone. Both maps are aligned at the
  // top left corner.
  Map y(std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c));
  auto get = [](const Map& m, int yy, int xx, int c) {
    return yy < m.h && xx < m.w && c < m.c ? m.at(yy, xx, c) : 0.0;
  };
  for (int yy = 0; yy < y.h; ++yy)
    for (int xx = 0; xx < y.w; ++xx)
      for (int c = 0; c < y.c; ++c) y.at(yy, xx, c) = std::max(get(a, yy, xx, c) + get(b, yy, xx, c), 0.0);
  return y;
}

// Two 3 x 3 convolutions with padding 1 keep height and width, so x can be added unchanged. The
// second has no ReLU of its own, because the ReLU follows the sum.
Map residual(const Map& x, const Weights& w, const std::string& layer) {
  return add_relu(conv_layer(conv_layer(x, w, layer + "/conv1", 1, 1, true), w, layer + "/conv2", 1, 1, false), x);
}

// Halves the map on two paths: a convolution at stride 2 without padding, and a 2 x 2 average of
// x. The two can differ in extent, which add_relu evens out: a map 8 high gives (8 - 3) / 2 + 1 =
// 3 on the first path and (8 - 2) / 2 + 1 = 4 on the second.
Map residual_down(const Map& x, const Weights& w, const std::string& layer) {
  const Map y = conv_layer(conv_layer(x, w, layer + "/conv1", 2, 0, true), w, layer + "/conv2", 1, 1, false);
  Map pooled((x.h - 2) / 2 + 1, (x.w - 2) / 2 + 1, x.c);
  for (int oy = 0; oy < pooled.h; ++oy)
    for (int ox = 0; ox < pooled.w; ++ox)
      for (int c = 0; c < x.c; ++c)
        pooled.at(oy, ox, c) = (x.at(2 * oy, 2 * ox, c) + x.at(2 * oy + 1, 2 * ox, c) + x.at(2 * oy, 2 * ox + 1, c) +
                                x.at(2 * oy + 1, 2 * ox + 1, c)) /
                               4;
  return add_relu(y, pooled);
}

// The maps after each stage, and the raw descriptor.
struct Reference {
  // Keyed by the same names that RecogniserGraph::stop_after takes, so a test can look up the map
  // for the stage it stopped the graph at.
  std::map<std::string, Map> stages;
  std::vector<double> descriptor;
};

// Computes one picture: only the first one is read if `input` holds several. The result is the
// descriptor before the centre is taken out and before it is set to unit length, so it compares
// with a graph built with `centre` and `unit` off.
Reference reference(const cv::Mat& input, const Weights& w) {
  Reference r;
  Map m = reference_input(input);
  r.stages.emplace("input", m);
  m = conv_layer(m, w, "conv32_down", 2, 0, true);
  r.stages.emplace("conv32_down", m);
  m = max_pool(m);
  r.stages.emplace("pool", m);
  for (const std::string& layer : modelgen::recogniser_layers()) {
    // This layer is a plain convolution, already done above. It must be passed over before the
    // next line, whose search for "_down" would otherwise treat it as a residual block.
    if (layer == "conv32_down") continue;
    m = layer.find("_down") != std::string::npos ? residual_down(m, w, layer) : residual(m, w, layer);
    r.stages.emplace(layer, m);
  }
  const Tensor& fc = w.at("fc");
  const int in = static_cast<int>(fc.shape[0]), out = static_cast<int>(fc.shape[1]);
  r.descriptor.assign(out, 0.0);
  // Averages each channel over the whole map and multiplies by the matrix [in, out], which has no
  // bias. Adding one input's share at a time gives the same sums as a row by column product. The
  // last map must have at least `in` channels.
  for (int i = 0; i < in; ++i) {
    double mean = 0;
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x) mean += m.at(y, x, i);
    mean /= m.h * m.w;
    for (int o = 0; o < out; ++o) r.descriptor[o] += mean * fc.floats[static_cast<size_t>(i) * out + o];
  }
  return r;
}

// The largest difference between an NCHW output (row `n` of the batch) and a map.
double max_difference(const cv::Mat& out, int n, const Map& m) {
  EXPECT_EQ(out.dims, 4);
  EXPECT_EQ(out.size[1], m.c);
  EXPECT_EQ(out.size[2], m.h);
  EXPECT_EQ(out.size[3], m.w);
  // The expectations above record what differs but do not stop the function. Returning infinity
  // keeps the loop from reading with the wrong extents and makes the caller's upper bound fail
  // too.
  if (out.dims != 4 || out.size[1] != m.c || out.size[2] != m.h || out.size[3] != m.w) return INFINITY;
  // The output is channels first while the map is channels last, so the two are indexed
  // differently in the loop below.
  const float* p = out.ptr<float>(n);
  double worst = 0;
  for (int c = 0; c < m.c; ++c)
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        worst = std::max(worst, std::abs(p[(static_cast<size_t>(c) * m.h + y) * m.w + x] - m.at(y, x, c)));
  return worst;
}

// ---------------------------------------------------------------- weights of a test's own

// Weights of the network's shapes, drawn from `seed` with magnitudes like the
// trained ones', so that the graph can be checked without the package.
Weights random_weights(unsigned seed) {
  // One generator feeds all the tensors in turn, so the same seed gives the same weights, and a
  // change to the order or size of any `put` changes every tensor drawn after it.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  Weights w;
  auto put = [&](const std::string& name, std::vector<std::int64_t> shape, float mean, float spread) {
    Tensor t;
    t.shape = std::move(shape);
    t.floats.resize(static_cast<size_t>(t.count()));
    for (float& v : t.floats) v = mean + spread * normal(gen);
    w[name] = std::move(t);
  };
  auto conv = [&](const std::string& layer, int k, int in, int out) {
    // The spread shrinks with the number of inputs to a sum, so that values neither die out nor
    // blow up through the layers. For k = 3 and 32 channels in it is sqrt(2 / 288), about 0.083.
    put(layer + "/conv/filters", {k, k, in, out}, 0.f, std::sqrt(2.f / (k * k * in)));
    put(layer + "/conv/bias", {out}, 0.f, 0.01f);
    put(layer + "/scale/weights", {out}, 0.5f, 0.05f);
    put(layer + "/scale/biases", {out}, 0.f, 0.05f);
  };
  conv("conv32_down", 7, 3, 32);
  int channels = 32;
  for (const std::string& layer : modelgen::recogniser_layers()) {
    if (layer == "conv32_down") continue;
    // The number of output channels is read from the layer's name: "conv64_2" without its first
    // four characters is "64_2", and stoi stops at the underscore, giving 64.
    const int out = std::stoi(layer.substr(4));
    conv(layer + "/conv1", 3, channels, out);
    conv(layer + "/conv2", 3, out, out);
    // The next block takes in what this one gives out. After the loop this is also the number of
    // rows of the last matrix.
    channels = out;
  }
  put("fc", {channels, modelgen::kDescriptorWidth}, 0.f, 0.1f);
  return w;
}

cv::Mat random_batch(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<cv::Mat> inputs;
  for (int i = 0; i < n; ++i) {
    // Each picture has a different size and shape, 48 x 64, then 56 x 80, then 64 x 96, so the
    // preparation has to resize them differently. The noise is grey: one draw fills all three
    // channels.
    cv::Mat rgb(64 + 16 * i, 48 + 8 * i, CV_8UC3);
    for (int y = 0; y < rgb.rows; ++y)
      for (int x = 0; x < rgb.cols; ++x) rgb.at<cv::Vec3b>(y, x) = cv::Vec3b::all(uchar(255 * u(gen)));
    cv::Mat input;
    EXPECT_TRUE(FeatureExtract::transform_picture(rgb, kFaceFeatureInputSize, input));
    inputs.push_back(input);
  }
  return batch_of(inputs);
}

}  // namespace

// ---------------------------------------------------------------- the graph

TEST(FaceRecogniserGraph, GivesUnitDescriptorsZeroPaddedTo512WhateverTheBatch) {
  const Weights w = random_weights(3);
  const std::string onnx = modelgen::face_recogniser_model(w);
  // The program's own loader accepts it as a face-feature model.
  LoadStatus st;
  // A serialized model is a string here, while the loader takes unsigned bytes, hence the cast.
  // The assertion is fatal because the rest would say little about a model the program refuses.
  ASSERT_TRUE(OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(onnx.data()), onnx.size(),
                                    model_expectation(ModelKind::FaceFeature), {}, &st))
      << st.message;

  const cv::Mat batch = random_batch(3, 5);
  const cv::Mat out = run_graph(onnx, batch);
  ASSERT_EQ(out.dims, 2);
  ASSERT_EQ(out.size[0], 3);
  ASSERT_EQ(out.size[1], 512);
  for (int n = 0; n < 3; ++n) {
    const float* row = out.ptr<float>(n);
    double norm = 0;
    for (int i = 0; i < 512; ++i) norm += double(row[i]) * row[i];
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << n;
    // Compared with exact zero and no tolerance, since padding is not computed and has no
    // rounding.
    EXPECT_TRUE(std::all_of(row + modelgen::kDescriptorWidth, row + 512, [](float v) { return v == 0.f; })) << n;
    // The centre is taken out before the length is set: the raw descriptor less the
    // centre points the same way.
    const cv::Range one[4] = {cv::Range(n, n + 1), cv::Range::all(), cv::Range::all(), cv::Range::all()};
    // The same weights without the two last steps. The test then does those steps itself, (d -
    // centre) / |d - centre|, and compares with the row of the full graph. With random weights the
    // centre is not the mean of the descriptors, but the arithmetic checked is the same.
    RecogniserGraph raw;
    raw.centre = false;
    raw.unit = false;
    // Runs the picture alone, while `row` came from a batch of three, so the comparison also shows
    // that a row does not depend on its neighbours.
    const cv::Mat d = run_graph(modelgen::face_recogniser_model(w, raw), batch(one).clone());
    std::vector<double> centred(modelgen::kDescriptorWidth);
    double len = 0;
    for (int i = 0; i < modelgen::kDescriptorWidth; ++i) {
      centred[i] = d.at<float>(0, i) - modelgen::kDescriptorCentre[i];
      len += centred[i] * centred[i];
    }
    double worst = 0;
    for (int i = 0; i < modelgen::kDescriptorWidth; ++i)
      worst = std::max(worst, std::abs(centred[i] / std::sqrt(len) - row[i]));
    EXPECT_LT(worst, 1e-5) << n;
  }
}

TEST(FaceRecogniserGraph, MatchesThePlainImplementationOnWeightsOfItsOwn) {
  // The whole network, every stage, on weights that need no package.
  const Weights w = random_weights(11);
  const cv::Mat batch = random_batch(2, 13);
  // These three names are recorded by `reference` outside its loop over the layers, and
  // "conv32_down" is left out of that loop here as well to avoid testing it twice.
  std::vector<std::string> stages{"input", "conv32_down", "pool"};
  for (const auto& l : modelgen::recogniser_layers())
    if (l != "conv32_down") stages.push_back(l);
  std::vector<Reference> refs;
  for (int n = 0; n < 2; ++n) {
    const cv::Range one[4] = {cv::Range(n, n + 1), cv::Range::all(), cv::Range::all(), cv::Range::all()};
    refs.push_back(reference(batch(one).clone(), w));
  }
  for (const std::string& stage : stages) {
    // A graph is built for each stage and ends there, so the first failure printed points at the
    // earliest layer that departs from the reference.
    RecogniserGraph what;
    what.stop_after = stage;
    const cv::Mat out = run_graph(modelgen::face_recogniser_model(w, what), batch);
    for (int n = 0; n < 2; ++n) {
      // The tolerance follows the size of the values, as float rounding does, but does not go
      // below 1e-5: a map reaching 40 may differ by 4e-4, one reaching 0.3 still by 1e-5.
      double scale = 1;
      for (double v : refs[n].stages.at(stage).v) scale = std::max(scale, std::abs(v));
      EXPECT_LT(max_difference(out, n, refs[n].stages.at(stage)), 1e-5 * scale) << stage << " row " << n;
    }
  }
}

TEST(FaceRecogniserGraph, NamesAWeightItLacksOrCannotUse) {
  const Weights good = random_weights(1);
  struct Case {
    std::string label;
    std::function<void(Weights&)> change;
    // Text the error message must contain, so that an error about some other weight does not pass.
    std::string named;
  };
  const std::vector<Case> cases{
      {"missing filters", [](Weights& w) { w.erase("conv64_2/conv2/conv/filters"); }, "conv64_2/conv2/conv/filters"},
      {"missing scale", [](Weights& w) { w.erase("conv256_1/conv1/scale/weights"); }, "conv256_1/conv1/scale/weights"},
      {"missing fc", [](Weights& w) { w.erase("fc"); }, "'fc'"},
      {"misshapen fc", [](Weights& w) { w["fc"].shape = {128, 256}; }, "'fc' has the shape [128,256]"},
      {"misshapen first filters",
       [](Weights& w) { w["conv32_down/conv/filters"].shape = {3, 3, 3, 32}; },
       "'conv32_down/conv/filters' has the shape [3,3,3,32]"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next. The
    // misshapen cases alter the shape and leave the floats as they are.
    Weights w = good;
    c.change(w);
    try {
      // The result is not needed: only the exception counts, and reaching the next line is the
      // failure. An exception of another type is not caught here and fails the test too.
      modelgen::face_recogniser_model(w);
      ADD_FAILURE() << c.label << ": built";
    } catch (const modelgen::ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.label << ": " << e.what();
    }
  }
  RecogniserGraph what;
  what.stop_after = "conv512_1";
  try {
    modelgen::face_recogniser_model(good, what);
    ADD_FAILURE() << "an unknown stage was built";
  } catch (const modelgen::ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("conv512_1"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- the trained weights

TEST(TrainedFaceRecogniser, TheGraphMatchesThePlainImplementationOnRealFaces) {
  NEED_TRAINED_WEIGHTS();
  NEED_PICTURES();
  const std::vector<Face> faces = portraits();
  std::vector<cv::Mat> inputs;
  for (size_t i = 0; i < 3; ++i) inputs.push_back(face_input(rgb_picture(faces[i].path), faces[i].box));
  const cv::Mat batch = batch_of(inputs);
  std::vector<Reference> refs;
  // `reference` takes one picture at a time, while the graph gets all three as a batch, so refs[n]
  // belongs to row n of each output.
  for (const cv::Mat& in : inputs) refs.push_back(reference(in, *weights));

  // The first layers, map by map, within 1e-4.
  for (const std::string stage : {"input", "conv32_down", "pool", "conv32_1", "conv32_2"}) {
    RecogniserGraph what;
    what.stop_after = stage;
    const cv::Mat out = run_graph(modelgen::face_recogniser_model(*weights, what), batch);
    for (size_t n = 0; n < refs.size(); ++n)
      EXPECT_LT(max_difference(out, static_cast<int>(n), refs[n].stages.at(stage)), 1e-4)
          << stage << " of " << faces[n].path;
  }
  // And the descriptor at the end of the whole network.
  RecogniserGraph raw;
  // The reference stops at the raw descriptor, so the graph must leave out the same two steps.
  // This comparison also covers the later layers, which the loop above does not look at one by
  // one.
  raw.centre = false;
  raw.unit = false;
  const cv::Mat out = run_graph(modelgen::face_recogniser_model(*weights, raw), batch);
  for (size_t n = 0; n < refs.size(); ++n) {
    double worst = 0;
    for (int i = 0; i < modelgen::kDescriptorWidth; ++i)
      worst = std::max(worst, std::abs(out.at<float>(static_cast<int>(n), i) - refs[n].descriptor[i]));
    EXPECT_LT(worst, 1e-4) << faces[n].path;
  }
}

TEST(TrainedFaceRecogniser, TheCentreIsTheMeanDescriptorOfTheLfwFaces) {
  NEED_TRAINED_WEIGHTS();
  NEED_PICTURES();
  // scikit-image's lfw_subset.npy: 200 grey pictures of 25 x 25 as float64 in 0..1,
  // the first 100 of them faces.
  std::ifstream in(skimage("lfw_subset.npy"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 10u);
  // An .npy file of format 1 starts with 6 bytes of magic and 2 of version, then the header's
  // length in 2 bytes, low byte first. Bytes 0x76 and 0x00 mean 118, so the data starts at 128.
  // The casts keep a byte above 127 from being extended with its sign.
  const size_t header = 10 + (static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8);
  const std::string dict = bytes.substr(10, header - 10);
  ASSERT_NE(dict.find("'descr': '<f8'"), std::string::npos) << dict;
  ASSERT_NE(dict.find("(200, 25, 25)"), std::string::npos) << dict;
  // With the size exact, 200 * 625 doubles or 1000000 bytes after the header, the copies below
  // cannot read past the end.
  ASSERT_EQ(bytes.size(), header + 200 * 25 * 25 * sizeof(double));
  std::vector<cv::Mat> inputs;
  for (int k = 0; k < 100; ++k) {
    cv::Mat grey(25, 25, CV_8UC1);
    for (int p = 0; p < 625; ++p) {
      double v;
      // Copied byte by byte instead of through a double pointer, since nothing guarantees the
      // alignment of the string's data at that offset.
      std::memcpy(&v, bytes.data() + header + (static_cast<size_t>(k) * 625 + p) * sizeof(double), sizeof v);
      grey.data[p] = static_cast<unsigned char>(v * 255);  // as numpy's astype(uint8) truncates
    }
    cv::Mat rgb, input;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    // The pictures are not cropped first: each goes in whole, as a face already cut out.
    ASSERT_TRUE(FeatureExtract::transform_picture(rgb, kFaceFeatureInputSize, input));
    inputs.push_back(input);
  }
  RecogniserGraph raw;
  raw.centre = false;
  raw.unit = false;
  const cv::Mat out = run_graph(modelgen::face_recogniser_model(*weights, raw), batch_of(inputs));
  double worst = 0;
  for (int i = 0; i < modelgen::kDescriptorWidth; ++i) {
    double mean = 0;
    for (int k = 0; k < 100; ++k) mean += out.at<float>(k, i);
    // Compares the mean of the raw descriptors, not of unit ones: the centre is subtracted before
    // the length is set, so it has to be measured at that same point.
    worst = std::max(worst, std::abs(mean / 100 - modelgen::kDescriptorCentre[i]));
  }
  EXPECT_LT(worst, 1e-4);
}

// ---------------------------------------------------------------- faces of real photographs

namespace {

// The installed face-feature model, when it is the face recogniser the build converted.
struct InstalledRecogniser {
  std::unique_ptr<FeatureExtract> model;
  // Filled exactly when `model` is null, and then used as the reason for skipping.
  std::string why_not;
};

InstalledRecogniser installed_recogniser() {
  InstalledRecogniser r;
  const fs::path dir = PIXORANT_BUILT_INSTALL_DIR;
  const fs::path old_key_file = Settings::key_file();
  // The key file is a setting shared by the whole process, so it is replaced only while the model
  // is created and then put back, before the result is looked at, for the tests that run later.
  Settings::set_key_file(dir / "keys.ini");
  std::string error;
  r.model = FeatureExtract::create((dir / model_file_name(ModelKind::FaceFeature)).string(), true,
                                   kFaceFeatureInputSize, 1, &error);
  Settings::set_key_file(old_key_file);
  if (!r.model) {
    r.why_not = "the installed face-feature model does not load: " + error;
  } else if (r.model->model().version().rfind("pixorant_face_recogniser ", 0) != 0) {
    // The version is read from the model for the message, so the reset has to come after this.
    r.why_not = "the build shipped the default face-feature model (" + r.model->model().version() +
                "): the face recogniser's npm package is not in it (scripts/setup fetches it)";
    r.model.reset();
  }
  return r;
}

// What a copy of a picture goes through, with where the face's box goes.
struct Edit {
  std::string name;
  std::function<cv::Mat(const cv::Mat&)> picture;
  // Takes the picture before the edit, whose size the cut and the mirroring need to work out where
  // the box goes.
  std::function<Box4(const Box4&, const cv::Mat&)> box;
};

std::vector<Edit> edits() {
  auto same_box = [](const Box4& b, const cv::Mat&) { return b; };
  return {
      {"half size",
       [](const cv::Mat& p) {
         cv::Mat h;
         cv::resize(p, h, {p.cols / 2, p.rows / 2}, 0, 0, cv::INTER_AREA);
         return h;
       },
       [](const Box4& b, const cv::Mat&) { return Box4{b[0] / 2, b[1] / 2, b[2] / 2, b[3] / 2}; }},
      {"10 % cut off",
       [](const cv::Mat& p) {
         // The cut is rounded down to whole pixels on each side: a picture 512 wide loses 25 at
         // either edge and keeps 462. The clone makes the result independent of the original
         // picture.
         return p(cv::Rect(p.cols / 20, p.rows / 20, p.cols - 2 * (p.cols / 20), p.rows - 2 * (p.rows / 20))).clone();
       },
       [](const Box4& b, const cv::Mat& p) {
         // The integer division is intended, as it gives the same whole number of pixels as the
         // cut above. Dividing as doubles would shift the box by 25.6 instead of 25.
         const double dx = p.cols / 20, dy = p.rows / 20;
         return Box4{b[0] - dx, b[1] - dy, b[2] - dx, b[3] - dy};
       }},
      {"brighter",
       [](const cv::Mat& p) {
         cv::Mat b;
         // v * 1.25 + 20, kept within a byte by convertTo: 100 becomes 145, while 200 would be 270
         // and becomes 255, so bright areas lose detail.
         p.convertTo(b, -1, 1.25, 20);
         return b;
       },
       same_box},
      {"JPEG 40",
       [](const cv::Mat& p) {
         cv::Mat bgr, back, rgb;
         // OpenCV's encoder and decoder work in BGR order while the pictures here are RGB, hence a
         // conversion on each side.
         cv::cvtColor(p, bgr, cv::COLOR_RGB2BGR);
         std::vector<uchar> buf;
         cv::imencode(".jpg", bgr, buf, {cv::IMWRITE_JPEG_QUALITY, 40});
         cv::cvtColor(cv::imdecode(buf, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
         return rgb;
       },
       same_box},
      {"mirrored",
       [](const cv::Mat& p) {
         // The box's left and right edges change places as well as being mirrored, so that x1
         // stays below x2: in a picture 512 wide, 175 to 277 becomes 235 to 337.
         cv::Mat m;
         cv::flip(p, m, 1);
         return m;
       },
       [](const Box4& b, const cv::Mat& p) { return Box4{p.cols - b[2], b[1], p.cols - b[0], b[3]}; }},
  };
}

std::vector<std::vector<float>> vectors(const FeatureExtract& model, const std::vector<cv::Mat>& crops) {
  FeatureRows rows = model.predict(crops, true);
  EXPECT_TRUE(rows.ok()) << rows.error.value_or("");
  return rows.rows;
}

// Just the dot product, which equals the cosine because the model gives vectors of unit length.
// The start value 0.0 makes the sum a double; an integer 0 would truncate it at each step.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// Takes its own copy to sort, so the caller's order is kept. The list must not be empty.
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks the nearest value without interpolating: of 45 values, the 5% point is index 0.05 * 44 +
  // 0.5 = 2.7, cut to 2.
  auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
  char text[160];
  std::snprintf(text, sizeof text, "n %zu, min %.1f, 5%% %.1f, median %.1f, 95%% %.1f, max %.1f", v.size(),
                100 * v.front(), 100 * at(0.05), 100 * at(0.5), 100 * at(0.95), 100 * v.back());
  return text;
}

}  // namespace

TEST(TrainedFaceRecogniser, AFaceUnderEditsScoresWellAboveOtherPeople) {
  NEED_PICTURES();
  // Must outlive `model` below, which is a reference to the object it owns.
  const InstalledRecogniser installed = installed_recogniser();
  if (!installed.model) GTEST_SKIP() << installed.why_not;
  const FeatureExtract& model = *installed.model;

  // The gallery: each portrait's face as shipped, then the faces of other people.
  const std::vector<Face> faces = portraits();
  // The portraits go into `crops` before the grids' cells, so portrait k is entry k of the
  // gallery. The scoring below depends on that.
  std::vector<cv::Mat> pictures, crops;
  for (const Face& f : faces) {
    pictures.push_back(rgb_picture(f.path));
    crops.push_back(face_crop(pictures.back(), f.box));
  }
  for (const Grid& g : face_grids()) {
    const cv::Mat p = rgb_picture(g.path);
    const double w = double(p.cols) / g.columns, h = double(p.rows) / g.rows;
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.columns; ++c) crops.push_back(face_crop(p, {c * w, r * h, (c + 1) * w, (r + 1) * h}));
  }
  const auto gallery = vectors(model, crops);
  ASSERT_EQ(gallery.size(), crops.size());

  std::vector<double> same, other;
  for (size_t k = 0; k < faces.size(); ++k)
    for (const Edit& e : edits()) {
      const cv::Mat changed = e.picture(pictures[k]);
      // The box is moved using the unedited picture, then the crop is taken from the edited one.
      const auto q = vectors(model, {face_crop(changed, e.box(faces[k].box, pictures[k]))});
      ASSERT_EQ(q.size(), 1u);
      // The best match is sought over the whole gallery, so a copy must score above not just the
      // strangers in the grids but the other portraits too. On a tie the earlier entry stays.
      size_t best = 0;
      for (size_t j = 0; j < gallery.size(); ++j) {
        const double s = cosine(q[0], gallery[j]);
        (j == k ? same : other).push_back(s);
        if (s > cosine(q[0], gallery[best])) best = j;
      }
      EXPECT_EQ(best, k) << faces[k].path << " " << e.name << ": the face scores "
                         << 100 * cosine(q[0], gallery[k]) << ", another " << 100 * cosine(q[0], gallery[best]);
    }
  std::printf("the same face under the edits (100 x cosine): %s\n", spread(same).c_str());
  std::printf("the faces of other people: %s\n", spread(other).c_str());

  // One threshold separates them with at most 2 % errors on either side.
  const double threshold = kSameFaceScore / 100.0;
  const auto below = std::count_if(same.begin(), same.end(), [&](double s) { return s < threshold; });
  const auto above = std::count_if(other.begin(), other.end(), [&](double s) { return s >= threshold; });
  // The allowance is rounded down. With 9 portraits and 5 edits there are 45 scores, and 0.9
  // becomes 0, so not one may fall below. The 48 other faces give 2160 scores, of which 43 may
  // reach the threshold.
  EXPECT_LE(below, static_cast<long>(same.size() * 0.02)) << below << " of " << same.size() << " below";
  EXPECT_LE(above, static_cast<long>(other.size() * 0.02)) << above << " of " << other.size() << " above";
  // The faces of other people mostly score low.
  std::sort(other.begin(), other.end());
  // The median after the sort, as a plain cosine: 0.3 is a score of 30, well under the threshold
  // of 75.
  EXPECT_LT(other[other.size() / 2], 0.3);
}

}  // namespace pixorant
