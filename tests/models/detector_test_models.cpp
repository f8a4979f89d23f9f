/*
 * Generates small ONNX detectors whose answers can be worked out from the colours in a picture,
 * and stores them encrypted as the loaders expect. Each model turns the pixels into a redness and
 * a greenness map, averages these over 32 x 32 cells and scores the cells through fixed weights
 * and a sigmoid, while the boxes are constants lying on the cells. A test therefore gets a full
 * score where a coloured square fills a cell. TempInstall supplies the folder and points Settings
 * at a key file inside it, so it has to exist before a key is read for write_encrypted.
 */
#include "detector_test_models.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "core/settings.h"
#include "models/fernet.h"
#include "onnx_builder.h"

namespace pixorant::testmodels {

using modelgen::Attr;
using modelgen::GraphBuilder;

namespace {

// Redness and greenness of every pixel: R - (G + B) / 2 and G - (R + B) / 2.
std::string colour_maps(GraphBuilder& g, const std::string& x) {
  // Each filter's weights sum to 0, so a grey pixel of any brightness gives 0 in both maps.
  const std::string w = g.weights("colour", {2, 3, 1, 1}, {1.f, -0.5f, -0.5f, -0.5f, 1.f, -0.5f});
  return g.conv(x, w, "", 1, 1, 1, 0, 0);
}

}  // namespace

// Rows are box (4), objectness and 13 classes, 18 values in all. Only the last 169 rows, the 13 x
// 13 cells of stride 32, react to the picture; anchors has to be larger than 169 to leave room for
// the constant rows before them.
std::string product_model(int anchors) {
  GraphBuilder g("product_test");
  const std::string x = g.input("images", {1, 3, 416, 416});
  const std::string pooled = g.avg_pool(colour_maps(g, x), 32, 32);  // 1 x 2 x 13 x 13

  // Objectness from both maps, class 3 from redness, class 5 from greenness.
  std::vector<float> w(14 * 2, 0.f), b(14, -20.f);
  // The index is output * 2 + map. Grey leaves objectness at sigmoid(-6), about 0.0025, and
  // classes without weights stay at sigmoid(-20).
  w[0] = 0.1f;
  w[1] = 0.1f;
  b[0] = -6.f;
  w[(1 + 3) * 2 + 0] = 0.1f;
  b[1 + 3] = -10.f;
  w[(1 + 5) * 2 + 1] = 0.1f;
  b[1 + 5] = -10.f;
  const std::string head = g.conv(pooled, g.weights("head", {14, 2, 1, 1}, w), g.weights("head_b", {14}, b), 1, 1,
                                  1, 0, 0);
  const std::string probs = g.node("Sigmoid", {head});
  const std::string flat = g.node("Reshape", {probs, g.ints("shape", {1, 14, 169})});
  const std::string cells = g.node("Transpose", {flat}, {Attr::ints("perm", {0, 2, 1})});  // 1 x 169 x 14

  std::vector<float> box(169 * 4);
  for (int k = 0; k < 169; ++k) {
    // An offset of 0.5 puts the centre in the middle of the cell, and the zeros left for width and
    // height decode as exp(0) * 32 = 32, so the box is the cell itself.
    box[size_t(k) * 4 + 0] = 0.5f;
    box[size_t(k) * 4 + 1] = 0.5f;
  }
  const std::string level3 =
      g.node("Concat", {g.weights("box3", {1, 169, 4}, box), cells}, {Attr::i("axis", 2)});  // 1 x 169 x 18

  // These rows stand for the finer strides, which come first. Their objectness and class values
  // are 0, so they can never win.
  const int low_rows = anchors - 169;
  std::vector<float> low(size_t(low_rows) * 18, 0.f);
  for (int k = 0; k < low_rows; ++k) {
    low[size_t(k) * 18 + 0] = 0.5f;
    low[size_t(k) * 18 + 1] = 0.5f;
  }
  const std::string lower = g.weights("levels12", {1, low_rows, 18}, low);
  const std::string out = g.node("Concat", {lower, level3}, {Attr::i("axis", 1)}, "output");
  g.output(out, {1, anchors, 18});
  return g.serialize();
}

std::string jewelry_model(int in_h, int in_w) {
  GraphBuilder g("jewelry_test");
  const std::string x = g.input("images", {1, 3, in_h, in_w});
  const std::string pooled = g.avg_pool(colour_maps(g, x), 32, 32);  // 1 x 2 x gh x gw
  // Both sides have to be multiples of 32; 96 x 128 gives 3 x 4 = 12 cells.
  const int gh = in_h / 32, gw = in_w / 32, cells = gh * gw;
  const std::string head = g.conv(pooled, g.weights("head", {2, 2, 1, 1}, {20.f, 0.f, 0.f, 20.f}),
                                  g.weights("head_b", {2}, {-10.f, -10.f}), 1, 1, 1, 0, 0);
  const std::string scores = g.node("Reshape", {g.node("Sigmoid", {head}), g.ints("shape", {1, 2, cells})});
  std::vector<float> box(size_t(4) * cells);
  for (int y = 0; y < gh; ++y)
    for (int xx = 0; xx < gw; ++xx) {
      const size_t k = size_t(y) * gw + xx;
      // Stored by field like the scores: all centre x, then centre y, widths and heights, in input
      // pixels. In a 128-wide input, cell (3, 0) has k = 3 and the centre (112, 16).
      box[k] = 32.f * xx + 16.f;
      box[size_t(cells) + k] = 32.f * y + 16.f;
      box[size_t(2 * cells) + k] = 32.f;
      box[size_t(3 * cells) + k] = 32.f;
    }
  const std::string out =
      g.node("Concat", {g.weights("boxes", {1, 4, cells}, box), scores}, {Attr::i("axis", 1)}, "output0");
  g.output(out, {1, 6, cells});
  return g.serialize();
}

std::string face_model() {
  GraphBuilder g("face_test");
  const std::string x = g.input("input", {1, 3, 480, 640});
  const std::string pooled = g.avg_pool(colour_maps(g, x), 32, 32);  // 1 x 2 x 15 x 20
  // Column 0 (background) stays near 0, column 1 follows the redness.
  const std::string head = g.conv(pooled, g.weights("head", {2, 2, 1, 1}, {0.f, 0.f, 10.f, 0.f}),
                                  g.weights("head_b", {2}, {-20.f, -10.f}), 1, 1, 1, 0, 0);
  const std::string probs = g.node("Reshape", {g.node("Sigmoid", {head}), g.ints("shape", {1, 2, 300})});
  const std::string scores = g.node("Transpose", {probs}, {Attr::ints("perm", {0, 2, 1})}, "scores");
  std::vector<float> box(300 * 4);
  for (int y = 0; y < 15; ++y)
    for (int xx = 0; xx < 20; ++xx) {
      float* b = &box[(size_t(y) * 20 + size_t(xx)) * 4];
      // Corners as fractions of the input: cell (2, 1) starts at 64 / 640 = 0.1 and 32 / 480 =
      // 0.0667.
      b[0] = 32.f * xx / 640.f;
      b[1] = 32.f * y / 480.f;
      b[2] = 32.f * (xx + 1) / 640.f;
      b[3] = 32.f * (y + 1) / 480.f;
    }
  // The engine wants every output computed from the input: add the fixed cell boxes
  // to zeros made from the scores.
  const std::string zero = g.node("Mul", {scores, g.weights("zero", {1}, {0.f})});
  // The scores have two columns, so two copies side by side give the four that a box needs.
  const std::string zeros4 = g.node("Concat", {zero, zero}, {Attr::i("axis", 2)});
  const std::string boxes = g.node("Add", {zeros4, g.weights("cells", {1, 300, 4}, box)}, {}, "boxes");
  g.output(scores, {1, 300, 2});
  g.output(boxes, {1, 300, 4});
  return g.serialize();
}

// Writes plain as a Fernet token. The stream closes on return, so the file can be loaded right
// after the call; an unusable key throws before the file is touched.
void write_encrypted(const std::filesystem::path& path, std::string_view plain, std::string_view key) {
  const auto f = Fernet::from_key(key);
  if (!f) throw std::runtime_error("bad Fernet key");
  const std::string token = f->encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  std::ofstream out(path, std::ios::binary);
  out << token;
}

TempInstall::TempInstall() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Process id, counter and random number keep folders apart, both within one run and between test
  // programs running at once.
  dir_ = std::filesystem::temp_directory_path() /
         ("pixorant_det_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  Settings::set_key_file(dir_ / "keys.ini");
}

TempInstall::~TempInstall() {
  // With an error code, remove_all reports a failed removal there instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace pixorant::testmodels
