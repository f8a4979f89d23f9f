#pragma once
// The machine's limit for a scan, measured with none of the program's reading: bare
// decoding (OpenCV's imread and an area resize to the model input, or libjpeg-turbo's
// reduced decoding through imread's reduced modes) on a thread per processor,
// pipelined with the feature model in the net configuration this machine runs
// fastest. The scan does more than this (records, thumbnails, the index), so its
// pace over the fastest of these is how near it comes to the machine.

#include <QImageReader>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/blocking_queue.h"
#include "imaging/model_inputs.h"
#include "models/feature_extract.h"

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
  cv::resize(bgr, small, cv::Size(pixorant::kFeatureInputSize, pixorant::kFeatureInputSize), 0, 0, cv::INTER_AREA);
  pixorant::ModelInput in = pixorant::make_feature_input(small);
  return in.ok() ? in.input : cv::Mat();
}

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
inline double model_pace(const pixorant::FeatureExtract& model, const ModelWay& way,
                         const std::vector<cv::Mat>& inputs) {
  cv::setNumThreads(way.threads);
  const auto t = std::chrono::steady_clock::now();
  std::size_t done = 0;
  for (std::size_t at = 0; at < inputs.size(); at += static_cast<std::size_t>(way.batch)) {
    const std::size_t end = std::min(inputs.size(), at + static_cast<std::size_t>(way.batch));
    const std::vector<cv::Mat> rows(inputs.begin() + static_cast<std::ptrdiff_t>(at),
                                    inputs.begin() + static_cast<std::ptrdiff_t>(end));
    if (model.predict(stack(rows)).ok()) done += rows.size();
  }
  return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reading on `threads` threads while the model runs the batches as they fill: the
// pictures per second of both together.
inline double pipelined_pace(const pixorant::FeatureExtract& model, const ModelWay& way,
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
    if (!rows.empty() && model.predict(stack(rows)).ok()) done += rows.size();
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
