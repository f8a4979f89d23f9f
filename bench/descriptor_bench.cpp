// The feature model alone, without a scan: every picture of a folder is described,
// then every changed copy of up to M of them is compared with all the pictures, and
// the recall table is printed as the engine's benchmark prints it. Quick enough to
// try descriptor shapes on a few hundred photographs.
//
//   pixorant_descriptor_bench --folder DIR [--recall-pictures M] [--misses]
//                             [--model FILE | --shape KEY=VALUE,...] [--whitening FILE]
//                             [--whiten-sweep POWER,...:FLOOR,...] [--write-model FILE.onnx]
//
// FILE is an encrypted feature model of the installation (its key file next to it);
// without it the installed feature model is measured. --shape measures a generated
// descriptor of that shape instead (keys: border, overlap, floor, clip, asymmetry,
// per_scale, pyramid, mirror, centre, each 1 or 0 for the last four, multi_size (1
// or 0), coarse, finest, dense (1 or 0), reach, even, flatten, local_floor,
// local_radius, power, scale_blur, adapt, adapt_light, adapt_level, adapt_cut,
// adapt_border, adapt_shift, adapt_zoom, adapt_min, adapt_max, place_centre,
// place_centre_scale, centre_scale (1 or 0 for the last two), whiten (1 or 0),
// whiten_power, whiten_floor, whiten_keep; see tools/model_graphs.h). --whitening
// FILE generates the descriptor with that whitening data file (made by
// pixorant_learn_whitening) instead of the one built in. --misses lists every copy
// whose own picture was not found first: the change, the picture, its rank and
// score, and the picture that won. --whiten-sweep describes the pictures once
// without the whitening and then measures it at every power and floor given (the
// same arithmetic as the generated model), one table each. Below each table: the
// best single minimum score and the balanced accuracy it reaches. --write-model
// also writes the generated model's plain ONNX bytes (for pixorant_encrypt_model,
// e.g. to run pixorant_bench on an installation with another descriptor).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "descriptor_whitening.h"
#include "model_graphs.h"
#include "model_install.h"
#include "models/feature_extract.h"
#include "models/model_layouts.h"
#include "picture_changes.h"

namespace fs = std::filesystem;
using namespace pixorant;

namespace {

bool set_shape(const std::string& shape_text, modelgen::DescriptorShape& d) {
  std::stringstream in(shape_text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq);
    double v = 0;
    try {
      v = std::stod(item.substr(eq + 1));
    } catch (...) {
      return false;
    }
    if (key == "border") d.border = v;
    else if (key == "overlap") d.overlap = v;
    else if (key == "floor") d.floor = v;
    else if (key == "clip") d.clip = v;
    else if (key == "asymmetry") d.asymmetry = v;
    else if (key == "mirror") d.mirror = v != 0;
    else if (key == "per_scale") d.per_scale = v != 0;
    else if (key == "pyramid") d.pyramid = v != 0;
    else if (key == "centre") d.centre = v != 0;
    else if (key == "multi_size") d.multi_size = v != 0;
    else if (key == "coarse") d.coarse = v;
    else if (key == "finest") d.finest = static_cast<int>(v);
    else if (key == "dense") d.dense = v != 0;
    else if (key == "reach") d.reach = v;
    else if (key == "even") d.even = v;
    else if (key == "flatten") d.flatten = v;
    else if (key == "local_floor") d.local_floor = v;
    else if (key == "local_radius") d.local_radius = static_cast<int>(v);
    else if (key == "power") d.power = static_cast<int>(v);
    else if (key == "scale_blur") d.scale_blur = v;
    else if (key == "adapt") d.adapt = v;
    else if (key == "adapt_light") d.adapt_light = v;
    else if (key == "adapt_level") d.adapt_level = v;
    else if (key == "adapt_cut") d.adapt_cut = v;
    else if (key == "adapt_border") d.adapt_border = v;
    else if (key == "adapt_shift") d.adapt_shift = v;
    else if (key == "adapt_zoom") d.adapt_zoom = v;
    else if (key == "adapt_min") d.adapt_min = static_cast<int>(v);
    else if (key == "adapt_max") d.adapt_max = static_cast<int>(v);
    else if (key == "place_centre") d.place_centre = v;
    else if (key == "place_centre_scale") d.place_centre_scale = v != 0;
    else if (key == "centre_scale") d.centre_scale = v != 0;
    else if (key == "whiten") d.whiten = v != 0;
    else if (key == "whiten_power") d.whiten_power = v;
    else if (key == "whiten_floor") d.whiten_floor = v;
    else if (key == "whiten_keep") d.whiten_keep = static_cast<int>(v);
    else return false;
  }
  return true;
}

std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  n = std::sqrt(std::max(n, 1e-30));
  for (auto& x : v) x = static_cast<float>(x / n);
  return v;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

std::vector<double> numbers(const std::string& list) {
  std::vector<double> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    try {
      out.push_back(std::stod(item));
    } catch (...) {
      return {};
    }
  }
  return out;
}

// v M + b, as the generated model's whitening computes it (then made unit).
std::vector<float> whitened(const std::vector<float>& v, const modelgen::WhiteningStep& step) {
  const size_t n = v.size();
  std::vector<double> y(step.bias.begin(), step.bias.end());
  for (size_t i = 0; i < n; ++i) {
    const float* row = &step.matrix[i * n];
    for (size_t k = 0; k < n; ++k) y[k] += double(v[i]) * row[k];
  }
  return unit(std::vector<float>(y.begin(), y.end()));
}

// The changed copies of the queried pictures and the gallery, each a vector.
struct Described {
  std::vector<std::vector<float>> gallery;
  std::vector<size_t> queried;                          // gallery index of each queried picture
  std::vector<std::vector<std::vector<float>>> copies;  // [query][change]
};

void print_table(const Described& d, const std::vector<std::string>& names, bool misses, int asked, size_t pictures) {
  bench::RecallTable table;
  for (size_t qi = 0; qi < d.queried.size(); ++qi) {
    const size_t i = d.queried[qi];
    for (size_t ci = 0; ci < bench::all_changes().size(); ++ci) {
      const std::vector<float>& q = d.copies[qi][ci];
      if (q.empty()) continue;
      bench::QueryOutcome out;
      out.true_score = dot(q, d.gallery[i]) * 100;
      out.rank = 0;
      out.best_wrong = -100;
      size_t winner = i;
      for (size_t j = 0; j < d.gallery.size(); ++j) {
        if (j == i) continue;
        const double s = dot(q, d.gallery[j]) * 100;
        if (s > out.best_wrong) out.best_wrong = s, winner = j;
        if (s >= out.true_score) ++out.rank;
      }
      const bench::Change c = bench::all_changes()[ci];
      if (misses && out.rank > 0)
        std::printf("miss  %-20s %s  rank %d  %.1f  won by %s  %.1f\n", bench::change_name(c), names[i].c_str(),
                    out.rank + 1, out.true_score, names[winner].c_str(), out.best_wrong);
      table.add(c, out);
    }
  }
  std::printf("%zu pictures, %d queried; scores in percent, wrong: the best other picture\n", pictures, asked);
  for (const auto& l : table.lines()) std::printf("%s\n", l.c_str());
  std::printf("%s\n", table.separation_line().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, model_file, shape_spec, whitening_file, sweep, write_model;
  int recall_pictures = 200;
  bool generated = false, misses = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (a == "--model" && i + 1 < argc) model_file = argv[++i];
    else if (a == "--shape" && i + 1 < argc) shape_spec = argv[++i], generated = true;
    else if (a == "--misses") misses = true;
    else if (a == "--whitening" && i + 1 < argc) whitening_file = argv[++i], generated = true;
    else if (a == "--whiten-sweep" && i + 1 < argc) sweep = argv[++i], generated = true;
    else if (a == "--write-model" && i + 1 < argc) write_model = argv[++i], generated = true;
    else if (a == "--recall-pictures" && i + 1 < argc) recall_pictures = std::max(1, std::atoi(argv[++i]));
    else folder.clear(), i = argc;
  }
  modelgen::DescriptorShape shape;
  std::vector<double> powers, floors;
  if (const auto colon = sweep.find(':'); colon != std::string::npos) {
    powers = numbers(sweep.substr(0, colon));
    floors = numbers(sweep.substr(colon + 1));
  }
  if (folder.empty() || (generated && !shape_spec.empty() && !set_shape(shape_spec, shape)) ||
      (!sweep.empty() && (powers.empty() || floors.empty()))) {
    std::fprintf(stderr,
                 "usage: %s --folder DIR [--recall-pictures M] [--misses] [--model FILE | --shape KEY=VALUE,...] "
                 "[--whitening FILE] [--whiten-sweep POWER,...:FLOOR,...] [--write-model FILE.onnx]\n",
                 argv[0]);
    return 2;
  }
  std::string whitening_data;
  if (!whitening_file.empty()) {
    std::ifstream in(whitening_file, std::ios::binary);
    whitening_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", whitening_file.c_str());
      return 1;
    }
  }
  // The sweep whitens the plain descriptor's vectors itself.
  std::optional<modelgen::Whitening> sweep_whitening;
  if (!sweep.empty()) {
    std::string why;
    sweep_whitening = whitening_data.empty() ? modelgen::default_whitening()
                                             : modelgen::read_whitening(whitening_data, &why);
    if (!sweep_whitening) {
      std::fprintf(stderr, "%s: %s\n", whitening_file.c_str(), why.c_str());
      return 1;
    }
    shape.whiten = false;
  }
  const fs::path install = PIXORANT_BENCH_INSTALL_DIR;
  if (model_file.empty()) model_file = (install / model_file_name(ModelKind::Feature)).string();
  Settings::set_key_file(fs::path(model_file).parent_path() / "keys.ini");
  const fs::path work = fs::temp_directory_path() / ("pixorant-descriptor-bench-" + std::to_string(::getpid()));
  if (generated) {
    fs::create_directories(work);
    std::string error;
    std::string onnx;
    try {
      onnx = modelgen::feature_model(kFeatureInputSize, shape, whitening_data);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    if (!write_model.empty() && !(std::ofstream(write_model, std::ios::binary) << onnx)) {
      std::fprintf(stderr, "cannot write %s\n", write_model.c_str());
      return 1;
    }
    if (!modelgen::install_model(ModelKind::Feature, onnx, work, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    model_file = (work / model_file_name(ModelKind::Feature)).string();
  }
  std::string error;
  const auto fe = FeatureExtract::create(model_file, false, kFeatureInputSize, 1, &error);
  if (generated) fs::remove_all(work);
  if (!fe) {
    std::fprintf(stderr, "model: %s\n", error.c_str());
    return 1;
  }

  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<cv::Mat> pictures;
  std::vector<std::string> names;
  std::vector<std::vector<float>> gallery;
  for (const auto& p : paths) {
    cv::Mat bgr = cv::imread(p.string(), cv::IMREAD_COLOR), rgb;
    if (bgr.empty()) continue;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const FeatureRows r = fe->predict(rgb);
    if (!r.ok()) continue;
    pictures.push_back(rgb);
    names.push_back(p.filename().string());
    gallery.push_back(unit(r.rows.front()));
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "no picture in %s\n", folder.c_str());
    return 1;
  }

  Described d;
  d.gallery = gallery;
  const size_t step = std::max<size_t>(1, pictures.size() / static_cast<size_t>(recall_pictures));
  int asked = 0;
  for (size_t i = 0; i < pictures.size() && asked < recall_pictures; i += step, ++asked) {
    d.queried.push_back(i);
    d.copies.emplace_back();
    for (bench::Change c : bench::all_changes()) {
      const FeatureRows r = fe->predict(bench::changed(pictures[i], c));
      d.copies.back().push_back(r.ok() ? unit(r.rows.front()) : std::vector<float>());
    }
  }
  if (!sweep_whitening) {
    print_table(d, names, misses, asked, pictures.size());
    return 0;
  }
  for (double power : powers)
    for (double floor : floors) {
      const auto step_w = modelgen::whitening_step(*sweep_whitening, power, floor, shape.whiten_keep);
      Described w;
      w.queried = d.queried;
      for (const auto& v : d.gallery) w.gallery.push_back(whitened(v, step_w));
      for (const auto& per_change : d.copies) {
        w.copies.emplace_back();
        for (const auto& v : per_change) w.copies.back().push_back(v.empty() ? v : whitened(v, step_w));
      }
      std::printf("\nwhitening power %.3f, floor %.4f (keep %d)\n", power, floor, shape.whiten_keep);
      print_table(w, names, misses, asked, pictures.size());
    }
  return 0;
}
