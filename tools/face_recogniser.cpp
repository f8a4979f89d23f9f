#include "face_recogniser.h"

#include <cstdint>

#include "onnx_builder.h"
#include "import_common.h"

namespace pixorant::modelgen {

namespace {

// The normalisation of every feature input (imaging's make_feature_input): output
// channel 0 holds (g - 0.406) / 0.225 for the grey value g in 0..1.
constexpr float kChannel0Mean = 0.406f;
constexpr float kChannel0Std = 0.225f;
constexpr int kFaceInput = 112;

const tfjs::Tensor& weight(const std::map<std::string, tfjs::Tensor>& w, const std::string& name,
                           const std::vector<std::int64_t>& shape) {
  const auto it = w.find(name);
  if (it == w.end()) throw ImportError("the face recogniser's weights have no '" + name + "'");
  if (it->second.shape != shape || it->second.dtype != tfjs::DType::Float32) {
    std::string got;
    for (auto d : it->second.shape) got += (got.empty() ? "" : ",") + std::to_string(d);
    throw ImportError("the face recogniser's weight '" + name + "' has the shape [" + got + "]");
  }
  return it->second;
}

struct Conv {
  std::vector<float> w;  // [out, in, k, k]
  std::vector<float> b;  // [out]
  int in = 0, out = 0, k = 0;
};

// A convolution with its per-channel scale folded in: ((x * W + bias) * s + t) =
// x * (W s) + (bias s + t). The file keeps filters as [k, k, in, out].
Conv scaled_conv(const std::map<std::string, tfjs::Tensor>& w, const std::string& layer, int k, int in, int out) {
  const auto& f = weight(w, layer + "/conv/filters", {k, k, in, out}).floats;
  const auto& bias = weight(w, layer + "/conv/bias", {out}).floats;
  const auto& s = weight(w, layer + "/scale/weights", {out}).floats;
  const auto& t = weight(w, layer + "/scale/biases", {out}).floats;
  Conv c;
  c.in = in, c.out = out, c.k = k;
  c.w = hwio_to_oihw(f, k, k, in, out);
  c.b.resize(out);
  const size_t per_output = static_cast<size_t>(in) * k * k;
  for (int o = 0; o < out; ++o) {
    for (size_t j = 0; j < per_output; ++j) c.w[o * per_output + j] *= s[o];
    c.b[o] = bias[o] * s[o] + t[o];
  }
  return c;
}

std::string apply(GraphBuilder& g, const std::string& x, const Conv& c, int stride, int pad) {
  return g.conv(x, g.weights("w", {c.out, c.in, c.k, c.k}, c.w), g.weights("b", {c.out}, c.b), c.k, c.k, stride,
                pad, pad);
}

// The map side after a k x k window at `stride` without padding.
int valid(int side, int k, int stride) { return (side - k) / stride + 1; }

struct Map {
  std::string value;
  int channels = 0, side = 0;
};

Map residual(GraphBuilder& g, const std::map<std::string, tfjs::Tensor>& w, const std::string& layer, const Map& x) {
  const Conv c1 = scaled_conv(w, layer + "/conv1", 3, x.channels, x.channels);
  const Conv c2 = scaled_conv(w, layer + "/conv2", 3, x.channels, x.channels);
  const std::string y = apply(g, g.node("Relu", {apply(g, x.value, c1, 1, 1)}), c2, 1, 1);
  return {g.node("Relu", {g.node("Add", {y, x.value})}), x.channels, x.side};
}

// A block that halves the map: its convolutions start with a 3 x 3 one at stride 2
// without padding, the shortcut is a 2 x 2 mean at stride 2 with the new channels
// zero. Where the two sides differ (an odd map) the network adds them over the
// smaller one's extent, the rest of the larger counting as zero: the convolutions'
// map is padded with zeros at its bottom and right.
Map residual_down(GraphBuilder& g, const std::map<std::string, tfjs::Tensor>& w, const std::string& layer,
                  const Map& x, int out) {
  const Conv c1 = scaled_conv(w, layer + "/conv1", 3, x.channels, out);
  const Conv c2 = scaled_conv(w, layer + "/conv2", 3, out, out);
  std::string y = apply(g, g.node("Relu", {apply(g, x.value, c1, 2, 0)}), c2, 1, 1);
  const int conv_side = valid(x.side, 3, 2), pool_side = valid(x.side, 2, 2);
  if (conv_side < pool_side) {
    const std::int64_t more = pool_side - conv_side;
    y = g.node("Pad", {y, g.ints("pads", {0, 0, 0, 0, 0, 0, more, more})}, {Attr::s("mode", "constant")});
  }
  // The mean and the zero channels in one fixed convolution.
  std::vector<float> mean(static_cast<size_t>(out) * x.channels * 4, 0.f);
  for (int c = 0; c < x.channels; ++c)
    for (int k = 0; k < 4; ++k) mean[(static_cast<size_t>(c) * x.channels + c) * 4 + k] = 0.25f;
  const std::string shortcut =
      g.conv(x.value, g.weights("shortcut", {out, x.channels, 2, 2}, mean), "", 2, 2, 2, 0, 0);
  return {g.node("Relu", {g.node("Add", {y, shortcut})}), out, std::max(conv_side, pool_side)};
}

int layer_width(const std::string& name) {
  const auto a = name.find_first_of("0123456789");
  return std::stoi(name.substr(a));
}

}  // namespace

const std::vector<std::string>& recogniser_layers() {
  static const std::vector<std::string> layers{
      "conv32_down", "conv32_1",     "conv32_2",   "conv32_3",   "conv64_down", "conv64_1",
      "conv64_2",    "conv64_3",     "conv128_down", "conv128_1", "conv128_2",   "conv256_down",
      "conv256_1",   "conv256_2",    "conv256_down_out"};
  return layers;
}

std::string face_recogniser_model(const std::map<std::string, tfjs::Tensor>& weights, const RecogniserGraph& what) {
  GraphBuilder g("pixorant_face_recogniser");
  g.set_version(1);
  const std::string in = g.input("images", {"N", 3, kFaceInput, kFaceInput});
  auto stage = [&](const Map& m) {
    g.output(g.node("Identity", {m.value}, {}, "stage"), {"N", m.channels, m.side, m.side});
    return g.serialize();
  };

  // The grey value in 0..255 from the first channel (all three carry it).
  const float k = 255.f * kChannel0Std;
  const std::string grey = g.conv(in, g.weights("grey", {1, 3, 1, 1}, {k, 0.f, 0.f}),
                                  g.weights("grey_b", {1}, {255.f * kChannel0Mean}), 1, 1, 1, 0, 0);
  const float scale = static_cast<float>(kRecogniserInput) / kFaceInput;
  const std::string large =
      g.node("Resize", {grey, g.weights("roi", {0}, {}), g.weights("scales", {4}, {1.f, 1.f, scale, scale})},
             {Attr::s("mode", "linear"), Attr::s("coordinate_transformation_mode", "half_pixel")});
  if (what.stop_after == "input") {
    // The network's own input, for comparison: (v - mean) / 256 in R, G, B.
    std::vector<float> w(3), b(3);
    for (int c = 0; c < 3; ++c) {
      w[c] = 1.f / kRecogniserDivisor;
      b[c] = -kRecogniserMean[c] / kRecogniserDivisor;
    }
    return stage({g.conv(large, g.weights("rgb", {3, 1, 1, 1}, w), g.weights("rgb_b", {3}, b), 1, 1, 1, 0, 0), 3,
                  kRecogniserInput});
  }

  // The first convolution has no padding, so the input's scaling and the three equal
  // channels fold into one filter on the grey value: sum_c W_c (v - m_c) / 256.
  const std::vector<std::string>& layers = recogniser_layers();
  const Conv first = scaled_conv(weights, layers[0], 7, 3, 32);
  Conv grey_first;
  grey_first.in = 1, grey_first.out = 32, grey_first.k = 7;
  grey_first.w.assign(static_cast<size_t>(32) * 49, 0.f);
  grey_first.b = first.b;
  for (int o = 0; o < 32; ++o)
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 49; ++p) {
        const float v = first.w[(static_cast<size_t>(o) * 3 + c) * 49 + p];
        grey_first.w[static_cast<size_t>(o) * 49 + p] += v / kRecogniserDivisor;
        grey_first.b[o] -= v * kRecogniserMean[c] / kRecogniserDivisor;
      }
  Map m{g.node("Relu", {apply(g, large, grey_first, 2, 0)}), 32, valid(kRecogniserInput, 7, 2)};
  if (what.stop_after == layers[0]) return stage(m);
  m = {g.node("MaxPool", {m.value}, {Attr::ints("kernel_shape", {3, 3}), Attr::ints("strides", {2, 2})}), 32,
       valid(m.side, 3, 2)};
  if (what.stop_after == "pool") return stage(m);

  for (size_t i = 1; i < layers.size(); ++i) {
    const std::string& name = layers[i];
    m = name.find("_down") != std::string::npos ? residual_down(g, weights, name, m, layer_width(name))
                                                : residual(g, weights, name, m);
    if (what.stop_after == name) return stage(m);
  }
  if (!what.stop_after.empty()) throw ImportError("the face recogniser has no stage '" + what.stop_after + "'");

  // The descriptor: the map's mean, the linear layer, less the centre, unit length,
  // then zeros up to the program's 512 values.
  const std::string pooled = g.node("Flatten", {g.node("GlobalAveragePool", {m.value})}, {Attr::i("axis", 1)});
  std::string d = g.node(
      "MatMul", {pooled, g.weights("fc", {m.channels, kDescriptorWidth},
                                   weight(weights, "fc", {m.channels, kDescriptorWidth}).floats)});
  if (what.centre)
    d = g.node("Sub", {d, g.weights("centre", {kDescriptorWidth},
                                    std::vector<float>(kDescriptorCentre.begin(), kDescriptorCentre.end()))});
  const int n = kDescriptorWidth, out = 512;
  if (what.unit) {
    const std::string sums =
        g.node("MatMul", {g.node("Mul", {d, d}), g.weights("ones", {n, n}, std::vector<float>(n * n, 1.f))});
    d = g.node("Div", {d, g.node("Sqrt", {g.node("Add", {sums, g.weights("eps", {1}, {1e-12f})})})});
  }
  std::vector<float> widen(static_cast<size_t>(n) * out, 0.f);
  for (int i = 0; i < n; ++i) widen[static_cast<size_t>(i) * out + i] = 1.f;
  g.node("MatMul", {d, g.weights("widen", {n, out}, widen)}, {}, "features");
  g.output("features", {"N", out});
  return g.serialize();
}

const std::array<float, kDescriptorWidth> kDescriptorCentre{
-0.08606689f, 0.06783293f, 0.05204039f, -0.0161604f, -0.1042145f, -0.02984935f, -0.006197785f, -0.141565f,
    0.1198816f, -0.08116578f, 0.1507315f, -0.04122234f, -0.2174231f, -0.07239712f, -0.02243691f, 0.1047732f,
    -0.1288808f, -0.1215769f, -0.1049467f, -0.0763333f, 0.006926066f, 0.04691488f, 0.05432168f, 0.01232969f,
    -0.13403f, -0.2894669f, -0.0797371f, -0.08666557f, 0.04137195f, -0.05172825f, 0.01951467f, 0.07441344f,
    -0.2213708f, -0.06176215f, 0.007172371f, 0.08153164f, -0.0668419f, -0.05193862f, 0.217895f, 0.01066389f,
    -0.1650958f, 0.03927527f, 0.05700803f, 0.2295728f, 0.2081247f, -0.02261423f, 0.01258118f, -0.05488943f,
    0.1223316f, -0.2404581f, 0.04263943f, 0.160152f, 0.1433896f, 0.08142173f, 0.07630915f, -0.1178577f,
    0.03387561f, 0.1340746f, -0.1820508f, 0.08122172f, 0.05997455f, -0.07071669f, -0.02961137f, -0.0101557f,
    0.149273f, 0.08635765f, -0.07222372f, -0.1433728f, 0.1720747f, -0.1573897f, -0.04856923f, 0.09712382f,
    -0.09497809f, -0.1608838f, -0.2677641f, 0.04700943f, 0.3560026f, 0.1319427f, -0.1806565f, 0.006888834f,
    -0.07649312f, -0.02259165f, 0.02776133f, 0.03807003f, -0.06558683f, -0.04815862f, -0.09187294f,
    0.01822755f, 0.1822595f, -0.0167704f, -0.03247848f, 0.2413894f, 0.03836608f, -0.01609717f, 0.03643832f,
    0.03524547f, -0.1099781f, -0.01585962f, -0.1232473f, -0.02714366f, 0.05621508f, -0.1108709f, 0.01446138f,
    0.1130571f, -0.1761484f, 0.1856836f, -0.03952952f, -0.02210156f, -0.006883232f, -0.02444297f,
    -0.07981562f, 0.01455272f, 0.154569f, -0.2304485f, 0.2101138f, 0.1422748f, -0.0373999f, 0.1262068f,
    0.06138512f, 0.07681924f, -0.01598028f, -0.002848254f, -0.1252012f, -0.1211655f, 0.03414438f,
    -0.02607882f, 0.02196058f, 0.0496929f};

}  // namespace pixorant::modelgen
