#pragma once
// The machine's limit for a scan, measured with none of the program's reading or
// model code: bare decoding (OpenCV's imread and an area resize to the model input,
// or libjpeg-turbo's reduced decoding through imread's reduced modes) on a thread per
// processor, the model input made with OpenCV's own operations, pipelined with the
// feature model as bare OpenCV nets (BareModel) in the configuration this machine
// runs fastest. The scan does more than this (records, thumbnails, the index), so its
// pace over the fastest of these is how near it comes to the machine.

#include <QImageReader>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/blocking_queue.h"
#include "imaging/model_inputs.h"
#include "models/fernet.h"
#include "models/model_layouts.h"

namespace bench {

// Decoding at full size, or at the reduction libjpeg-turbo offers for a JPEG (1/2,
// 1/4 or 1/8, the short side staying at least kReducedShortSide).
enum class BareDecode { Full, Reduced };
inline constexpr int kReducedShortSide = 256;

inline const char* decode_name(BareDecode d) {
  return d == BareDecode::Full ? "imread + area resize" : "reduced JPEG decoding";
}

// imread's flag for a file: the largest JPEG reduction that keeps the short side.
inline int imread_flag(const std::string& path, BareDecode decode) {
  if (decode == BareDecode::Full) return cv::IMREAD_COLOR;
  QImageReader reader(QString::fromStdString(path));
  if (reader.format() != "jpeg") return cv::IMREAD_COLOR;
  const QSize size = reader.size();
  const int shorter = std::min(size.width(), size.height());
  if (shorter >= 8 * kReducedShortSide) return cv::IMREAD_REDUCED_COLOR_8;
  if (shorter >= 4 * kReducedShortSide) return cv::IMREAD_REDUCED_COLOR_4;
  if (shorter >= 2 * kReducedShortSide) return cv::IMREAD_REDUCED_COLOR_2;
  return cv::IMREAD_COLOR;
}

// One picture as the model's input: decoded, area-resized to the input's size, then
// grey and normalised (on 224 x 224 pixels, a small part of the cost); empty when it
// cannot be read.
inline cv::Mat bare_input(const std::string& path, BareDecode decode) {
  const cv::Mat bgr = cv::imread(path, imread_flag(path, decode));
  if (bgr.empty()) return {};
  cv::Mat small;
  const int s = pixorant::kFeatureInputSize;
  cv::resize(bgr, small, cv::Size(s, s), 0, 0, cv::INTER_AREA);
  // The feature model's input as the program makes it (grey, divided by its own
  // maximum, then each channel's mean and deviation), here with OpenCV alone.
  cv::Mat grey;
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  double max_value = 0;
  cv::minMaxLoc(grey, nullptr, &max_value);
  if (max_value <= 0) max_value = 1;
  static constexpr double kMean[3] = {0.406, 0.456, 0.485};
  static constexpr double kDeviation[3] = {0.225, 0.224, 0.229};
  const int dims[3] = {3, s, s};
  cv::Mat input(3, dims, CV_32F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(s, s, CV_32F, input.ptr<float>(c));
    grey.convertTo(plane, CV_32F, 1.0 / (max_value * kDeviation[c]), -kMean[c] / kDeviation[c]);
  }
  return input;
}

// The feature model as bare OpenCV nets: its file decrypted once (off the measured
// path), then `nets` nets read from the plain bytes; a batch's rows are split over
// them, each part on a thread of its own, as the fastest configuration wants.
class BareModel {
 public:
  static std::unique_ptr<BareModel> create(const std::string& path, int nets, std::string* error) {
    std::string key;
    if (!pixorant::model_key(pixorant::ModelKind::Feature, key, *error)) return nullptr;
    pixorant::SecureBytes plain;
    const pixorant::DecryptStatus st = pixorant::decrypt_file(path, key, plain);
    if (!st.ok()) {
      *error = path + ": " + st.message;
      return nullptr;
    }
    auto m = std::unique_ptr<BareModel>(new BareModel);
    try {
      for (int i = 0; i < std::max(nets, 1); ++i)
        m->nets_.push_back(cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(plain.data()), plain.size()));
    } catch (const cv::Exception& e) {
      *error = path + ": " + e.what();
      return nullptr;
    }
    return m;
  }

  // Runs an N x 3 x S x S batch; false when OpenCV fails.
  bool run(const cv::Mat& batch) {
    const int n = batch.size[0];
    const int parts = std::clamp(static_cast<int>(nets_.size()), 1, std::max(n, 1));
    std::atomic<bool> ok{true};
    const auto part = [&](int p) {
      const int from = p * (n / parts) + std::min(p, n % parts);
      const int rows = n / parts + (p < n % parts ? 1 : 0);
      const cv::Range ranges[4] = {cv::Range(from, from + rows), cv::Range::all(), cv::Range::all(), cv::Range::all()};
      try {
        nets_[static_cast<std::size_t>(p)].setInput(batch(ranges).clone());
        nets_[static_cast<std::size_t>(p)].forward();
      } catch (const cv::Exception&) {
        ok = false;
      }
    };
    std::vector<std::thread> threads;
    for (int p = 1; p < parts; ++p) threads.emplace_back(part, p);
    part(0);
    for (auto& t : threads) t.join();
    return ok;
  }

  // Runs one black row, so that the first timed batch pays no set-up.
  void warm_up() {
    const int s = pixorant::kFeatureInputSize;
    const int dims[4] = {1, 3, s, s};
    const cv::Mat black(4, dims, CV_32F, cv::Scalar(0));
    for (cv::dnn::Net& net : nets_) {
      net.setInput(black);
      net.forward();
    }
  }

 private:
  BareModel() = default;
  std::vector<cv::dnn::Net> nets_;
};

// The inputs of every picture, read on `threads` threads; `seconds` receives the time.
inline std::vector<cv::Mat> read_all(const std::vector<std::string>& paths, BareDecode decode, int threads,
                                     double& seconds) {
  std::vector<cv::Mat> inputs(paths.size());
  std::atomic<std::size_t> next{0};
  const auto t = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i)
    readers.emplace_back([&] {
      for (std::size_t k; (k = next++) < paths.size();) inputs[k] = bare_input(paths[k], decode);
    });
  for (auto& r : readers) r.join();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  std::erase_if(inputs, [](const cv::Mat& m) { return m.empty(); });
  return inputs;
}

inline cv::Mat stack(const std::vector<cv::Mat>& rows) {
  const int s = pixorant::kFeatureInputSize;
  const int dims[4] = {static_cast<int>(rows.size()), 3, s, s};
  cv::Mat out(4, dims, CV_32F);
  const std::size_t per = std::size_t{3} * s * s;
  for (std::size_t i = 0; i < rows.size(); ++i)
    std::memcpy(out.ptr<float>() + i * per, rows[i].ptr<float>(), per * sizeof(float));
  return out;
}

// A way to run the feature model: nets, each with rows of its own, and OpenCV's
// threads (one process-wide pool).
struct ModelWay {
  int nets = 1;
  int threads = 1;
  int batch = 1;  // rows per run: a multiple of the nets
  double pace = 0;  // pictures per second, the model alone
};

inline std::string way_name(const ModelWay& w) {
  return std::to_string(w.nets) + (w.nets == 1 ? " net x " : " nets x ") + std::to_string(w.threads) +
         (w.threads == 1 ? " thread" : " threads");
}

// The model alone on ready inputs, in batches of the way's size.
inline double model_pace(BareModel& model, const ModelWay& way,
                         const std::vector<cv::Mat>& inputs) {
  cv::setNumThreads(way.threads);
  const auto t = std::chrono::steady_clock::now();
  std::size_t done = 0;
  for (std::size_t at = 0; at < inputs.size(); at += static_cast<std::size_t>(way.batch)) {
    const std::size_t end = std::min(inputs.size(), at + static_cast<std::size_t>(way.batch));
    const std::vector<cv::Mat> rows(inputs.begin() + static_cast<std::ptrdiff_t>(at),
                                    inputs.begin() + static_cast<std::ptrdiff_t>(end));
    if (model.run(stack(rows))) done += rows.size();
  }
  return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reading on `threads` threads while the model runs the batches as they fill: the
// pictures per second of both together.
inline double pipelined_pace(BareModel& model, const ModelWay& way,
                             const std::vector<std::string>& paths, BareDecode decode, int threads) {
  cv::setNumThreads(way.threads);
  pixorant::BlockingQueue<cv::Mat> ready(2 * static_cast<std::size_t>(way.batch));
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{threads};
  const auto t = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i)
    readers.emplace_back([&] {
      for (std::size_t k; (k = next++) < paths.size();) ready.put(bare_input(paths[k], decode));
      if (--running == 0) ready.set_producers_done();
    });
  std::size_t done = 0;
  std::vector<cv::Mat> rows;
  const auto run = [&] {
    if (!rows.empty() && model.run(stack(rows))) done += rows.size();
    rows.clear();
  };
  for (;;) {
    std::optional<cv::Mat> in = ready.take_for(std::chrono::milliseconds(100));
    if (!in) {
      if (ready.producers_done() && ready.size() == 0) break;
      continue;
    }
    if (!in->empty()) rows.push_back(std::move(*in));
    if (static_cast<int>(rows.size()) == way.batch) run();
  }
  run();
  for (auto& r : readers) r.join();
  return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace bench
