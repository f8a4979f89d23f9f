#include "model_graphs.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "descriptor_whitening.h"
#include "models/generated_models.h"
#include "onnx_builder.h"

namespace pixorant::modelgen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Even and odd Gabor kernels for 8 orientations, [16,1,k,k]: channels 0..7 even,
// 8..15 odd. The even ones carry no DC, both have unit energy.
std::vector<float> gabor_bank(int k, double wavelength, double sigma) {
  const int r = k / 2;
  std::vector<float> w(16 * k * k, 0.f);
  for (int o = 0; o < 8; ++o) {
    const double th = o * kPi / 8.0;
    std::vector<double> ev(k * k), od(k * k), env(k * k);
    double se = 0, sv = 0;
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x) {
        const int i = (y + r) * k + (x + r);
        const double rot = x * std::cos(th) + y * std::sin(th);
        env[i] = std::exp(-(x * x + y * y) / (2 * sigma * sigma));
        ev[i] = env[i] * std::cos(2 * kPi * rot / wavelength);
        od[i] = env[i] * std::sin(2 * kPi * rot / wavelength);
        se += ev[i];
        sv += env[i];
      }
    double ne = 0, no = 0;
    for (int i = 0; i < k * k; ++i) {
      ev[i] -= env[i] * se / sv;
      ne += ev[i] * ev[i];
      no += od[i] * od[i];
    }
    ne = std::sqrt(ne);
    no = std::sqrt(no);
    for (int i = 0; i < k * k; ++i) {
      w[o * k * k + i] = static_cast<float>(ev[i] / ne);
      w[(8 + o) * k * k + i] = static_cast<float>(od[i] / no);
    }
  }
  return w;
}

constexpr int kFeatureCells = 16;   // pooling windows
constexpr int kFeatureSize = 512;   // 4 scales x 8 orientations x 16 windows

// A pooling window in the part of the picture inside the border band (0..1 across
// that part): a triangle of half-width `hx` (`hy`) around its centre along each
// axis, flat where the half-width is 0; `mirror` is the window that a mirror image
// puts here.
struct Window {
  double cx, cy, hx, hy;
  int mirror;
  int grid = 4;  // the grid (1 / grid of the side) that the window belongs to
};

// The windows of each scale and orientation: a 4 x 4 grid, or a pyramid of a 3 x
// 3 grid, a 2 x 2 grid, the whole picture and its left and right halves (coarser
// windows forgive a copy that was cut far off centre), or windows of 1 / 1 to
// 1 / `finest` of the side, on grids or at half-window steps. Each window adds into one or more of the 16 values per orientation and
// scale with the weights `to_value` (window-major, 16 per window); `value_mirror` is
// the value that a mirror image puts at each value's place.
struct Layout {
  std::vector<Window> windows;
  std::vector<double> to_value;
  std::vector<int> value_mirror;
};

Layout cell_layout(const DescriptorShape& d) {
  Layout l;
  auto& w = l.windows;
  auto grid = [&](int n, double half) {
    const int first = static_cast<int>(w.size());
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        w.push_back({(c + 0.5) / n, (r + 0.5) / n, half / n, half / n, first + r * n + (n - 1 - c), n});
  };
  // Windows of 1 / n of the side at steps of half that (2 n - 1 per row).
  auto dense_grid = [&](int n, double half) {
    const int first = static_cast<int>(w.size()), m = 2 * n - 1;
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < m; ++c)
        w.push_back({(c + 1.0) / (2 * n), (r + 1.0) / (2 * n), half / n, half / n, first + r * m + (m - 1 - c), n});
  };
  if (d.multi_size) {
    for (int n = 1; n < d.finest; ++n) d.dense ? dense_grid(n, d.overlap) : grid(n, d.overlap);
    const size_t fine = w.size();
    d.dense ? dense_grid(d.finest, d.overlap) : grid(d.finest, d.overlap);
    // A window adds into the 4 x 4 values around its centre, by a tent `reach` cells
    // wide along each axis (a 4 x 4 grid's window into its own cell only).
    l.to_value.assign(w.size() * kFeatureCells, 0.0);
    auto tent = [&](double a) { return std::max(0.0, 1.0 - std::abs(a) * 4 / d.reach); };
    for (size_t i = 0; i < w.size(); ++i) {
      const double weight = i < fine ? d.coarse : 1.0;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          l.to_value[i * kFeatureCells + r * 4 + c] =
              weight * tent(w[i].cx - (c + 0.5) / 4) * tent(w[i].cy - (r + 0.5) / 4);
    }
    if (d.even > 0)
      for (int v = 0; v < kFeatureCells; ++v) {
        double total = 0;
        for (size_t i = 0; i < w.size(); ++i) total += l.to_value[i * kFeatureCells + v];
        for (size_t i = 0; i < w.size(); ++i) l.to_value[i * kFeatureCells + v] /= std::pow(total, d.even);
      }
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) l.value_mirror.push_back(r * 4 + 3 - c);
    return l;
  }
  if (d.pyramid) {
    grid(3, d.overlap);
    grid(2, d.overlap);
    w.push_back({0.5, 0.5, 0, 0, 13, 1});
    w.push_back({0.25, 0.5, 0.5, 0, 15, 2});
    w.push_back({0.75, 0.5, 0.5, 0, 14, 2});
  } else {
    grid(4, d.overlap);
  }
  l.to_value.assign(w.size() * kFeatureCells, 0.0);
  for (size_t i = 0; i < w.size(); ++i) {
    l.to_value[i * kFeatureCells + i] = 1.0;
    l.value_mirror.push_back(w[i].mirror);
  }
  return l;
}

// One axis of a window on a map of `map` pixels: a pixel counts by the share of it
// that lies inside the border band, times the triangle.
std::vector<double> window_axis(int map, double border, double centre, double half) {
  std::vector<double> axis(map, 0.0);
  const double inner = 1.0 - 2 * border;
  for (int p = 0; p < map; ++p) {
    const double lo = double(p) / map, hi = double(p + 1) / map;
    const double inside = std::max(0.0, std::min(hi, 1.0 - border) - std::max(lo, border)) * map;
    const double u = ((p + 0.5) / map - border) / inner;
    axis[p] = inside * (half > 0 ? std::max(0.0, 1.0 - std::abs(u - centre) / half) : 1.0);
  }
  return axis;
}

// The pooling windows on a map x map grid as a [map * map, W] matrix, a column a
// window (alike for every orientation). Each sums to 1.
std::vector<float> window_columns(int map, const DescriptorShape& d, const std::vector<Window>& layout) {
  const size_t n = layout.size();
  std::vector<float> m(static_cast<size_t>(map) * map * n, 0.f);
  for (size_t c = 0; c < n; ++c) {
    const auto ax = window_axis(map, d.border, layout[c].cx, layout[c].hx);
    const auto ay = window_axis(map, d.border, layout[c].cy, layout[c].hy);
    double total = 0;
    for (int y = 0; y < map; ++y)
      for (int x = 0; x < map; ++x) total += ay[y] * ax[x];
    for (int y = 0; y < map; ++y)
      for (int x = 0; x < map; ++x) m[static_cast<size_t>(y * map + x) * n + c] = static_cast<float>(ay[y] * ax[x] / total);
  }
  return m;
}

// One scale's energies [N,8,map,map] pooled by the n windows of `window_columns`:
// each orientation's map a row, times the windows: [N,8 n], orientation * n + window.
std::string pool_fixed(GraphBuilder& g, const std::string& energy, const std::string& columns, int map, int n) {
  const std::string rows = g.node("Reshape", {energy, g.ints("map_rows", {-1, map * map})});
  return g.node("Reshape", {g.node("MatMul", {rows, columns}), g.ints("pooled", {-1, 8 * n})});
}

// Constant helpers of the windows that follow the content.
std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }

// A clamp to [lo, hi] from elementwise steps: lo + relu(v - lo) - relu(v - hi).
std::string clamped(GraphBuilder& g, const std::string& v, double lo, double hi) {
  const std::string a = g.weights("lo", {1}, {static_cast<float>(lo)});
  const std::string b = g.weights("hi", {1}, {static_cast<float>(hi)});
  return g.node("Sub", {g.node("Add", {a, g.node("Relu", {g.node("Sub", {v, a})})}),
                        g.node("Relu", {g.node("Sub", {v, b})})});
}

// How much each place of a map [N,M] counts in placing the frame, 0..1: its value
// as a share of the map's mean inside the band, from `adapt_cut` (nothing) up to
// `adapt_cut + adapt_level` (fully), so that a small very busy or bright patch weighs
// no more than its area.
std::string place_weight(GraphBuilder& g, const std::string& v, int map, const DescriptorShape& d) {
  const int M = map * map;
  const std::vector<double> band = window_axis(map, d.adapt_border, 0.5, 0.0);
  std::vector<float> mean_w(M);
  double count = 0;
  for (int y = 0; y < map; ++y)
    for (int x = 0; x < map; ++x) count += band[y] * band[x];
  for (int y = 0; y < map; ++y)
    for (int x = 0; x < map; ++x) mean_w[y * map + x] = static_cast<float>(band[y] * band[x] / count);
  const std::string mean = g.node("MatMul", {v, g.weights("mean", {M, 1}, mean_w)});
  const std::string levels = g.weights("level", {1, M}, filled(M, static_cast<float>(d.adapt_level)));
  const std::string one = g.weights("one", {1}, {1.f});
  std::string share =
      g.node("Div", {v, g.node("Add", {g.node("MatMul", {mean, levels}), g.weights("tiny", {1}, {1e-6f})})});
  if (d.adapt_cut != 0) share = g.node("Sub", {share, g.weights("cut", {1}, {float(d.adapt_cut / d.adapt_level)})});
  share = g.node("Relu", {share});
  return g.node("Sub", {one, g.node("Relu", {g.node("Sub", {one, share})})});
}

// The frame that the windows are placed in, from the weights [N,M] (M = map x map)
// of `place_weight`: [N,4] = centre x, centre y and the frame's size along x and y
// as a factor of the fixed frame's. The frame's centre is the weights' centroid,
// its size their spread beside the spread of even weights; only what lies inside
// the band counts. A mirror image gives the mirrored centroid and the same spread.
std::string content_frame(GraphBuilder& g, const std::string& weight, int map, const DescriptorShape& d) {
  const int M = map * map;
  const std::vector<double> band = window_axis(map, d.adapt_border, 0.5, 0.0);
  std::vector<float> moments(static_cast<size_t>(M) * 5);
  double even[5] = {0, 0, 0, 0, 0};
  for (int y = 0; y < map; ++y)
    for (int x = 0; x < map; ++x) {
      const int p = y * map + x;
      const double in = band[y] * band[x], u = (x + 0.5) / map, v = (y + 0.5) / map;
      const double row[5] = {in, in * u, in * v, in * u * u, in * v * v};
      for (int k = 0; k < 5; ++k) moments[p * 5 + k] = static_cast<float>(row[k]), even[k] += row[k];
    }
  const double even_x = std::sqrt(even[3] / even[0] - std::pow(even[1] / even[0], 2));
  const double even_y = std::sqrt(even[4] / even[0] - std::pow(even[2] / even[0], 2));
  const std::string tiny = g.weights("tiny", {1}, {1e-8f});
  // A trace of even weight everywhere: a picture with nothing in it keeps the fixed frame.
  const std::string sums =
      g.node("MatMul", {g.node("Add", {weight, g.weights("trace", {1}, {1e-3f})}), g.weights("moments", {M, 5}, moments)});
  // Sums of x, y, x^2, y^2 over the total weight.
  std::vector<float> num(5 * 4, 0.f), den(5 * 4, 0.f);
  for (int k = 0; k < 4; ++k) num[(k + 1) * 4 + k] = 1.f, den[k] = 1.f;
  const std::string m = g.node("Div", {g.node("MatMul", {sums, g.weights("num", {5, 4}, num)}),
                                       g.node("Add", {g.node("MatMul", {sums, g.weights("den", {5, 4}, den)}), tiny})});
  std::vector<float> pick_c(4 * 2, 0.f), pick_sq(4 * 2, 0.f);
  pick_c[0 * 2 + 0] = pick_c[1 * 2 + 1] = 1.f;
  pick_sq[2 * 2 + 0] = pick_sq[3 * 2 + 1] = 1.f;
  const std::string centroid = g.node("MatMul", {m, g.weights("pick_c", {4, 2}, pick_c)});
  const std::string var = g.node("Sub", {g.node("MatMul", {m, g.weights("pick_sq", {4, 2}, pick_sq)}),
                                         g.node("MatMul", {g.node("Mul", {m, m}), g.weights("pick_c", {4, 2}, pick_c)})});
  // Each axis's variance beside an even picture's.
  const std::vector<float> rel{static_cast<float>(1 / (even_x * even_x)), 0.f, 0.f, static_cast<float>(1 / (even_y * even_y))};
  const std::string relative = g.node("MatMul", {var, g.weights("rel", {2, 2}, rel)});
  const std::string zoom = g.node("Sqrt", {g.node("Add", {g.node("Relu", {relative}), tiny})});
  const float a = static_cast<float>(d.adapt);
  const std::string centre = clamped(
      g, g.node("Add", {g.node("Mul", {centroid, g.weights("adapt", {1}, {a})}), g.weights("still", {1}, {0.5f * (1 - a)})}),
      0.5 - d.adapt_shift, 0.5 + d.adapt_shift);
  const std::string size = clamped(
      g, g.node("Add", {g.node("Mul", {zoom, g.weights("adapt", {1}, {a})}), g.weights("still", {1}, {1 - a})}),
      1 / d.adapt_zoom, d.adapt_zoom);
  return g.node("Concat", {centre, size}, {Attr::i("axis", 1)});
}

// The windows on the map, placed in the frame [N,4] of `content_frame` (those of the
// grids adapt_min..adapt_max; the others stay in the fixed frame): [N*W, M] rows,
// each window summing to 1 over what of it lies inside the border band.
std::string framed_windows(GraphBuilder& g, const std::string& frame, int map, const std::vector<Window>& layout,
                           const DescriptorShape& d) {
  const int n = static_cast<int>(layout.size()), M = map * map, W = n * M;
  const std::vector<double> band = window_axis(map, d.border, 0.5, 0.0);
  const double inner = 1.0 - 2 * d.border;
  // Along one axis (0: x, 1: y): offset(frame) = coordinate - centre - (u - 1/2) * inner
  // * size, width(frame) = h * inner * size (1 where the window is flat); a window in
  // the fixed frame has centre 1/2 and size 1 in its constant terms.
  auto axis = [&](int ax) {
    std::vector<float> off(4 * static_cast<size_t>(W), 0.f), off_b(W), wid(4 * static_cast<size_t>(W), 0.f), wid_b(W);
    for (int c = 0; c < n; ++c) {
      const double u = ax == 0 ? layout[c].cx : layout[c].cy, h = ax == 0 ? layout[c].hx : layout[c].hy;
      const bool follows = layout[c].grid >= d.adapt_min && layout[c].grid <= d.adapt_max;
      for (int y = 0; y < map; ++y)
        for (int x = 0; x < map; ++x) {
          const size_t i = static_cast<size_t>(c) * M + y * map + x;
          const double coord = ((ax == 0 ? x : y) + 0.5) / map;
          if (h <= 0) {
            off_b[i] = 0.f;
            wid_b[i] = 1.f;
          } else if (follows) {
            off[ax * static_cast<size_t>(W) + i] = -1.f;
            off[(2 + ax) * static_cast<size_t>(W) + i] = static_cast<float>(-(u - 0.5) * inner);
            off_b[i] = static_cast<float>(coord);
            wid[(2 + ax) * static_cast<size_t>(W) + i] = static_cast<float>(h * inner);
            wid_b[i] = 0.f;
          } else {
            off_b[i] = static_cast<float>(coord - 0.5 - (u - 0.5) * inner);
            wid_b[i] = static_cast<float>(h * inner);
          }
        }
    }
    const std::string o =
        g.node("Add", {g.node("MatMul", {frame, g.weights("off", {4, W}, off)}), g.weights("off_b", {W}, off_b)});
    const std::string w =
        g.node("Add", {g.node("MatMul", {frame, g.weights("wid", {4, W}, wid)}), g.weights("wid_b", {W}, wid_b)});
    const std::string one = g.weights("one", {1}, {1.f});
    return g.node("Relu", {g.node("Sub", {one, g.node("Abs", {g.node("Div", {o, w})})})});
  };
  std::vector<float> inside(W);
  for (int c = 0; c < n; ++c)
    for (int y = 0; y < map; ++y)
      for (int x = 0; x < map; ++x) inside[static_cast<size_t>(c) * M + y * map + x] = static_cast<float>(band[y] * band[x]);
  const std::string raw = g.node("Mul", {g.node("Mul", {axis(0), axis(1)}), g.weights("inside", {W}, inside)});
  const std::string rows = g.node("Reshape", {raw, g.ints("rows", {-1, M})});
  const std::string total = g.node("MatMul", {rows, g.weights("sum", {M, 1}, filled(M, 1.f))});
  const std::string spread =
      g.node("Add", {g.node("MatMul", {total, g.weights("spread", {1, M}, filled(M, 1.f))}), g.weights("tiny", {1}, {1e-8f})});
  return g.node("Div", {rows, spread});
}

// One scale's energies [N,8,map,map] pooled by the n windows of `framed_windows`:
// [N,8 n] in the order orientation * n + window.
std::string pool_framed(GraphBuilder& g, const std::string& energy, const std::string& windows, int map, int n) {
  const int M = map * map;
  const std::string e = g.node("Reshape", {energy, g.ints("e", {-1, 8, 1, M})});
  const std::string e_all = g.node("Concat", std::vector<std::string>(n, e), {Attr::i("axis", 2)});
  const std::string w = g.node("Reshape", {windows, g.ints("w", {-1, 1, n, M})});
  const std::string w_all = g.node("Concat", std::vector<std::string>(8, w), {Attr::i("axis", 1)});
  const std::string prod = g.node("Reshape", {g.node("Mul", {e_all, w_all}), g.ints("rows", {-1, M})});
  const std::string sums = g.node("MatMul", {prod, g.weights("sum", {M, 1}, filled(M, 1.f))});
  return g.node("Reshape", {sums, g.ints("cells", {-1, 8 * n})});
}

// The component that a picture's mirror image has where this picture has `i`: the
// same scale, the mirrored orientation (theta -> pi - theta) and the mirrored window.
int mirrored_component(int i, const Layout& layout) {
  const int scale = i / 128, orientation = i / 16 % 8, cell = i % 16;
  return scale * 128 + (8 - orientation) % 8 * 16 + layout.value_mirror[cell];
}

// The block-wise normalisation of one pooled block [N,n]: divided by its L2 norm.
// The sum of squares [N,1] is handed back to every value by a [1,n] product (the
// element-wise steps do not broadcast over a batch), 2 n products a row instead of
// the n * n of one [n,n] matrix of ones.
std::string normalise_block(GraphBuilder& g, const std::string& f, int n, const std::string& out = {}) {
  const std::string sq = g.node("Mul", {f, f});
  const std::string total = g.node("MatMul", {sq, g.weights("ones", {n, 1}, std::vector<float>(n, 1.f))});
  const std::string sums = g.node("MatMul", {total, g.weights("spread", {1, n}, std::vector<float>(n, 1.f))});
  const std::string eps = g.weights("eps", {1}, {1e-12f});
  const std::string norm = g.node("Sqrt", {g.node("Add", {sums, eps})});
  return g.node("Div", {f, norm}, {}, out);
}

// Mean redness R - (G + B) / 2 per cell of `stride` pixels, in 8-bit units, from an
// input whose values are 8-bit values times `per_unit` (plus any offset, which
// cancels): [1,1,H/stride,W/stride].
std::string cell_redness(GraphBuilder& g, const std::string& x, double per_unit, int stride) {
  const float k = static_cast<float>(1.0 / per_unit);
  const std::string red = g.conv(x, g.weights("redness", {1, 3, 1, 1}, {k, -k / 2, -k / 2}), "", 1, 1, 1, 0, 0);
  return g.avg_pool(red, stride, stride);
}

// The score of each cell: sigmoid(gain * (redness - threshold)), or 0 everywhere.
std::string cell_score(GraphBuilder& g, const std::string& redness, const std::optional<RedResponse>& respond) {
  if (!respond) return g.conv(redness, g.weights("none", {1, 1, 1, 1}, {0.f}), g.weights("none_b", {1}, {0.f}), 1, 1, 1, 0, 0);
  const float gain = static_cast<float>(respond->gain);
  const std::string logit = g.conv(redness, g.weights("gain", {1, 1, 1, 1}, {gain}),
                                   g.weights("shift", {1}, {static_cast<float>(-respond->gain * respond->red_threshold)}),
                                   1, 1, 1, 0, 0);
  return g.node("Sigmoid", {logit});
}

// The learned whitening of unit vectors [N,512] into "features", then normalised
// again. Seen as [N,512,1,1], it is one 1 x 1 convolution with a bias: OpenCV's
// element-wise Add does not broadcast a [1,512] constant over a batch.
void whiten(GraphBuilder& g, const std::string& v, const Whitening& w, const DescriptorShape& d) {
  const int n = kFeatureSize;
  const WhiteningStep step = whitening_step(w, d.whiten_power, d.whiten_floor, d.whiten_keep);
  std::vector<float> kernel(static_cast<size_t>(n) * n);  // [out k][in i] = matrix[i][k]
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) kernel[static_cast<size_t>(k) * n + i] = step.matrix[static_cast<size_t>(i) * n + k];
  const std::string column = g.node("Reshape", {v, g.ints("as_column", {-1, n, 1, 1})});
  const std::string turned = g.conv(column, g.weights("whitening", {n, n, 1, 1}, kernel),
                                    g.weights("whitening_bias", {n}, step.bias), 1, 1, 1, 0, 0);
  normalise_block(g, g.node("Flatten", {turned}, {Attr::i("axis", 1)}), n, "features");
}

}  // namespace

std::string face_detector_model(const std::optional<RedResponse>& respond) {
  constexpr int W = 640, H = 480;
  GraphBuilder g(respond ? "pixorant_test_face_detector" : kEmptyFaceDetectorGraph);
  const std::string x = g.input("input", {1, 3, H, W});
  std::vector<std::string> score_parts;
  std::vector<float> boxes;
  for (int s : {16, 32}) {
    const std::string fg = cell_score(g, cell_redness(g, x, 1.0 / 128, s), respond);
    // Background and face columns.
    const std::string both = g.conv(fg, g.weights("cols", {2, 1, 1, 1}, {-1.f, 1.f}), g.weights("cols_b", {2}, {1.f, 0.f}),
                                    1, 1, 1, 0, 0);
    score_parts.push_back(g.node("Reshape", {both, g.ints("shape", {1, 2, -1})}));
    for (int y = 0; y < H / s; ++y)
      for (int xx = 0; xx < W / s; ++xx) {
        const float cx = (xx + 0.5f) * s, cy = (y + 0.5f) * s;
        boxes.insert(boxes.end(), {(cx - s) / W, (cy - s) / H, (cx + s) / W, (cy + s) / H});
      }
  }
  const std::string scores = g.node("Concat", score_parts, {Attr::i("axis", 2)});
  g.node("Transpose", {scores}, {Attr::ints("perm", {0, 2, 1})}, "scores");
  g.node("Reshape", {anchored_constants(g, x, boxes), g.ints("shape", {1, -1, 4})}, {}, "boxes");
  g.output("scores", {1, kFaceAnchors, 2});
  g.output("boxes", {1, kFaceAnchors, 4});
  return g.serialize();
}

std::string product_detector_model(const std::optional<RedResponse>& respond, int product_class) {
  constexpr int S = 416, C = 18;
  if (product_class < 0 || product_class >= 13) throw std::invalid_argument("product class out of range");
  GraphBuilder g(respond ? "pixorant_test_product_detector" : "pixorant_empty_product_detector");
  const std::string x = g.input("images", {1, 3, S, S});
  std::vector<float> w(C, 0.f), b(C, 0.f);
  w[4] = 1.f;                                          // objectness follows the cell score
  b[0] = b[1] = 0.5f;                                  // the cell's centre
  b[2] = b[3] = static_cast<float>(std::log(2.0));     // two strides wide and high
  b[5 + product_class] = 1.f;
  std::vector<std::string> parts;
  for (int s : {8, 16, 32}) {
    const std::string obj = cell_score(g, cell_redness(g, x, 1.0, s), respond);
    const std::string rows = g.conv(obj, g.weights("rows", {C, 1, 1, 1}, w), g.weights("rows_b", {C}, b), 1, 1, 1, 0, 0);
    parts.push_back(g.node("Reshape", {rows, g.ints("shape", {1, C, -1})}));
  }
  g.node("Transpose", {g.node("Concat", parts, {Attr::i("axis", 2)})}, {Attr::ints("perm", {0, 2, 1})}, "output");
  g.output("output", {1, 3549, C});
  return g.serialize();
}

std::string jewelry_detector_model(const std::optional<RedResponse>& respond, int input_size, int jewelry_class) {
  if (input_size <= 0 || input_size % 32 != 0) throw std::invalid_argument("jewelry input must be a multiple of 32");
  if (jewelry_class < 0 || jewelry_class > 1) throw std::invalid_argument("jewelry class out of range");
  const int S = input_size;
  GraphBuilder g(respond ? "pixorant_test_jewelry_detector" : "pixorant_empty_jewelry_detector");
  const std::string x = g.input("images", {1, 3, S, S});
  std::vector<std::string> score_parts;
  std::vector<float> cx, cy, bw, bh;
  for (int s : {8, 16, 32}) {
    const std::string sc = cell_score(g, cell_redness(g, x, 1.0 / 255, s), respond);
    std::vector<float> w{0.f, 0.f};
    w[jewelry_class] = 1.f;
    const std::string two = g.conv(sc, g.weights("classes", {2, 1, 1, 1}, w), "", 1, 1, 1, 0, 0);
    score_parts.push_back(g.node("Reshape", {two, g.ints("shape", {1, 2, -1})}));
    for (int y = 0; y < S / s; ++y)
      for (int xx = 0; xx < S / s; ++xx) {
        cx.push_back((xx + 0.5f) * s);
        cy.push_back((y + 0.5f) * s);
        bw.push_back(2.f * s);
        bh.push_back(2.f * s);
      }
  }
  const auto m = static_cast<std::int64_t>(cx.size());
  std::vector<float> rows;
  for (const auto* v : {&cx, &cy, &bw, &bh}) rows.insert(rows.end(), v->begin(), v->end());
  const std::string box_rows = g.node("Reshape", {anchored_constants(g, x, rows), g.ints("shape", {1, 4, -1})});
  const std::string scores = g.node("Concat", score_parts, {Attr::i("axis", 2)});
  g.node("Concat", {box_rows, scores}, {Attr::i("axis", 1)}, "output0");
  g.output("output0", {1, 6, m});
  return g.serialize();
}

std::string feature_model(int input_size, const DescriptorShape& d, std::string_view whitening_data) {
  if (input_size <= 0 || input_size % 8 != 0) throw std::invalid_argument("feature model: input size must be a multiple of 8");
  if (d.whiten_power < 0 || d.whiten_power > 1 || d.whiten_floor < 0 || d.whiten_floor > 1 || d.whiten_keep < 1 ||
      d.whiten_keep > kFeatureSize)
    throw std::invalid_argument("feature model: whitening shape out of range");
  // The whitening applies to the vectors it was learned from: the default shape's at
  // the size it was learned at (given data must fit).
  DescriptorShape unwhitened = d;
  unwhitened.whiten_power = DescriptorShape{}.whiten_power;
  unwhitened.whiten_floor = DescriptorShape{}.whiten_floor;
  unwhitened.whiten_keep = DescriptorShape{}.whiten_keep;
  const bool learned_shape = unwhitened == DescriptorShape{};
  std::optional<Whitening> whitening;
  if (d.whiten && !whitening_data.empty()) {
    if (!learned_shape)
      throw std::invalid_argument("feature model: a whitening fits the vectors of the default descriptor shape only");
    std::string why;
    whitening = read_whitening(whitening_data, &why);
    if (!whitening) throw std::invalid_argument("feature model: the whitening data is unusable: " + why);
    if (whitening->input_size != input_size)
      throw std::invalid_argument("feature model: the whitening data was learned at " +
                                  std::to_string(whitening->input_size) + " px, not " + std::to_string(input_size));
  } else if (d.whiten && learned_shape && default_whitening().input_size == input_size) {
    whitening = default_whitening();
  }
  if (d.border < 0 || d.border >= 0.25 || d.overlap <= 0 || d.floor < 0 || d.clip <= 0 || d.finest < 2 ||
      d.finest > 6 || d.local_radius < 0 || d.local_radius > 4 || (d.power != 1 && d.power != 2 && d.power != 4) || d.adapt < 0 ||
      d.adapt > 1 || d.adapt_light < 0 || d.adapt_light > 1 || d.adapt_level <= 0 || d.adapt_border < 0 ||
      d.adapt_border >= 0.4 || d.adapt_shift < 0 || d.adapt_zoom < 1 || d.place_centre < 0 || d.place_centre > 1)
    throw std::invalid_argument("feature model: descriptor shape out of range");
  GraphBuilder g("pixorant_robust_descriptor");
  // Version 4 with the learned whitening, 3 without; version 2 pooled the mean
  // energies of 4 x 4 soft windows only, each scale of a window normalised on its
  // own, and the descriptor before it (graph
  // "pixorant_gist_descriptor", no version) 4 x 4 hard cells with one norm per scale.
  // Vectors of different versions do not compare.
  g.set_version(whitening ? 4 : 3);
  const std::string x = g.input("images", {"N", 3, input_size, input_size});
  // Back to the grey value 0..1 that all three channels carry.
  const std::string grey = g.conv(x, g.weights("to_grey", {1, 3, 1, 1}, {0.225f / 3, 0.224f / 3, 0.229f / 3}),
                                  g.weights("to_grey_b", {1}, {(0.406f + 0.456f + 0.485f) / 3}), 1, 1, 1, 0, 0);
  constexpr int k = 11;
  const std::string bank = g.weights("gabor", {16, 1, k, k}, gabor_bank(k, 4.0, 2.0));
  std::vector<float> pair(8 * 16, 0.f);
  for (int o = 0; o < 8; ++o) pair[o * 16 + o] = pair[o * 16 + 8 + o] = 1.f;
  const std::string pair_w = g.weights("pair", {8, 16, 1, 1}, pair);
  const std::string tiny = g.weights("tiny", {1}, {1e-8f});
  // Every scale's energies are first averaged onto one map of this side, then pooled
  // by each window: 8 orientations x W windows.
  const int map = input_size / 8;
  const Layout layout = cell_layout(d);
  const int n_windows = static_cast<int>(layout.windows.size());
  const int n_pooled = 32 * n_windows;
  const std::string windows =
      d.adapt > 0 ? std::string() : g.weights("windows", {map * map, n_windows}, window_columns(map, d, layout.windows));
  const int reach_px = d.local_radius, around_side = 2 * reach_px + 1;
  std::vector<float> around(8 * 8 * around_side * around_side, 1.f / (around_side * around_side));

  // The power mean's root of pooled energies.
  auto power_root = [&](std::string pooled) {
    if (d.power >= 2) pooled = g.node("Sqrt", {g.node("Add", {pooled, tiny})});
    if (d.power >= 4) pooled = g.node("Sqrt", {g.node("Add", {pooled, tiny})});
    return pooled;
  };
  std::vector<std::string> scales, energies, raw_energies;
  std::string level = grey;
  int side = input_size;
  for (int s = 0; s < 4; ++s) {
    if (s > 0) {
      level = g.avg_pool(level, 2, 2);
      side /= 2;
    }
    // Mirror the borders so that the picture's edge is not seen as structure.
    const std::string padded =
        g.node("Pad", {level, g.ints("pads", {0, 0, k / 2, k / 2, 0, 0, k / 2, k / 2})}, {Attr::s("mode", "reflect")});
    const std::string resp = g.conv(padded, bank, "", k, k, 1, 0, 0);
    std::string energy =
        g.node("Sqrt", {g.node("Add", {g.conv(g.node("Mul", {resp, resp}), pair_w, "", 1, 1, 1, 0, 0), tiny})});
    if (side != map) energy = g.avg_pool(energy, side / map, side / map);
    const std::string energy_raw = energy;
    if (d.local_floor > 0) {
      // The energy of all orientations around each map pixel, on every channel.
      const std::string wide =
          g.node("Pad", {energy, g.ints("pads", {0, 0, reach_px, reach_px, 0, 0, reach_px, reach_px})},
                 {Attr::s("mode", "reflect")});
      const std::string total = g.conv(wide, g.weights("around", {8, 8, around_side, around_side}, around),
                                       g.weights("local_floor", {8}, std::vector<float>(8, float(d.local_floor))), around_side, around_side,
                                       1, 0, 0);
      energy = g.node("Div", {energy, total});
    }
    if (d.adapt > 0) raw_energies.push_back(energy_raw);
    if (d.power >= 2) energy = g.node("Mul", {energy, energy});
    if (d.power >= 4) energy = g.node("Mul", {energy, energy});
    if (d.adapt > 0) {
      energies.push_back(energy);
      continue;
    }
    scales.push_back(power_root(pool_fixed(g, energy, windows, map, n_windows)));
  }
  if (d.adapt > 0) {
    // The windows follow the picture's content: where it is bright (stars over a
    // nebula, or a busy texture all over, would make every place alike busy), or
    // where it is busy, or a blend.
    std::string weight;
    if (d.adapt_light > 0)
      weight = place_weight(
          g, g.node("Flatten", {g.avg_pool(grey, input_size / map, input_size / map)}, {Attr::i("axis", 1)}), map, d);
    if (d.adapt_light < 1) {
      std::string content;  // the energy of all orientations and scales
      const std::string all8 = g.weights("all8", {1, 8, 1, 1}, filled(8, 1.f));
      for (const auto& e : raw_energies) {
        const std::string one = g.conv(e, all8, "", 1, 1, 1, 0, 0);
        content = content.empty() ? one : g.node("Add", {content, one});
      }
      const std::string busy = place_weight(g, g.node("Flatten", {content}, {Attr::i("axis", 1)}), map, d);
      weight = weight.empty()
                   ? busy
                   : g.node("Add", {g.node("Mul", {busy, g.weights("busy", {1}, {float(1 - d.adapt_light)})}),
                                    g.node("Mul", {weight, g.weights("light", {1}, {float(d.adapt_light)})})});
    }
    const std::string frame = content_frame(g, weight, map, d);
    // The windows that stay in the fixed frame are pooled as without a frame, the
    // others laid out for each picture; then both are put back in the layout's order.
    std::vector<Window> still, moving;
    std::vector<bool> follows;
    for (const Window& w : layout.windows) {
      follows.push_back(w.grid >= d.adapt_min && w.grid <= d.adapt_max);
      (follows.back() ? moving : still).push_back(w);
    }
    const int n_still = static_cast<int>(still.size()), n_moving = static_cast<int>(moving.size());
    std::vector<int> slot;  // the place of each window in still + moving
    for (int c = 0, s_i = 0, m_i = n_still; c < n_windows; ++c) slot.push_back(follows[c] ? m_i++ : s_i++);
    const std::string placed = n_moving > 0 ? framed_windows(g, frame, map, moving, d) : std::string();
    const std::string still_w =
        n_still > 0 ? g.weights("still_windows", {map * map, n_still}, window_columns(map, d, still)) : std::string();
    // [N, 8 still + 8 moving] (orientation-major in each) -> [N, 8 W] orientation * W + window.
    std::vector<float> order(static_cast<size_t>(8 * n_windows) * 8 * n_windows, 0.f);
    for (int o = 0; o < 8; ++o)
      for (int c = 0; c < n_windows; ++c) {
        const int from = slot[c] < n_still ? o * n_still + slot[c] : 8 * n_still + o * n_moving + (slot[c] - n_still);
        order[static_cast<size_t>(from) * 8 * n_windows + o * n_windows + c] = 1.f;
      }
    const std::string order_w = n_still > 0 && n_moving > 0
                                    ? g.weights("order", {8 * n_windows, 8 * n_windows}, order)
                                    : std::string();
    for (const auto& e : energies) {
      std::vector<std::string> both;
      if (n_still > 0) both.push_back(pool_fixed(g, e, still_w, map, n_still));
      if (n_moving > 0) both.push_back(pool_framed(g, e, placed, map, n_moving));
      std::string pooled = both.size() == 1 ? both[0] : g.node("Concat", both, {Attr::i("axis", 1)});
      if (n_still > 0 && n_moving > 0) pooled = g.node("MatMul", {pooled, order_w});
      scales.push_back(power_root(pooled));
    }
  }
  // [N,32 W]: scale * 8 W + orientation * W + window.
  std::string cells = g.node("Concat", scales, {Attr::i("axis", 1)});
  if (d.scale_blur > 0) {
    std::vector<float> blur(static_cast<size_t>(n_pooled) * n_pooled, 0.f);
    const int per_scale = 8 * n_windows;
    for (int i = 0; i < n_pooled; ++i)
      for (int s = 0; s < 4; ++s) {
        const int gap = std::abs(s - i / per_scale);
        if (gap <= 1)
          blur[static_cast<size_t>(s * per_scale + i % per_scale) * n_pooled + i] =
              gap == 0 ? 1.f : static_cast<float>(d.scale_blur);
      }
    cells = g.node("MatMul", {cells, g.weights("scale_blur", {n_pooled, n_pooled}, blur)});
  }

  // Each window divided by its own norm plus a share of the mean window norm: a busy
  // window cannot outweigh the others, and a flat one is not blown up into noise.
  // A block is one window's 8 energies of one scale (or 32 of all scales).
  std::string denom;
  if (d.per_scale) {
    const int per_block = 8, n_blocks = n_pooled / per_block;
    auto block_of = [&](int i) { return i / (8 * n_windows) * n_windows + i % n_windows; };
    std::vector<float> gather(static_cast<size_t>(n_pooled) * n_blocks, 0.f),
        spread(static_cast<size_t>(n_blocks) * n_pooled, 0.f);
    for (int i = 0; i < n_pooled; ++i) {
      gather[static_cast<size_t>(i) * n_blocks + block_of(i)] = 1.f;
      for (int b = 0; b < n_blocks; ++b)
        if (b / n_windows == block_of(i) / n_windows)
          spread[static_cast<size_t>(b) * n_pooled + i] =
              (b == block_of(i) ? 1.f : 0.f) + static_cast<float>(d.floor / n_windows);
    }
    const std::string cell_norm = g.node(
        "Sqrt", {g.node("Add", {g.node("MatMul", {g.node("Mul", {cells, cells}),
                                                  g.weights("same_cell", {n_pooled, n_blocks}, gather)}),
                                tiny})});
    denom = g.node("Add", {g.node("MatMul", {cell_norm, g.weights("divisor", {n_blocks, n_pooled}, spread)}), tiny});
  } else {
    // All 32 energies of a window together: seen as [N,32,W,1], a 1 x 1 convolution
    // sums the energies of each window, and another hands each window's divisor back
    // to its 32 energies (small weights where a matrix over all 32 W values would be
    // mostly zeros).
    const std::string sq = g.node("Reshape", {g.node("Mul", {cells, cells}), g.ints("by_window", {-1, 32, n_windows, 1})});
    const std::string norm = g.node(
        "Sqrt", {g.node("Add", {g.node("Flatten",
                                       {g.conv(sq, g.weights("energy_sum", {1, 32, 1, 1}, std::vector<float>(32, 1.f)), "",
                                               1, 1, 1, 0, 0)},
                                       {Attr::i("axis", 1)}),
                                tiny})});
    std::vector<float> with_floor(static_cast<size_t>(n_windows) * n_windows, static_cast<float>(d.floor / n_windows));
    for (int w = 0; w < n_windows; ++w) with_floor[static_cast<size_t>(w) * n_windows + w] += 1.f;
    const std::string per_window =
        g.node("MatMul", {norm, g.weights("with_floor", {n_windows, n_windows}, with_floor)});
    const std::string spread_out =
        g.conv(g.node("Reshape", {per_window, g.ints("one_window", {-1, 1, n_windows, 1})}),
               g.weights("to_energies", {32, 1, 1, 1}, std::vector<float>(32, 1.f)), "", 1, 1, 1, 0, 0);
    denom = g.node("Add", {g.node("Flatten", {spread_out}, {Attr::i("axis", 1)}), tiny});
  }
  const std::string rooted = g.node("Sqrt", {g.node("Add", {g.node("Div", {cells, denom}), tiny})});
  // min(v, clip) = clip - relu(clip - v)
  const std::string clip = g.weights("clip", {1}, {static_cast<float>(d.clip)});
  std::string clipped = g.node("Sub", {clip, g.node("Relu", {g.node("Sub", {clip, rooted})})});
  if (d.multi_size) {
    // The windows summed into the 16 values per scale and orientation: each of the
    // 32 energies' W windows times the same [W,16] sharing.
    std::vector<float> to_value(static_cast<size_t>(n_windows) * kFeatureCells, 0.f);
    for (int w = 0; w < n_windows; ++w)
      for (int v = 0; v < kFeatureCells; ++v)
        to_value[static_cast<size_t>(w) * kFeatureCells + v] = static_cast<float>(layout.to_value[w * kFeatureCells + v]);
    const std::string rows = g.node("Reshape", {clipped, g.ints("window_rows", {-1, n_windows})});
    clipped = g.node("Reshape", {g.node("MatMul", {rows, g.weights("to_value", {n_windows, kFeatureCells}, to_value)}),
                                 g.ints("values", {-1, kFeatureSize})});
  }
  if (d.flatten > 0) {
    std::vector<float> flat(kFeatureSize * kFeatureSize, 0.f);
    for (int i = 0; i < kFeatureSize; ++i)
      for (int j = 0; j < kFeatureSize; ++j)
        if (i / kFeatureCells == j / kFeatureCells)
          flat[i * kFeatureSize + j] = (i == j ? 1.f : 0.f) - static_cast<float>(d.flatten / kFeatureCells);
    clipped = g.node("MatMul", {clipped, g.weights("flatten", {kFeatureSize, kFeatureSize}, flat)});
  }

  if (d.place_centre > 0) {
    // [N,512] is scale * 128 + orientation * 16 + place: each value less a share of
    // the mean of its place's values (of its scale, or of all scales).
    std::vector<float> by_place(kFeatureSize * kFeatureSize, 0.f);
    const int group = d.place_centre_scale ? 8 : 32;
    for (int i = 0; i < kFeatureSize; ++i)
      for (int j = 0; j < kFeatureSize; ++j)
        if (i % kFeatureCells == j % kFeatureCells && (!d.place_centre_scale || i / 128 == j / 128))
          by_place[i * kFeatureSize + j] = (i == j ? 1.f : 0.f) - static_cast<float>(d.place_centre / group);
    clipped = g.node("MatMul", {clipped, g.weights("by_place", {kFeatureSize, kFeatureSize}, by_place)});
  }

  std::string described = clipped;
  int first_half = kFeatureSize;  // the sums' share of the components
  std::vector<float> centre(kFeatureSize * kFeatureSize, 0.f);
  std::vector<int> scale_of(kFeatureSize);  // the scale of each component of `described`
  for (int i = 0; i < kFeatureSize; ++i) scale_of[i] = i / 128;
  if (d.mirror) {
    // Sums of each value and its mirror image's, one per pair (a value that the
    // mirror leaves in place pairs with itself), and the sizes of the differences.
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < kFeatureSize; ++i)
      if (const int m = mirrored_component(i, layout); m >= i) pairs.emplace_back(i, m);
    const int n_sums = static_cast<int>(pairs.size());
    std::vector<float> sums(static_cast<size_t>(kFeatureSize) * n_sums, 0.f), diffs;
    std::vector<int> uneven;
    for (int k = 0; k < n_sums; ++k) {
      sums[pairs[k].first * n_sums + k] += 1.f;
      sums[pairs[k].second * n_sums + k] += 1.f;
      if (pairs[k].first != pairs[k].second) uneven.push_back(k);
    }
    const int n_diffs = kFeatureSize - n_sums;
    if (static_cast<int>(uneven.size()) != n_diffs) throw std::logic_error("feature model: mirror pairs do not fill 512");
    diffs.assign(static_cast<size_t>(kFeatureSize) * n_diffs, 0.f);
    for (int k = 0; k < n_diffs; ++k) {
      diffs[pairs[uneven[k]].first * n_diffs + k] = 1.f;
      diffs[pairs[uneven[k]].second * n_diffs + k] = -1.f;
    }
    first_half = n_sums;
    for (int k = 0; k < n_sums; ++k) scale_of[k] = pairs[k].first / 128;
    for (int k = 0; k < n_diffs; ++k) scale_of[n_sums + k] = pairs[uneven[k]].first / 128;
    const std::string sum = g.node("MatMul", {clipped, g.weights("sums", {kFeatureSize, n_sums}, sums)});
    const std::string diff = g.node(
        "Mul", {g.node("Abs", {g.node("MatMul", {clipped, g.weights("diffs", {kFeatureSize, n_diffs}, diffs)})}),
                g.weights("asymmetry", {1}, {static_cast<float>(d.asymmetry)})});
    described = g.node("Concat", {sum, diff}, {Attr::i("axis", 1)});
  }
  // Take out the mean of each half (or of each scale's values in it), so that what
  // all pictures share does not count.
  std::vector<int> group_size(8, 0);
  auto group_of = [&](int i) { return (i < first_half ? 0 : 4) + (d.centre_scale ? scale_of[i] : 0); };
  for (int i = 0; i < kFeatureSize; ++i) ++group_size[group_of(i)];
  for (int i = 0; i < kFeatureSize; ++i)
    for (int j = 0; j < kFeatureSize; ++j) {
      if (group_of(i) != group_of(j)) continue;
      centre[i * kFeatureSize + j] = (i == j ? 1.f : 0.f) - (d.centre ? 1.f / group_size[group_of(i)] : 0.f);
    }
  const std::string centred = g.node("MatMul", {described, g.weights("centre", {kFeatureSize, kFeatureSize}, centre)});
  if (whitening) {
    whiten(g, normalise_block(g, centred, kFeatureSize), *whitening, d);
  } else {
    normalise_block(g, centred, kFeatureSize, "features");
  }
  g.output("features", {"N", kFeatureSize});
  return g.serialize();
}

}  // namespace pixorant::modelgen
