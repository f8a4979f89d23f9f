/*
 * Evaluates a TensorFlow.js graph in double precision. A backward walk from the wanted tensors
 * marks the nodes they depend on; one pass over the model's node list then computes each marked
 * node and stores its outputs in a map that later nodes read. The model must therefore list
 * producers before consumers. Tensors are flat row-major arrays with a shape, and most operators
 * turn an index vector into a flat position through strides. The operator helpers keep no state
 * between calls; the value map in the entry function is what links the nodes.
 */
#include "models/tfjs_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

namespace pixorant::testing {

namespace {

using modelgen::tfjs::Model;
using modelgen::tfjs::Node;

// An empty shape leaves the product at 1, so a scalar owns one element; a zero on any axis gives
// 0.
long element_count(const std::vector<long>& s) {
  long n = 1;
  for (long d : s) n *= d;
  return n;
}

// Row-major strides, built from the last axis backwards: shape {2, 3, 4} gives {12, 4, 1}. The
// loop condition tests k before decrementing it, so shapes of rank 0 and 1 skip the loop.
std::vector<long> strides_of(const std::vector<long>& s) {
  std::vector<long> st(s.size(), 1);
  for (size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

// Calls f(index vector, flat position) for every element of shape s.
void each(const std::vector<long>& s, const std::function<void(const std::vector<long>&, long)>& f) {
  // The index vector counts like an odometer with the last axis fastest, which keeps it in step
  // with the row-major position p. A scalar gets one call with an empty index, and a shape with a
  // zero axis gets none.
  const long n = element_count(s);
  std::vector<long> idx(s.size(), 0);
  for (long p = 0; p < n; ++p) {
    f(idx, p);
    for (size_t k = s.size(); k-- > 0;) {
      // An axis that has not reached its size ends the carry; otherwise it resets to 0 and the
      // next axis to the left advances.
      if (++idx[k] < s[k]) break;
      idx[k] = 0;
    }
  }
}

// Shapes, axes and paddings arrive as ordinary tensors of doubles, so they are rounded to the
// nearest integer instead of being cut off.
std::vector<long> ints_of(const NdTensor& t) {
  std::vector<long> v;
  for (double d : t.data) v.push_back(std::lround(d));
  return v;
}

// Falls back to the default both when the attribute is absent and when it is present without a
// string value.
std::string attr_s(const Node& n, const char* k, const std::string& dflt) {
  const auto* a = n.attr(k);
  return a && a->s ? *a->s : dflt;
}

// An absent attribute yields an empty list, which callers can test in order to supply their own
// defaults.
std::vector<long> attr_ints(const Node& n, const char* k) {
  const auto* a = n.attr(k);
  std::vector<long> v;
  if (a)
    for (auto x : a->ints) v.push_back(static_cast<long>(x));
  return v;
}

// Applies f to two tensors with broadcasting. On each axis, counted from the right, the sizes must
// be equal or one of them must be 1; this is not checked here. The order of a and b is kept, which
// matters for subtraction and division.
NdTensor elementwise(const NdTensor& a, const NdTensor& b, const std::function<double(double, double)>& f) {
  const size_t r = std::max(a.shape.size(), b.shape.size());
  auto padded = [&](const NdTensor& t) {
    std::vector<long> s(r, 1);
    // Right-aligns the shape behind leading ones: next to a tensor of rank 3, shape {3} becomes
    // {1, 1, 3}. The data needs no change, since axes of size 1 add no elements.
    std::copy(t.shape.begin(), t.shape.end(), s.begin() + static_cast<long>(r - t.shape.size()));
    return s;
  };
  const auto sa = padded(a), sb = padded(b);
  NdTensor out;
  out.shape.resize(r);
  for (size_t k = 0; k < r; ++k) out.shape[k] = std::max(sa[k], sb[k]);
  const auto ta = strides_of(sa), tb = strides_of(sb);
  out.data.resize(static_cast<size_t>(element_count(out.shape)));
  each(out.shape, [&](const std::vector<long>& i, long p) {
    long pa = 0, pb = 0;
    for (size_t k = 0; k < r; ++k) {
      // An axis of size 1 is held at index 0, so its one slice is reused along the whole output
      // axis.
      pa += (sa[k] == 1 ? 0 : i[k]) * ta[k];
      pb += (sb[k] == 1 ? 0 : i[k]) * tb[k];
    }
    out.data[static_cast<size_t>(p)] = f(a.data[static_cast<size_t>(pa)], b.data[static_cast<size_t>(pb)]);
  });
  return out;
}

// Works on a copy, so the shape carries over and the stored input value stays intact for other
// nodes that read it.
NdTensor map1(const NdTensor& a, const std::function<double(double)>& f) {
  NdTensor out = a;
  for (double& v : out.data) v = f(v);
  return out;
}

// Output size and leading pad of one spatial axis.
std::pair<long, long> window_axis(const std::string& padding, long in, long k, long s, long d) {
  if (padding == "SAME") {
    // Rounds up, so a partial last stride still gives an output. With in 5, k 3, s 2, d 1 the
    // output is 3, the total pad is 2 * 2 + 2 + 1 - 5 = 2, and 1 goes in front.
    const long out = (in + s - 1) / s;
    const long total = std::max((out - 1) * s + (k - 1) * d + 1 - in, 0L);
    // Integer halving puts the odd cell at the end: with in 4, k 3, s 2, d 1 the total is 1 and
    // the leading pad is 0.
    return {out, total / 2};
  }
  // A dilated kernel spans (k - 1) * d + 1 cells. With in 5, k 3, s 2, d 1 this gives (5 - 2 - 1)
  // / 2 + 1 = 2 positions and no padding.
  return {(in - (k - 1) * d - 1) / s + 1, 0};
}

// Handles ordinary, grouped and depthwise convolution in one loop nest. The filter is laid out as
// height, width, input channels, then outputs; in the depthwise case the last axis is the number
// of outputs per input channel. Bias and activation are left to the caller.
NdTensor conv(const Node& n, const NdTensor& x, const NdTensor& w, bool depthwise) {
  if (attr_s(n, "data_format", "NHWC") != "NHWC") throw std::runtime_error("reference: only NHWC convolutions");
  const long N = x.shape[0], H = x.shape[1], W = x.shape[2], C = x.shape[3];
  const long kh = w.shape[0], kw = w.shape[1], fin = w.shape[2], fout = w.shape[3];
  auto st = attr_ints(n, "strides"), dl = attr_ints(n, "dilations");
  // Strides and dilations hold one entry per NHWC axis, so height is read at index 1 and width at
  // index 2.
  if (st.empty()) st = {1, 1, 1, 1};
  if (dl.empty()) dl = {1, 1, 1, 1};
  const std::string padding = attr_s(n, "padding", "VALID");
  const auto [OH, top] = window_axis(padding, H, kh, st[1], dl[1]);
  const auto [OW, left] = window_axis(padding, W, kw, st[2], dl[2]);
  const long OC = depthwise ? C * fout : fout;
  // The group count follows from the filter: 8 input channels with a filter depth of 4 make 2
  // groups. With 6 filters, per_out is 3, so output channel 4 belongs to group 1 and reads input
  // channels 4 to 7.
  const long groups = depthwise ? C : C / fin;
  const long per_out = OC / groups;
  NdTensor y;
  y.shape = {N, OH, OW, OC};
  y.data.assign(static_cast<size_t>(N * OH * OW * OC), 0.0);
  for (long b = 0; b < N; ++b)
    for (long oy = 0; oy < OH; ++oy)
      for (long ox = 0; ox < OW; ++ox)
        for (long oc = 0; oc < OC; ++oc) {
          double acc = 0;
          const long grp = oc / per_out;
          for (long ky = 0; ky < kh; ++ky) {
            const long iy = oy * st[1] + ky * dl[1] - top;
            // Cells in the padding count as zero, so skipping them leaves the sum unchanged.
            if (iy < 0 || iy >= H) continue;
            for (long kx = 0; kx < kw; ++kx) {
              const long ix = ox * st[2] + kx * dl[2] - left;
              if (ix < 0 || ix >= W) continue;
              const double* px = &x.data[static_cast<size_t>(((b * H + iy) * W + ix) * C)];
              if (depthwise) {
                // Outputs of one input channel are adjacent: with fout 2, output channel 5 comes
                // from input channel 2 with multiplier index 1.
                const long c = oc / fout, m = oc % fout;
                acc += px[c] * w.data[static_cast<size_t>(((ky * kw + kx) * C + c) * fout + m)];
              } else {
                for (long i = 0; i < fin; ++i)
                  acc += px[grp * fin + i] * w.data[static_cast<size_t>(((ky * kw + kx) * fin + i) * fout + oc)];
              }
            }
          }
          y.data[static_cast<size_t>(((b * OH + oy) * OW + ox) * OC + oc)] = acc;
        }
  return y;
}

// Computes the maximum and the sum in the same loop and picks one at the end. Both ksize and
// strides must be present with NHWC entries, as there is no fallback for them here.
NdTensor pool(const Node& n, const NdTensor& x, bool max) {
  const long N = x.shape[0], H = x.shape[1], W = x.shape[2], C = x.shape[3];
  const auto k = attr_ints(n, "ksize"), st = attr_ints(n, "strides");
  const std::string padding = attr_s(n, "padding", "VALID");
  const auto [OH, top] = window_axis(padding, H, k[1], st[1], 1);
  const auto [OW, left] = window_axis(padding, W, k[2], st[2], 1);
  NdTensor y;
  y.shape = {N, OH, OW, C};
  y.data.resize(static_cast<size_t>(N * OH * OW * C));
  for (long b = 0; b < N; ++b)
    for (long oy = 0; oy < OH; ++oy)
      for (long ox = 0; ox < OW; ++ox)
        for (long c = 0; c < C; ++c) {
          // Starting from minus infinity lets a window of negative values return its true maximum;
          // starting from 0 would hide it.
          double best = -std::numeric_limits<double>::infinity(), sum = 0;
          long used = 0;
          for (long ky = 0; ky < k[1]; ++ky)
            for (long kx = 0; kx < k[2]; ++kx) {
              const long iy = oy * st[1] + ky - top, ix = ox * st[2] + kx - left;
              // Padding cells take part in neither result. A 3x3 window centred on a corner cell
              // covers 4 real cells, so its average divides by 4, not 9.
              if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
              const double v = x.data[static_cast<size_t>(((b * H + iy) * W + ix) * C + c)];
              best = std::max(best, v);
              sum += v;
              ++used;
            }
          y.data[static_cast<size_t>(((b * OH + oy) * OW + ox) * C + c)] = max ? best : sum / double(used);
        }
  return y;
}

// Bilinear resizing as the framework defines it, channels last.
NdTensor resize_bilinear(const Node& n, const NdTensor& x, long OH, long OW) {
  const auto* ac = n.attr("align_corners");
  const auto* hp = n.attr("half_pixel_centers");
  const bool align = ac && ac->b && *ac->b, half = hp && hp->b && *hp->b;
  const long N = x.shape[0], H = x.shape[1], W = x.shape[2], C = x.shape[3];
  auto scale = [&](long in, long out) {
    // With aligned corners the first and last samples of input and output coincide: going from 3
    // to 5 gives a step of 2 / 4 = 0.5. An output of size 1 takes the plain ratio, as the divisor
    // would be 0.
    return align && out > 1 ? double(in - 1) / double(out - 1) : double(in) / double(out);
  };
  const double sy = scale(H, OH), sx = scale(W, OW);
  NdTensor y;
  y.shape = {N, OH, OW, C};
  y.data.resize(static_cast<size_t>(N * OH * OW * C));
  // Half-pixel mode maps cell centres. Going from 2 to 4 cells, output 0 lands at 0.5 * 0.5 - 0.5
  // = -0.25 and output 3 at 1.25.
  auto source = [&](long o, double s) { return half ? (double(o) + 0.5) * s - 0.5 : double(o) * s; };
  for (long b = 0; b < N; ++b)
    for (long oy = 0; oy < OH; ++oy) {
      const double fy = source(oy, sy);
      // Clamping keeps both neighbours inside the image. At -0.25 both rows become 0, so the
      // weight of 0.75 computed from the unclamped position blends a row with itself and has no
      // effect.
      const long y0 = std::max(0L, static_cast<long>(std::floor(fy))), y1 = std::min(H - 1, static_cast<long>(std::ceil(fy)));
      const double ly = fy - std::floor(fy);
      for (long ox = 0; ox < OW; ++ox) {
        const double fx = source(ox, sx);
        const long x0 = std::max(0L, static_cast<long>(std::floor(fx))), x1 = std::min(W - 1, static_cast<long>(std::ceil(fx)));
        const double lx = fx - std::floor(fx);
        for (long c = 0; c < C; ++c) {
          auto at = [&](long yy, long xx) { return x.data[static_cast<size_t>(((b * H + yy) * W + xx) * C + c)]; };
          const double top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * lx;
          const double bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * lx;
          y.data[static_cast<size_t>(((b * OH + oy) * OW + ox) * C + c)] = top + (bottom - top) * ly;
        }
      }
    }
  return y;
}

// Output axis k takes source axis perm[k]. With shape {2, 3, 4} and perm {2, 0, 1} the result is
// {4, 2, 3}, and output index (1, 1, 2) reads flat position 1 * 1 + 1 * 12 + 2 * 4 = 21.
NdTensor transpose(const NdTensor& x, const std::vector<long>& perm) {
  NdTensor y;
  for (long p : perm) y.shape.push_back(x.shape[static_cast<size_t>(p)]);
  const auto sx = strides_of(x.shape);
  y.data.resize(x.data.size());
  each(y.shape, [&](const std::vector<long>& i, long p) {
    long src = 0;
    for (size_t k = 0; k < i.size(); ++k) src += i[k] * sx[static_cast<size_t>(perm[k])];
    y.data[static_cast<size_t>(p)] = x.data[static_cast<size_t>(src)];
  });
  return y;
}

// Negative axes count from the end, so -1 with rank 4 becomes 3.
long norm_axis(long a, size_t rank) { return a < 0 ? a + static_cast<long>(rank) : a; }

}  // namespace

long NdTensor::count() const { return element_count(shape); }

// Binds placeholders by node name and returns the results under the names the caller asked for. A
// missing placeholder input or constant weight makes the map lookup throw std::out_of_range.
std::map<std::string, NdTensor> run_tfjs_reference(const Model& model, const std::map<std::string, NdTensor>& inputs,
                                                   const std::vector<std::string>& wanted) {
  std::map<std::string, NdTensor> vals;  // "node" or "node:k"
  // Output 0 is stored under the bare node name and later outputs as "node:k". Readers and writers
  // of vals must agree on this form, or the lookup fails.
  auto key = [](const std::string& t) {
    const auto [node, k] = modelgen::tfjs::split_tensor_name(t);
    return k == 0 ? node : node + ":" + std::to_string(k);
  };
  std::set<std::string> needed;
  std::vector<std::string> stack;
  for (const auto& t : wanted) stack.push_back(modelgen::tfjs::split_tensor_name(t).first);
  while (!stack.empty()) {
    const std::string s = stack.back();
    stack.pop_back();
    // A name that is already in the set is not expanded again, so inputs shared by several nodes
    // are walked once.
    if (!needed.insert(s).second) continue;
    for (const auto& in : model.find(s)->inputs) stack.push_back(modelgen::tfjs::split_tensor_name(in).first);
  }
  for (const Node& n : model.nodes) {
    if (!needed.count(n.name)) continue;
    // Returns a reference into vals, which stays valid because std::map does not move its elements
    // on insertion. A producer listed after its consumer would make at() throw.
    auto in = [&](size_t k) -> const NdTensor& { return vals.at(key(n.inputs.at(k))); };
    const std::string& op = n.op;
    NdTensor out;
    if (op == "Const") {
      const auto& t = model.weights.at(n.name);
      out.shape.assign(t.shape.begin(), t.shape.end());
      // Integer weights are used when there are any; otherwise the values come from the float
      // list. Both end up as doubles.
      if (t.ints.empty()) out.data.assign(t.floats.begin(), t.floats.end());
      else out.data.assign(t.ints.begin(), t.ints.end());
    } else if (op == "Placeholder") {
      out = inputs.at(n.name);
    } else if (op == "Identity") {
      out = in(0);
    } else if (op == "Cast") {
      out = in(0);
      const auto* to = n.attr("DstT");
      // Values stay doubles whatever the target type, so the cast is imitated by cutting toward
      // zero: -1.7 becomes -1.
      if (!(to && to->type && *to->type == "DT_FLOAT"))
        for (double& v : out.data) v = std::trunc(v);
    } else if (op == "SparseToDense") {
      // Inputs are the indices, the output shape, the values and the default. The output is first
      // filled with the default, then the points are written in order, so a repeated index keeps
      // the last value.
      const auto idx = ints_of(in(0));
      const auto shape = ints_of(in(1));
      out.shape = shape;
      out.data.assign(static_cast<size_t>(element_count(shape)), in(3).data.at(0));
      const size_t rank = shape.size();
      const size_t points = in(0).shape.empty() ? 1 : static_cast<size_t>(in(0).shape[0]);
      const auto st = strides_of(shape);
      for (size_t p = 0; p < points; ++p) {
        long flat = 0;
        // A two-dimensional index tensor holds one row of rank coordinates per point; with fewer
        // dimensions each entry is a position by itself.
        for (size_t d = 0; d < rank; ++d) flat += (in(0).shape.size() > 1 ? idx[p * rank + d] : idx[p]) * st[d];
        // A single value is shared by all points; otherwise there is one value per point.
        out.data[static_cast<size_t>(flat)] = in(2).count() == 1 ? in(2).data[0] : in(2).data[p];
      }
    } else if (op == "Add" || op == "AddV2" || op == "BiasAdd") {
      out = elementwise(in(0), in(1), [](double a, double b) { return a + b; });
    } else if (op == "Sub") {
      out = elementwise(in(0), in(1), [](double a, double b) { return a - b; });
    } else if (op == "Mul") {
      out = elementwise(in(0), in(1), [](double a, double b) { return a * b; });
    } else if (op == "RealDiv") {
      out = elementwise(in(0), in(1), [](double a, double b) { return a / b; });
    } else if (op == "Maximum") {
      out = elementwise(in(0), in(1), [](double a, double b) { return std::max(a, b); });
    } else if (op == "Minimum") {
      out = elementwise(in(0), in(1), [](double a, double b) { return std::min(a, b); });
    } else if (op == "Relu") {
      out = map1(in(0), [](double v) { return std::max(v, 0.0); });
    } else if (op == "Relu6") {
      out = map1(in(0), [](double v) { return std::clamp(v, 0.0, 6.0); });
    } else if (op == "LeakyRelu") {
      const auto* a = n.attr("alpha");
      const double alpha = a && a->f ? *a->f : 0.2;
      out = map1(in(0), [alpha](double v) { return v < 0 ? alpha * v : v; });
    } else if (op == "Sigmoid") {
      out = map1(in(0), [](double v) { return 1 / (1 + std::exp(-v)); });
    } else if (op == "Abs") {
      out = map1(in(0), [](double v) { return std::abs(v); });
    } else if (op == "Square") {
      out = map1(in(0), [](double v) { return v * v; });
    } else if (op == "Rsqrt") {
      out = map1(in(0), [](double v) { return 1 / std::sqrt(v); });
    } else if (op == "Sqrt") {
      out = map1(in(0), [](double v) { return std::sqrt(v); });
    } else if (op == "Exp") {
      out = map1(in(0), [](double v) { return std::exp(v); });
    } else if (op == "Tanh") {
      out = map1(in(0), [](double v) { return std::tanh(v); });
    } else if (op == "Conv2D" || op == "_FusedConv2D" || op == "DepthwiseConv2dNative" ||
               op == "FusedDepthwiseConv2dNative") {
      const bool dw = op.find("Depthwise") != std::string::npos;
      out = conv(n, in(0), in(1), dw);
      const auto* f = n.attr("fused_ops");
      // Inputs 0 and 1 are the data and the filter, so extra operands start at 2. The fused steps
      // run in listed order, and each BiasAdd takes the next operand.
      size_t arg = 2;
      if (f)
        for (const auto& step : f->strings) {
          if (step == "BiasAdd") out = elementwise(out, in(arg++), [](double a, double b) { return a + b; });
          else if (step == "Relu") out = map1(out, [](double v) { return std::max(v, 0.0); });
          else if (step == "Relu6") out = map1(out, [](double v) { return std::clamp(v, 0.0, 6.0); });
          else throw std::runtime_error("reference: fused step " + step);
        }
    } else if (op == "MaxPool" || op == "AvgPool") {
      out = pool(n, in(0), op == "MaxPool");
    } else if (op == "Pad" || op == "PadV2") {
      const NdTensor& x = in(0);
      const auto p = ints_of(in(1));
      const double value = op == "PadV2" && n.inputs.size() > 2 ? in(2).data.at(0) : 0.0;
      // Paddings come as a before and after pair per axis: shape {2, 3} with {1, 0, 0, 2} becomes
      // {3, 5}, and the first input element moves to flat position 5.
      for (size_t d = 0; d < x.shape.size(); ++d) out.shape.push_back(x.shape[d] + p[2 * d] + p[2 * d + 1]);
      out.data.assign(static_cast<size_t>(out.count()), value);
      const auto so = strides_of(out.shape);
      each(x.shape, [&](const std::vector<long>& i, long q) {
        long dst = 0;
        for (size_t d = 0; d < i.size(); ++d) dst += (i[d] + p[2 * d]) * so[d];
        out.data[static_cast<size_t>(dst)] = x.data[static_cast<size_t>(q)];
      });
    } else if (op == "ConcatV2") {
      // The last input is the axis, so it is left out of the parts being joined.
      const size_t parts = n.inputs.size() - 1;
      const long axis = norm_axis(std::lround(in(parts).data.at(0)), in(0).shape.size());
      out.shape = in(0).shape;
      // The joined axis starts from zero and sums the parts; the other axes are taken from the
      // first part.
      out.shape[static_cast<size_t>(axis)] = 0;
      for (size_t k = 0; k < parts; ++k) out.shape[static_cast<size_t>(axis)] += in(k).shape[static_cast<size_t>(axis)];
      out.data.resize(static_cast<size_t>(out.count()));
      const auto so = strides_of(out.shape);
      long offset = 0;
      for (size_t k = 0; k < parts; ++k) {
        each(in(k).shape, [&](const std::vector<long>& i, long q) {
          long dst = 0;
          for (size_t d = 0; d < i.size(); ++d) dst += (i[d] + (long(d) == axis ? offset : 0)) * so[d];
          out.data[static_cast<size_t>(dst)] = in(k).data[static_cast<size_t>(q)];
        });
        // Moves the write position past this part, so it must follow the copy.
        offset += in(k).shape[static_cast<size_t>(axis)];
      }
    } else if (op == "SplitV") {
      const NdTensor& x = in(0);
      auto sizes = ints_of(in(1));
      const long axis = norm_axis(std::lround(in(2).data.at(0)), x.shape.size());
      long known = 0;
      for (long z : sizes) known += z >= 0 ? z : 0;
      for (long& z : sizes)
        if (z < 0) z = x.shape[static_cast<size_t>(axis)] - known;
      long offset = 0;
      const auto sx = strides_of(x.shape);
      for (size_t part = 0; part < sizes.size(); ++part) {
        NdTensor piece;
        piece.shape = x.shape;
        piece.shape[static_cast<size_t>(axis)] = sizes[part];
        piece.data.resize(static_cast<size_t>(piece.count()));
        each(piece.shape, [&](const std::vector<long>& i, long q) {
          long src = 0;
          for (size_t d = 0; d < i.size(); ++d) src += (i[d] + (long(d) == axis ? offset : 0)) * sx[d];
          piece.data[static_cast<size_t>(q)] = x.data[static_cast<size_t>(src)];
        });
        offset += sizes[part];
        vals[part == 0 ? n.name : n.name + ":" + std::to_string(part)] = std::move(piece);
      }
      // The pieces are already stored. Falling through to the common store below would replace
      // part 0 with the empty out.
      continue;
    } else if (op == "Reshape") {
      out = in(0);
      out.shape = ints_of(in(1));
      // The -1 entry is inferred from the element count: 24 elements reshaped to {2, -1, 3} give
      // 24 / 6 = 4. The data order does not change.
      long known = 1;
      for (long d : out.shape)
        if (d != -1) known *= d;
      for (long& d : out.shape)
        if (d == -1) d = in(0).count() / known;
    } else if (op == "Squeeze") {
      out = in(0);
      auto dims = attr_ints(n, "squeeze_dims");
      for (long& d : dims) d = norm_axis(d, out.shape.size());
      std::vector<long> s;
      for (size_t k = 0; k < out.shape.size(); ++k) {
        // Without listed axes every axis of size 1 goes; with them only the listed ones do. The
        // data can stay as it is, because dropping an axis of size 1 moves no element.
        const bool gone = dims.empty() ? out.shape[k] == 1 : std::count(dims.begin(), dims.end(), long(k)) > 0;
        if (!gone) s.push_back(out.shape[k]);
      }
      out.shape = s;
    } else if (op == "Transpose") {
      out = transpose(in(0), ints_of(in(1)));
    } else if (op == "ResizeBilinear") {
      const auto size = ints_of(in(1));
      out = resize_bilinear(n, in(0), size[0], size[1]);
    } else if (op == "Sum" || op == "Mean") {
      const NdTensor& x = in(0);
      auto axes = ints_of(in(1));
      for (long& a : axes) a = norm_axis(a, x.shape.size());
      // Reduced axes are kept at size 1 while summing, so input and output indices have the same
      // rank and the strides line up.
      out.shape = x.shape;
      for (long a : axes) out.shape[static_cast<size_t>(a)] = 1;
      out.data.assign(static_cast<size_t>(out.count()), 0.0);
      const auto so = strides_of(out.shape);
      each(x.shape, [&](const std::vector<long>& i, long q) {
        long dst = 0;
        for (size_t d = 0; d < i.size(); ++d) dst += (out.shape[d] == 1 ? 0 : i[d]) * so[d];
        out.data[static_cast<size_t>(dst)] += x.data[static_cast<size_t>(q)];
      });
      if (op == "Mean")
        for (double& v : out.data) v /= double(x.count() / out.count());
      const auto* k = n.attr("keep_dims");
      if (!(k && k->b && *k->b)) {
        std::vector<long> s;
        for (size_t d = 0; d < x.shape.size(); ++d)
          if (std::count(axes.begin(), axes.end(), long(d)) == 0) s.push_back(x.shape[d]);
        out.shape = s;
      }
    } else {
      throw std::runtime_error("reference: no operator " + op);
    }
    vals[n.name] = std::move(out);
  }
  std::map<std::string, NdTensor> result;
  for (const auto& t : wanted) result[t] = vals.at(key(t));
  return result;
}

}  // namespace pixorant::testing
