// The face detector on a labelled set of photographs, at several score thresholds,
// beside OpenCV's Haar cascade on the same pictures: how many pictures with a face
// it finds a face in, and how many pictures without one it finds a face in.
//
//   face_detector_bench LIST [--draw DIR] [--scan] [--edits] [--fitting] [--rules] [--bilinear] [--threshold T] [--cascade XML]
//
// LIST has one picture a line, "face PATH" or "none PATH" (# starts a comment);
// scripts/face-pictures writes such lists. The package's full-range model alone,
// and with its short-range model beside it (their boxes suppressed together), are
// converted here as the build converts them; then the detector as the build ships
// it (the full-range model with the short-range model's opinion on large faces, its
// own threshold and second look) and the rule before (the full-range model alone,
// both looks), both timed. --scan prints
// every picture's best scores instead of the table (for labelling), --draw writes
// every picture with the boxes of both models found at --threshold (default: the
// detector's own) and the cascade's, for looking at them. --edits gives, threshold
// by threshold, how many edited copies of each picture (half size, 10 % cut, JPEG
// 40) get the picture's face decision from the full-range model's one look, and the
// same for the detector's own decision and the rule before. --fitting compares ways of fitting the
// picture into the detector's input and second looks at the mirrored picture, on each
// picture's best score. --rules compares rules that decide a candidate from its two
// looks (the picture and its mirror image), candidate by candidate as the detector
// does, and lists each picture's two looks. --bilinear
// converts the models as the build did before it area-averaged their input.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "model_install.h"
#include "models/face_box_nms.h"
#include "models/face_detector.h"
#include "models/face_transforms.h"
#include "models/model_layouts.h"
#include "models/onnx_model.h"
#include "tflite_import.h"

namespace fs = std::filesystem;
using namespace pixorant;

namespace {

struct Picture {
  std::string path;
  bool face = false;
  cv::Mat rgb;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

modelgen::FaceSampling sampling = modelgen::FaceSampling::Area;

std::unique_ptr<FaceDetector> converted_detector(const std::vector<std::string>& tflite, std::string& why,
                                                 bool opinions = false) {
  std::string onnx;
  try {
    std::vector<modelgen::tflite::Model> models;
    for (const std::string& path : tflite) {
      if (!fs::exists(path)) {
        why = path + " is missing";
        return nullptr;
      }
      models.push_back(modelgen::tflite::read_model(read_bytes(path)));
    }
    std::vector<const modelgen::tflite::Model*> all;
    for (const auto& m : models) all.push_back(&m);
    onnx = opinions ? modelgen::import_face_detector_with_opinions(all, sampling)
                    : modelgen::import_face_detectors(all, sampling);
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
  LoadStatus st;
  auto m = OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(onnx.data()), onnx.size(),
                                 model_expectation(ModelKind::FaceDetector), {}, &st);
  if (!m) {
    why = st.message;
    return nullptr;
  }
  return FaceDetector::from_model(std::move(m), 0.3, 0.3);
}

// Every candidate above a low floor is kept; a higher threshold keeps a subset of the
// same suppression's result (a box is only ever suppressed by a better one).
constexpr float kFloor = 0.3f;

// Rows x1, y1, x2, y2, score.
cv::Mat rows_of(const FaceDetections& d) {
  cv::Mat r(static_cast<int>(d.size()), 5, CV_32F);
  for (int i = 0; i < r.rows; ++i) {
    for (int c = 0; c < 4; ++c) r.at<float>(i, c) = d.boxes.at<float>(i, c);
    r.at<float>(i, 4) = d.probabilities[static_cast<size_t>(i)];
  }
  return r;
}

std::vector<cv::Rect> haar_faces(cv::CascadeClassifier& cascade, const cv::Mat& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  std::vector<cv::Rect> found;
  cascade.detectMultiScale(grey, found);
  return found;
}

float best_score(const cv::Mat& rows) {
  float best = 0.f;
  for (int i = 0; i < rows.rows; ++i) best = std::max(best, rows.at<float>(i, 4));
  return best;
}

// The edits a copy of a picture goes through: half size, 10 % cut off around it, and
// JPEG at quality 40.
std::vector<std::pair<const char*, cv::Mat>> edited(const cv::Mat& rgb) {
  cv::Mat half, jpeg, bgr;
  cv::resize(rgb, half, {std::max(1, rgb.cols / 2), std::max(1, rgb.rows / 2)}, 0, 0, cv::INTER_AREA);
  const int dx = rgb.cols / 20, dy = rgb.rows / 20;
  cv::Mat cut = rgb(cv::Rect(dx, dy, rgb.cols - 2 * dx, rgb.rows - 2 * dy)).clone();
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> buf;
  cv::imencode(".jpg", bgr, buf, {cv::IMWRITE_JPEG_QUALITY, 40});
  cv::cvtColor(cv::imdecode(buf, cv::IMREAD_COLOR), jpeg, cv::COLOR_BGR2RGB);
  return {{"half", half}, {"10 % cut", cut}, {"JPEG 40", jpeg}};
}

int count_above(const cv::Mat& rows, float t) {
  int n = 0;
  for (int i = 0; i < rows.rows; ++i) n += rows.at<float>(i, 4) > t;
  return n;
}

// ---- ways of fitting a picture into the detector's 640 x 480 input (--fitting)

constexpr int kCanvasW = kFaceDetInputWidth, kCanvasH = kFaceDetInputHeight;

// `rgb` resampled to `to`: area averaging when it shrinks, `grow` when it grows.
cv::Mat resampled(const cv::Mat& rgb, cv::Size to, int grow) {
  if (rgb.size() == to) return rgb.clone();
  cv::Mat out;
  const bool shrinks = to.width <= rgb.cols && to.height <= rgb.rows;
  cv::resize(rgb, out, to, 0, 0, shrinks ? cv::INTER_AREA : grow);
  return out;
}

// A CV_32FC3 canvas of pixel values with `picture` (8-bit) at `place`, `band` around it.
cv::Mat on_canvas(const cv::Mat& picture, cv::Rect place, const cv::Scalar& band) {
  cv::Mat canvas(kCanvasH, kCanvasW, CV_32FC3, band), f;
  picture.convertTo(f, CV_32FC3);
  f.copyTo(canvas(place));
  return canvas;
}

struct Fitting {
  const char* name;
  std::function<cv::Mat(const cv::Mat& rgb)> canvas;  // CV_32FC3 pixel values, 640 x 480
};

// The shipped fitting with another resampling for pictures that grow.
cv::Mat fit_growing_with(const cv::Mat& rgb, int grow) {
  const cv::Rect place = fitted_place(rgb.size(), {kCanvasW, kCanvasH});
  return on_canvas(resampled(rgb, place.size(), grow), place, cv::Scalar::all(FaceDetector::kPadValue));
}

// Size and place in whole steps of 10 canvas pixels, which are whole pixels of both
// models' inputs (3 of the full-range model's 192, 2 of the short-range model's 128).
cv::Mat fit_on_model_grid(const cv::Mat& rgb) {
  const cv::Rect fitted = fitted_place(rgb.size(), {kCanvasW, kCanvasH});
  const auto step = [](int v, int most) { return std::clamp(static_cast<int>(std::lround(v / 10.0)) * 10, 10, most); };
  const int w = step(fitted.width, kCanvasW), h = step(fitted.height, kCanvasH);
  const cv::Rect place(((kCanvasW - w) / 20) * 10, ((kCanvasH - h) / 20) * 10, w, h);
  return on_canvas(resampled(rgb, place.size(), cv::INTER_LANCZOS4), place, cv::Scalar::all(FaceDetector::kPadValue));
}

// Framed on grey to 4:3 at its own size first (as by hand), then fitted as shipped.
cv::Mat framed_first(const cv::Mat& rgb) {
  const int w = std::max(rgb.cols, static_cast<int>(std::ceil(rgb.rows * 4.0 / 3.0)));
  const int h = std::max(rgb.rows, static_cast<int>(std::ceil(rgb.cols * 3.0 / 4.0)));
  cv::Mat framed(h, w, CV_8UC3, cv::Scalar::all(128));
  rgb.copyTo(framed(cv::Rect((w - rgb.cols) / 2, (h - rgb.rows) / 2, rgb.cols, rgb.rows)));
  return fit_growing_with(framed, cv::INTER_LANCZOS4);
}

// The shipped fitting with the bands filled otherwise: the picture's edge repeated.
cv::Mat fit_edge_bands(const cv::Mat& rgb) {
  const cv::Rect place = fitted_place(rgb.size(), {kCanvasW, kCanvasH});
  const cv::Mat small = resampled(rgb, place.size(), cv::INTER_LANCZOS4);
  cv::Mat full;
  cv::copyMakeBorder(small, full, place.y, kCanvasH - place.br().y, place.x, kCanvasW - place.br().x,
                     cv::BORDER_REPLICATE);
  cv::Mat f;
  full.convertTo(f, CV_32FC3);
  return f;
}

// The shipped fitting resampled in floating point (no rounding to 8 bits).
cv::Mat fit_in_float(const cv::Mat& rgb) {
  const cv::Rect place = fitted_place(rgb.size(), {kCanvasW, kCanvasH});
  cv::Mat f, out;
  rgb.convertTo(f, CV_32FC3);
  const bool shrinks = place.width <= rgb.cols && place.height <= rgb.rows;
  if (f.size() == place.size()) out = f;
  else cv::resize(f, out, place.size(), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LANCZOS4);
  cv::Mat canvas(kCanvasH, kCanvasW, CV_32FC3, cv::Scalar::all(FaceDetector::kPadValue));
  out.copyTo(canvas(place));
  return canvas;
}

const std::vector<Fitting>& fittings() {
  static const std::vector<Fitting> all = {
      {"area / Lanczos, grey bands (before)", [](const cv::Mat& m) { return fit_growing_with(m, cv::INTER_LANCZOS4); }},
      {"growing bilinear", [](const cv::Mat& m) { return fit_growing_with(m, cv::INTER_LINEAR); }},
      {"growing bicubic (shipped)", [](const cv::Mat& m) { return fit_growing_with(m, cv::INTER_CUBIC); }},
      {"resampled in float", fit_in_float},
      {"placed on the models' pixel grid", fit_on_model_grid},
      {"framed on grey to 4:3 first", framed_first},
      {"bands: the picture's edge repeated", fit_edge_bands},
  };
  return all;
}

// The best face score of `detector` on a canvas of pixel values.
float best_on_canvas(const FaceDetector& detector, const cv::Mat& canvas) {
  const int dims[] = {1, 3, kCanvasH, kCanvasW};
  cv::Mat tensor(4, dims, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c)
    planes.emplace_back(kCanvasH, kCanvasW, CV_32F, tensor.ptr<float>() + static_cast<size_t>(c) * kCanvasH * kCanvasW);
  cv::Mat scaled = (canvas - cv::Scalar::all(127.0)) / 128.0;
  cv::split(scaled, planes);
  const RunResult run = detector.inference(tensor);
  if (!run.ok() || run.outputs.size() < 2) return -1.f;
  const auto r = FaceDetector::decode(run.outputs[0], run.outputs[1], kCanvasW, kCanvasH, 0.3, kFloor,
                                      run.outputs.size() == 3 ? run.outputs[2] : cv::Mat());
  return r.ok ? best_score(rows_of(r.value)) : -1.f;
}

// ---- rules that decide a candidate from its two looks (--rules)

// One candidate of the first look: its score, the mirrored look's score of it, and
// its box's width in widths of the picture.
struct Candidate {
  float first = 0, mirrored = 0, width = 0;
  bool short_range = false;  // a candidate of the short-range model
  float box[4] = {0, 0, 0, 0};
  // The short-range model's two looks at the same face: those of its candidate whose
  // box overlaps this one's by at least half of their union, the best such (0: none).
  float near_first = 0, near_mirrored = 0;
};

double box_overlap(const float* a, const float* b) {
  const double w = std::min(a[2], b[2]) - std::max(a[0], b[0]), h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (w <= 0 || h <= 0) return 0;
  const double both = w * h;
  return both / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both);
}

// Every candidate of `d` above the bench's floor with its mirrored look.
std::vector<Candidate> candidates_of(const FaceDetector& d, const cv::Mat& rgb, float floor) {
  const auto a = d.detect_objects(rgb, floor);
  std::vector<Candidate> out;
  if (!a.ok) return out;
  const auto b = d.mirrored_scores(rgb, a.value);
  if (!b.ok) return out;
  const std::vector<float>& other = b.value;
  for (size_t i = 0; i < a.value.size(); ++i) {
    const float* box = a.value.boxes.ptr<float>(static_cast<int>(i));
    Candidate c{a.value.probabilities[i], other[i], (box[2] - box[0]) / static_cast<float>(rgb.cols)};
    std::copy(box, box + 4, c.box);
    out.push_back(c);
  }
  return out;
}

struct Rule {
  std::string name;
  // A candidate's score under the rule at threshold t (0 when the rule does not take it).
  std::function<float(const Candidate& c, float t)> score;
  // The candidates that take a second look, at threshold t.
  std::function<bool(const Candidate& c, float t)> looks_twice;
  bool with_short_range = false;  // the short-range model's candidates count too
};

int compare_rules(const std::vector<Picture>& pictures, const FaceDetector& full, const FaceDetector& near) {
  constexpr float kBenchFloor = FaceDetector::kSecondLookFloor;
  std::vector<std::vector<Candidate>> looks, near_looks;
  for (const auto& p : pictures) {
    looks.push_back(candidates_of(full, p.rgb, kBenchFloor));
    near_looks.push_back(candidates_of(near, p.rgb, kBenchFloor));
    for (Candidate& c : near_looks.back()) c.short_range = true;
    for (Candidate& c : looks.back())
      for (const Candidate& n : near_looks.back())
        if (box_overlap(c.box, n.box) >= 0.5 &&
            std::max(n.first, n.mirrored) > std::max(c.near_first, c.near_mirrored))
          c.near_first = n.first, c.near_mirrored = n.mirrored;
  }
  const auto mean = [](const Candidate& c) { return (c.first + c.mirrored) / 2; };
  const auto never = [](const Candidate&, float) { return false; };
  std::vector<Rule> all;
  all.push_back({"one look", [](const Candidate& c, float) { return c.first; }, never});
  all.push_back({"before: the mean when the first look is within 0.10 of the threshold",
                 [&](const Candidate& c, float t) {
                   return c.first > t + 0.1f ? c.first : c.first > t - 0.1f ? mean(c) : 0.f;
                 },
                 [](const Candidate& c, float t) { return c.first > t - 0.1f && c.first <= t + 0.1f; }});
  for (float floor : {0.3f, 0.4f, 0.5f}) {
    char n[96];
    std::snprintf(n, sizeof n, "the mean, for every candidate above %.2f", floor);
    all.push_back({n, [=](const Candidate& c, float) { return c.first > floor ? mean(c) : 0.f; },
                   [=](const Candidate& c, float) { return c.first > floor; }});
  }
  for (float agree : {0.3f, 0.4f, 0.5f}) {
    char n[96];
    std::snprintf(n, sizeof n, "the better look when the other is above %.2f", agree);
    all.push_back({n,
                   [=](const Candidate& c, float) {
                     return c.first > agree && c.mirrored > agree ? std::max(c.first, c.mirrored) : 0.f;
                   },
                   [=](const Candidate& c, float) { return c.first > agree; }});
  }
  for (float clear : {0.75f, 0.8f, 0.85f}) {
    char n[96];
    std::snprintf(n, sizeof n, "a first look above %.2f alone, else the mean (above 0.30)", clear);
    all.push_back({n, [=](const Candidate& c, float) { return c.first > clear ? c.first : c.first > 0.3f ? mean(c) : 0.f; },
                   [=](const Candidate& c, float) { return c.first > 0.3f && c.first <= clear; }});
  }
  all.push_back({"the geometric mean (above 0.30)",
                 [](const Candidate& c, float) { return c.first > 0.3f ? std::sqrt(c.first * c.mirrored) : 0.f; },
                 [](const Candidate& c, float) { return c.first > 0.3f; }});
  for (float wide : {0.25f, 0.4f}) {
    char n[128];
    std::snprintf(n, sizeof n, "the mean (above 0.30), and the short-range model's for boxes of %.2f of the width or more",
                  wide);
    all.push_back({n,
                   [=](const Candidate& c, float) {
                     return c.first > 0.3f && (!c.short_range || c.width >= wide) ? mean(c) : 0.f;
                   },
                   [](const Candidate& c, float) { return c.first > 0.3f; }, true});
  }
  // Both models must agree on a large candidate: one of the full-range model of at
  // least `wide` of the picture's width is a face at the lower threshold `low` when
  // the short-range model's better look at it passes `near` and its other look the
  // floor; any candidate still is one by the full-range rule at t (the better look
  // above t, the other above 0.30).
  const auto better_when_other = [](float a, float b, float floor) { return std::min(a, b) > floor ? std::max(a, b) : 0.f; };
  for (float wide : {0.25f, 0.4f})
    for (float low : {0.5f, 0.55f, 0.6f})
      for (float near : {0.5f, 0.6f, 0.7f, 0.8f}) {
        char n[192];
        std::snprintf(n, sizeof n,
                      "the better look; for boxes of %.2f of the width or more above %.2f when the short-range "
                      "model's better look is above %.2f",
                      wide, low, near);
        all.push_back({n,
                       [=](const Candidate& c, float t) {
                         const float full = better_when_other(c.first, c.mirrored, 0.3f);
                         if (full > t) return full;
                         const float second = better_when_other(c.near_first, c.near_mirrored, 0.3f);
                         // Scored on the threshold's scale: just above t when both agree.
                         return c.width >= wide && full > low && second > near ? t + (full - low) * 1e-3f + 1e-4f
                                                                              : full;
                       },
                       [](const Candidate& c, float) { return c.first > 0.3f; }});
      }
  // The same, and a candidate whose full-range better look is below `band` above the
  // threshold is a face only when the short-range model agrees too (when it is large).
  for (float band : {0.03f, 0.05f})
    for (float near : {0.5f, 0.6f}) {
      char n[192];
      std::snprintf(n, sizeof n,
                    "the better look; boxes of 0.25 of the width or more: above 0.55 with the short-range model's "
                    "better look above %.2f, and within %.2f of the threshold only so",
                    near, band);
      all.push_back({n,
                     [=](const Candidate& c, float t) {
                       const float full = better_when_other(c.first, c.mirrored, 0.3f);
                       const float second = better_when_other(c.near_first, c.near_mirrored, 0.3f);
                       const bool large = c.width >= 0.25f, agrees = second > near;
                       if (full > t + band || (full > t && (!large || agrees))) return full;
                       return large && full > 0.55f && agrees ? t + 1e-4f : 0.f;
                     },
                     [](const Candidate& c, float) { return c.first > 0.3f; }});
    }
  const std::vector<float> thresholds{0.5f, 0.55f, 0.6f, 0.62f, 0.64f, 0.66f, 0.68f, 0.7f};
  const long faces = std::count_if(pictures.begin(), pictures.end(), [](const Picture& p) { return p.face; });
  std::printf("%ld pictures with a face, %ld without; cells: faces found / false positives (pictures that took a "
              "second look)\n\n", faces, static_cast<long>(pictures.size()) - faces);
  std::printf("| rule | lowest face | highest none |");
  for (float t : thresholds) std::printf(" %.2f |", t);
  std::printf("\n|---|---|---|");
  for (size_t i = 0; i < thresholds.size(); ++i) std::printf("---|");
  std::printf("\n");
  // A picture's score under a rule: its best candidate's.
  const auto picture_score = [&](const Rule& r, size_t i, float t) {
    float best = 0.f;
    for (const Candidate& c : looks[i]) best = std::max(best, r.score(c, t));
    if (r.with_short_range)
      for (const Candidate& c : near_looks[i]) best = std::max(best, r.score(c, t));
    return best;
  };
  for (const Rule& r : all) {
    float low_face = 2.f, high_none = -1.f;
    for (size_t i = 0; i < pictures.size(); ++i) {
      const float sc = picture_score(r, i, FaceDetector::kProbThreshold);
      if (pictures[i].face) low_face = std::min(low_face, sc);
      else high_none = std::max(high_none, sc);
    }
    std::printf("| %s | %.3f | %.3f |", r.name.c_str(), low_face, high_none);
    for (float t : thresholds) {
      int hit = 0, fp = 0, second = 0;
      for (size_t i = 0; i < pictures.size(); ++i) {
        (pictures[i].face ? hit : fp) += picture_score(r, i, t) > t;
        const auto twice = [&](const Candidate& c) { return r.looks_twice(c, t); };
        second += std::any_of(looks[i].begin(), looks[i].end(), twice) ||
                  (r.with_short_range && std::any_of(near_looks[i].begin(), near_looks[i].end(), twice));
      }
      std::printf(" %d / %d (%d) |", hit, fp, second);
    }
    std::printf("\n");
  }
  // Each picture's best candidate of either model: both looks and the box's width.
  std::printf("\nlabel\tfirst\tmirrored\twidth\tshort first\tshort mirrored\tshort width\tshort on it\tpicture\n");
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto best = [](const std::vector<Candidate>& cs) {
      Candidate b;
      for (const Candidate& c : cs)
        if (std::max(c.first, c.mirrored) > std::max(b.first, b.mirrored)) b = c;
      return b;
    };
    const Candidate f = best(looks[i]), n = best(near_looks[i]);
    std::printf("%s\t%.3f\t%.3f\t%.2f\t%.3f\t%.3f\t%.2f\t%.3f/%.3f\t%s\n", pictures[i].face ? "face" : "none", f.first,
                f.mirrored, f.width, n.first, n.mirrored, n.width, f.near_first, f.near_mirrored, pictures[i].path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string list, draw, cascade_path = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
  bool scan = false, edits = false, fitting = false, rules = false;
  float chosen = FaceDetector::kProbThreshold;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--draw" && more) draw = argv[++i];
    else if (a == "--threshold" && more) chosen = std::stof(argv[++i]);
    else if (a == "--cascade" && more) cascade_path = argv[++i];
    else if (a == "--scan") scan = true;
    else if (a == "--edits") edits = true;
    else if (a == "--fitting") fitting = true;
    else if (a == "--rules") rules = true;
    else if (a == "--bilinear") sampling = modelgen::FaceSampling::Bilinear;
    else if (list.empty() && a[0] != '-') list = a;
    else {
      std::fprintf(stderr, "usage: %s LIST [--draw DIR] [--scan] [--edits] [--fitting] [--rules] [--bilinear] [--threshold T] [--cascade XML]\n", argv[0]);
      return 2;
    }
  }
  if (list.empty()) {
    std::fprintf(stderr, "usage: %s LIST [--draw DIR] [--scan] [--edits] [--fitting] [--rules] [--bilinear] [--threshold T] [--cascade XML]\n", argv[0]);
    return 2;
  }

  std::vector<Picture> pictures;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind, path;
    ls >> kind;
    std::getline(ls >> std::ws, path);
    if ((kind != "face" && kind != "none") || path.empty()) {
      std::fprintf(stderr, "not a labelled picture: %s\n", line.c_str());
      return 2;
    }
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    Picture p{path, kind == "face", {}};
    cv::cvtColor(bgr, p.rgb, cv::COLOR_BGR2RGB);
    pictures.push_back(std::move(p));
  }

  std::string why;
  const auto full = converted_detector({PIXORANT_FACE_TFLITE}, why);
  if (!full) {
    std::fprintf(stderr, "the full-range face detector: %s\n", why.c_str());
    return 1;
  }
  const auto near = converted_detector({PIXORANT_FACE_SHORT_TFLITE}, why);
  if (!near) {
    std::fprintf(stderr, "the short-range face detector: %s\n", why.c_str());
    return 1;
  }
  const auto pair = converted_detector({PIXORANT_FACE_TFLITE, PIXORANT_FACE_SHORT_TFLITE}, why);
  if (!pair) {
    std::fprintf(stderr, "the full-range and short-range detectors in one graph: %s\n", why.c_str());
    return 1;
  }
  // As the build ships it: the full-range model with the short-range model's opinion.
  const auto shipped = converted_detector({PIXORANT_FACE_TFLITE, PIXORANT_FACE_SHORT_TFLITE}, why, true);
  if (!shipped) {
    std::fprintf(stderr, "the face detector as shipped: %s\n", why.c_str());
    return 1;
  }
  if (rules) return compare_rules(pictures, *full, *near);
  if (fitting) {
    // Each way of fitting, for the full-range model alone and the pair, on the
    // picture and on its mirror image: the best score of each picture, then what each
    // decision gives threshold by threshold. A picture is borderline when its first
    // look lies within 0.1 of the threshold; it is then looked at again mirrored, and
    // the better of the two looks or their mean decides (in brackets: how many
    // pictures took a second look). "lowest face" and "highest none" are the spread of
    // the rule's score with every picture looked at twice.
    const std::vector<float> thresholds{0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.8f, 0.85f};
    struct Detector {
      const char* name;
      const FaceDetector* d;
    } detectors[] = {{"full range", full.get()}, {"full + short range", pair.get()}};
    const long faces = std::count_if(pictures.begin(), pictures.end(), [](const Picture& p) { return p.face; });
    std::printf("%ld pictures with a face, %ld without; cells: faces found / false positives\n\n", faces,
                static_cast<long>(pictures.size()) - faces);
    std::printf("| detector | fitting | decision | lowest face | highest none |");
    for (float t : thresholds) std::printf(" %.2f |", t);
    std::printf("\n|---|---|---|---|---|");
    for (size_t i = 0; i < thresholds.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const Detector& det : detectors) {
      for (const Fitting& f : fittings()) {
        std::vector<float> plain, mirrored;
        for (const auto& p : pictures) {
          cv::Mat flipped;
          cv::flip(p.rgb, flipped, 1);
          plain.push_back(best_on_canvas(*det.d, f.canvas(p.rgb)));
          mirrored.push_back(best_on_canvas(*det.d, f.canvas(flipped)));
        }
        for (const char* rule : {"one look", "better of both if borderline", "mean with mirror",
                                 "mean with mirror if borderline"}) {
          const std::string r = rule;
          // Borderline: the first look within 0.1 of the threshold.
          const auto borderline = [&](size_t i, float t) { return std::abs(plain[i] - t) <= 0.1f; };
          const auto score_at = [&](size_t i, float t) {
            if (r == "one look") return plain[i];
            if (r == "mean with mirror") return (plain[i] + mirrored[i]) / 2;
            if (r == "mean with mirror if borderline")
              return borderline(i, t) ? (plain[i] + mirrored[i]) / 2 : plain[i];
            return borderline(i, t) ? std::max(plain[i], mirrored[i]) : plain[i];
          };
          // The spread without a threshold: the rule as if every picture were borderline.
          float low_face = 2.f, high_none = -1.f;
          for (size_t i = 0; i < pictures.size(); ++i) {
            float sc = plain[i];
            if (r.rfind("mean", 0) == 0) sc = (plain[i] + mirrored[i]) / 2;
            else if (r != "one look") sc = std::max(plain[i], mirrored[i]);
            if (pictures[i].face) low_face = std::min(low_face, sc);
            else high_none = std::max(high_none, sc);
          }
          std::printf("| %s | %s | %s | %.3f | %.3f |", det.name, f.name, rule, low_face, high_none);
          for (float t : thresholds) {
            int hit = 0, fp = 0, second = 0;
            for (size_t i = 0; i < pictures.size(); ++i) {
              const bool yes = score_at(i, t) > t;
              (pictures[i].face ? hit : fp) += yes;
              second += r.find("borderline") != std::string::npos && borderline(i, t);
            }
            if (r.find("borderline") != std::string::npos) std::printf(" %d / %d (%d) |", hit, fp, second);
            else std::printf(" %d / %d |", hit, fp);
          }
          std::printf("\n");
        }
      }
    }
    return 0;
  }
  if (edits) {
    // The full-range model's one look on each picture and its edited copies: whether
    // the copy gets the picture's decision, threshold by threshold.
    std::vector<float> best;
    std::vector<std::vector<float>> copies;
    std::map<std::string, std::vector<float>> moves;
    for (const auto& p : pictures) {
      const auto r = full->detect_objects(p.rgb, kFloor);
      best.push_back(r.ok ? best_score(rows_of(r.value)) : 0.f);
      copies.emplace_back();
      for (const auto& [name, copy] : edited(p.rgb)) {
        const auto c = full->detect_objects(copy, kFloor);
        copies.back().push_back(c.ok ? best_score(rows_of(c.value)) : 0.f);
        if (best.back() > kFloor || copies.back().back() > kFloor)
          moves[name].push_back(std::abs(copies.back().back() - best.back()));
      }
    }
    for (auto& [name, m] : moves) {
      std::sort(m.begin(), m.end());
      std::printf("%s: the best score moves by a median of %.3f, at most %.3f (%zu pictures)\n", name.c_str(),
                  m[m.size() / 2], m.back(), m.size());
    }
    // A detector's own decision (its threshold, its second look) on each picture
    // and its copies: the pictures it finds a face in and the copies that agree.
    const auto decisions = [&](const FaceDetector& d, const char* name) {
      int hit = 0, fp = 0, kept = 0, total = 0, faces = 0, none = 0;
      for (const auto& p : pictures) {
        const auto r = d.detect_objects(p.rgb);
        const bool yes = r.ok && r.value.size() > 0;
        (p.face ? faces : none)++;
        (p.face ? hit : fp) += yes;
        for (const auto& [edit, copy] : edited(p.rgb)) {
          const auto c = d.detect_objects(copy);
          kept += (c.ok && c.value.size() > 0) == yes, ++total;
        }
      }
      std::printf("%s: %d of %d faces found, %d of %d false positives, %d of %d copies keep the picture's decision\n",
                  name, hit, faces, fp, none, kept, total);
    };
    char shipped_name[160];
    std::snprintf(shipped_name, sizeof shipped_name,
                  "as shipped (the better look above %.2f, the other above %.2f; large ones above %.2f when the "
                  "short-range model agrees)",
                  FaceDetector::kProbThreshold, FaceDetector::kSecondLookFloor, FaceDetector::kLargeThreshold);
    decisions(*shipped, shipped_name);
    decisions(*full, "the rule before (the full-range model alone)");
    std::printf("\n| threshold | faces found | false positives | copies keeping the picture's decision (one look) |\n");
    std::printf("|---|---|---|---|\n");
    for (float t = 0.5f; t < 0.901f; t += 0.05f) {
      int hit = 0, fp = 0, kept = 0, total = 0, faces = 0, none = 0;
      for (size_t i = 0; i < pictures.size(); ++i) {
        const bool yes = best[i] > t;
        (pictures[i].face ? faces : none)++;
        if (pictures[i].face) hit += yes;
        else fp += yes;
        for (float c : copies[i]) kept += (c > t) == yes, ++total;
      }
      std::printf("| %.2f | %d of %d | %d of %d | %d of %d |\n", t, hit, faces, fp, none, kept, total);
    }
    return 0;
  }

  cv::CascadeClassifier cascade;
  if (!cascade.load(cascade_path)) {
    std::fprintf(stderr, "cannot load the cascade %s\n", cascade_path.c_str());
    return 1;
  }

  struct Found {
    cv::Mat full, both;
    int shipped = 0;
    std::vector<cv::Rect> haar;
  };
  std::vector<Found> found;
  using Clock = std::chrono::steady_clock;
  Clock::duration full_time{}, shipped_time{}, before_time{};
  std::vector<int> before_found;
  for (const auto& p : pictures) {
    Found f;
    const auto t0 = Clock::now();
    const auto r = full->detect_objects(p.rgb, kFloor);
    full_time += Clock::now() - t0;
    if (!r.ok) {
      std::fprintf(stderr, "%s: %s\n", p.path.c_str(), r.error.c_str());
      return 1;
    }
    f.full = rows_of(r.value);
    const auto n = near->detect_objects(p.rgb, kFloor);
    const auto t1 = Clock::now();
    const auto s = shipped->detect_objects(p.rgb);
    shipped_time += Clock::now() - t1;
    if (!n.ok || !s.ok) {
      std::fprintf(stderr, "%s: %s\n", p.path.c_str(), (n.ok ? s : n).error.c_str());
      return 1;
    }
    cv::Mat all;
    cv::vconcat(f.full, rows_of(n.value), all);
    f.both = all.rows ? nms2(all, std::nullopt, kFloor, 0.3, 0.5, FaceDetector::kTopK, FaceDetector::kCandidateSize)
                      : all;
    f.shipped = static_cast<int>(s.value.size());
    // The rule before, timed beside the shipped one on the same picture.
    const auto t2 = Clock::now();
    const auto b = full->detect_objects(p.rgb);
    before_time += Clock::now() - t2;
    before_found.push_back(b.ok ? static_cast<int>(b.value.size()) : 0);
    f.haar = haar_faces(cascade, p.rgb);
    found.push_back(std::move(f));
  }

  if (scan) {
    std::printf("label\tfull\tboth\thaar\tsize\tbest box\tpicture\n");
    for (size_t i = 0; i < pictures.size(); ++i) {
      std::string box = "-";
      const cv::Mat& r = found[i].full;
      if (r.rows) {  // the best first
        char b[96];
        std::snprintf(b, sizeof b, "%.0f,%.0f,%.0f,%.0f", r.at<float>(0, 0), r.at<float>(0, 1), r.at<float>(0, 2),
                      r.at<float>(0, 3));
        box = b;
      }
      std::printf("%s\t%.3f\t%.3f\t%zu\t%dx%d\t%s\t%s\n", pictures[i].face ? "face" : "none",
                  best_score(found[i].full), best_score(found[i].both), found[i].haar.size(), pictures[i].rgb.cols,
                  pictures[i].rgb.rows, box.c_str(), pictures[i].path.c_str());
    }
    return 0;
  }

  const long faces = std::count_if(pictures.begin(), pictures.end(), [](const Picture& p) { return p.face; });
  const long none = static_cast<long>(pictures.size()) - faces;
  std::printf("%ld pictures with a face, %ld without\n\n", faces, none);
  std::printf("| detector | threshold | faces found (of %ld) | false positives (of %ld) | boxes on pictures with a face |\n",
              faces, none);
  std::printf("|---|---|---|---|---|\n");
  const auto row = [&](const char* name, float t, bool both) {
    int hit = 0, fp = 0, boxes = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      const int n = count_above(both ? found[i].both : found[i].full, t);
      if (pictures[i].face) hit += n > 0, boxes += n;
      else fp += n > 0;
    }
    std::printf("| %s | %.2f | %d | %d | %d |\n", name, t, hit, fp, boxes);
  };
  for (float t : {0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.8f, 0.85f}) row("full range", t, false);
  for (float t : {0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.8f, 0.85f}) row("full + short range", t, true);
  {
    int hit = 0, fp = 0, boxes = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].face) hit += found[i].shipped > 0, boxes += found[i].shipped;
      else fp += found[i].shipped > 0;
    }
    std::printf("| as shipped (the better look, the other above %.2f; large ones above %.2f when the short-range model "
                "agrees) | %.2f | %d | %d | %d |\n",
                FaceDetector::kSecondLookFloor, FaceDetector::kLargeThreshold, FaceDetector::kProbThreshold, hit, fp,
                boxes);
  }
  {
    int hit = 0, fp = 0, boxes = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].face) hit += before_found[i] > 0, boxes += before_found[i];
      else fp += before_found[i] > 0;
    }
    std::printf("| the rule before (full range alone, the better look, the other above %.2f) | %.2f | %d | %d | %d |\n",
                FaceDetector::kSecondLookFloor, FaceDetector::kProbThreshold, hit, fp, boxes);
  }
  {
    int hit = 0, fp = 0, boxes = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      const int n = static_cast<int>(found[i].haar.size());
      if (pictures[i].face) hit += n > 0, boxes += n;
      else fp += n > 0;
    }
    std::printf("| Haar cascade (defaults) | - | %d | %d | %d |\n", hit, fp, boxes);
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(pictures.size());
  };
  std::printf("\none picture at a time: full range (one look) %.1f ms, the rule before %.1f ms, as shipped %.1f ms\n",
              ms(full_time), ms(before_time), ms(shipped_time));
  std::printf("\nmisses and false positives as shipped (best one-look score of the full-range model):\n");
  for (size_t i = 0; i < pictures.size(); ++i) {
    if ((found[i].shipped > 0) != pictures[i].face)
      std::printf("  %s %s (best %.3f)\n", pictures[i].face ? "missed" : "false positive", pictures[i].path.c_str(),
                  best_score(found[i].full));
  }

  if (!draw.empty()) {
    fs::create_directories(draw);
    for (size_t i = 0; i < pictures.size(); ++i) {
      cv::Mat out;
      cv::cvtColor(pictures[i].rgb, out, cv::COLOR_RGB2BGR);
      const int thick = std::max(2, out.cols / 300);
      for (const cv::Rect& r : found[i].haar) cv::rectangle(out, r, {255, 0, 0}, thick);
      const cv::Mat& rows = found[i].both;
      for (int k = 0; k < rows.rows; ++k) {
        if (rows.at<float>(k, 4) <= chosen) continue;
        const cv::Point a(static_cast<int>(rows.at<float>(k, 0)), static_cast<int>(rows.at<float>(k, 1)));
        const cv::Point b(static_cast<int>(rows.at<float>(k, 2)), static_cast<int>(rows.at<float>(k, 3)));
        cv::rectangle(out, a, b, {0, 255, 0}, thick);
        cv::putText(out, std::to_string(rows.at<float>(k, 4)).substr(0, 4), a, cv::FONT_HERSHEY_SIMPLEX,
                    std::max(0.5, out.cols / 800.0), {0, 255, 0}, thick);
      }
      char name[32];
      std::snprintf(name, sizeof name, "%03zu_%s.jpg", i, pictures[i].face ? "face" : "none");
      cv::imwrite((fs::path(draw) / name).string(), out);
    }
  }
  return 0;
}
