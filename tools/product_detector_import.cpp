#include "product_detector_import.h"

#include <algorithm>
#include <map>

#include "coco_product_classes.h"
#include "models/model_layouts.h"
#include "onnx_builder.h"
#include "tfjs_import.h"

namespace pixorant::modelgen {

namespace {

constexpr int kStrides[3] = {8, 16, 32};

int places(int stride) { return (kProductInput / stride) * (kProductInput / stride); }

}  // namespace

std::string import_product_detector(const tfjs::Model& nanodet, const NanoDetNorm& norm, const ProductGate& gate) {
  if (nanodet.inputs.size() != 1)
    throw ImportError("the detector has " + std::to_string(nanodet.inputs.size()) + " inputs, expected 1");
  constexpr int S = kProductInput, K = kProductRows, B = kNanoDetBins;
  const tfjs::Node* in = nanodet.find(nanodet.inputs[0]);
  const auto* declared = in->attr("shape");
  const std::vector<std::int64_t> shape = declared ? declared->shape : std::vector<std::int64_t>{};
  if (shape.size() != 4 || (shape[0] != 1 && shape[0] != -1) || shape[1] != 3 || shape[2] != S || shape[3] != S) {
    std::string text;
    for (auto d : shape) text += (text.empty() ? "" : ",") + std::to_string(d);
    throw ImportError("the detector's input '" + in->name + "' is [" + text + "], not [1,3,416,416]");
  }

  GraphBuilder g("pixorant_nanodet_product_detector");
  const std::string x = g.input("images", {1, 3, S, S});
  // RGB 0..255 -> NanoDet's BGR (v - mean) / std, as one 1 x 1 convolution.
  std::vector<float> w(9, 0.f), b(3);
  for (int c = 0; c < 3; ++c) {
    w[static_cast<size_t>(c * 3 + (norm.bgr ? 2 - c : c))] = 1.f / norm.std[c];
    b[static_cast<size_t>(c)] = -norm.mean[c] / norm.std[c];
  }
  const std::string normalised = g.conv(x, g.weights("bgr", {3, 3, 1, 1}, w), g.weights("bgr_b", {3}, b), 1, 1, 1, 0, 0);

  TfjsGraph graph(nanodet, g);
  graph.bind(nanodet.inputs[0], normalised, {}, {1, 3, S, S});
  graph.run();

  // The outputs by their shapes: scores [1,N,80] and distributions [1,N,4 B] per stride.
  std::map<int, std::string> scores, distributions;
  for (const auto& o : nanodet.outputs) {
    const auto s = graph.shape(o);
    if (s.size() != 3 || s[0] != 1) throw ImportError("output '" + o + "' is not of the shape [1,N,C]");
    const int n = static_cast<int>(s[1]);
    int stride = 0;
    for (int st : kStrides)
      if (places(st) == n) stride = st;
    if (stride == 0) throw ImportError("output '" + o + "' has " + std::to_string(n) + " places, no stride of a 416 input");
    if (s[2] != kCocoClasses && s[2] != 4 * B)
      throw ImportError("output '" + o + "' has " + std::to_string(s[2]) + " columns, neither 80 scores nor " +
                        std::to_string(4 * B) + " distribution bins");
    auto& slot = s[2] == kCocoClasses ? scores : distributions;
    if (!slot.emplace(stride, o).second) throw ImportError("two outputs of stride " + std::to_string(stride));
  }
  if (scores.size() != 3 || distributions.size() != 3)
    throw ImportError("the detector does not have scores and distributions for each of the strides 8, 16 and 32");

  std::vector<std::string> score_parts, dist_parts;
  for (int st : kStrides) {
    score_parts.push_back(graph.value(scores.at(st)));
    dist_parts.push_back(graph.value(distributions.at(st)));
  }
  // Places are in the grid's order (stride by stride, row by row), as the decoding walks them.
  const std::string cls = g.node("Reshape", {g.node("Concat", score_parts, {Attr::i("axis", 1)}), g.ints("rows", {K, kCocoClasses})});
  const std::string dist = g.node("Concat", dist_parts, {Attr::i("axis", 1)});

  // Distances left, top, right, bottom in strides: the expectation of each side's
  // softmax over the bins 0 .. B - 1.
  const std::string bins = g.node("Softmax", {g.node("Reshape", {dist, g.ints("bins", {4 * K, B})})}, {Attr::i("axis", 1)});
  std::vector<float> steps(B);
  for (int k = 0; k < B; ++k) steps[static_cast<size_t>(k)] = static_cast<float>(k);
  const std::string expected =
      g.node("Gemm", {bins, g.weights("steps", {1, B}, steps), g.weights("steps_b", {1}, {0.f})}, {Attr::i("transB", 1)});
  const std::string ltrb = g.node("Reshape", {expected, g.ints("sides", {K, 4})});

  // The box about the cell's centre (cell + 0.5) * stride, in the grid decoding's terms:
  // centre offset = 0.5 + (right - left) / 2 cells, log size = log(left + right).
  const auto gemm = [&](const std::string& in, const std::vector<float>& rows, const std::vector<float>& bias) {
    const auto n = static_cast<std::int64_t>(bias.size());
    return g.node("Gemm", {in, g.weights("coef", {n, 4}, rows), g.weights("coef_b", {n}, bias)}, {Attr::i("transB", 1)});
  };
  const std::string centre = gemm(ltrb, {-0.5f, 0.f, 0.5f, 0.f, 0.f, -0.5f, 0.f, 0.5f}, {0.5f, 0.5f});
  // A box of no size gets a tiny one instead of log(0).
  const std::string size = g.node("Log", {gemm(ltrb, {1.f, 0.f, 1.f, 0.f, 0.f, 1.f, 0.f, 1.f}, {1e-6f, 1e-6f})});
  // Each product class: the largest score of its COCO classes, taken as the
  // largest of a few selections (a class with fewer COCO classes repeats its last).
  const auto by_product = coco_classes_by_product();
  size_t widest = 1;
  for (const auto& v : by_product) widest = std::max(widest, v.size());
  const auto larger = [&](const std::string& a, const std::string& b) {
    return a.empty() ? b : g.node("Add", {a, g.node("Relu", {g.node("Sub", {b, a})})});
  };
  std::string best;
  for (size_t k = 0; k < widest; ++k) {
    std::vector<float> pick(static_cast<size_t>(kProductClasses * kCocoClasses), 0.f);
    for (int p = 0; p < kProductClasses; ++p) {
      const auto& v = by_product[static_cast<size_t>(p)];
      if (!v.empty()) pick[static_cast<size_t>(p * kCocoClasses + v[std::min(k, v.size() - 1)])] = 1.f;
    }
    best = larger(best, g.node("Gemm", {cls, g.weights("pick", {kProductClasses, kCocoClasses}, pick),
                                        g.weights("pick_b", {kProductClasses}, std::vector<float>(kProductClasses, 0.f))},
                               {Attr::i("transB", 1)}));
  }

  // Objectness: 0 where the place's best product class scores below gate.low, 1
  // from gate.high, linear between, so that the program's threshold on
  // objectness x class probability keeps only what NanoDet is fairly sure of.
  std::string top;
  for (int p = 0; p < kProductClasses; ++p) {
    std::vector<float> one(kProductClasses, 0.f);
    one[static_cast<size_t>(p)] = 1.f;
    top = larger(top, g.node("Gemm", {best, g.weights("one", {1, kProductClasses}, one), g.weights("one_b", {1}, {0.f})},
                             {Attr::i("transB", 1)}));
  }
  const float slope = 1.f / (gate.high - gate.low);
  const auto ramp = [&](float shift) {
    return g.node("Relu", {g.node("Gemm", {top, g.weights("slope", {1, 1}, {slope}), g.weights("shift", {1}, {shift})},
                                  {Attr::i("transB", 1)})});
  };
  const std::string objectness = g.node("Sub", {ramp(-gate.low * slope), ramp(-gate.low * slope - 1.f)});

  const std::string rows = g.node("Concat", {centre, size, objectness, best}, {Attr::i("axis", 1)});
  g.node("Reshape", {rows, g.ints("output_shape", {1, K, kProductColumns})}, {}, "output");
  g.output("output", {1, K, kProductColumns});
  return g.serialize();
}

}  // namespace pixorant::modelgen
