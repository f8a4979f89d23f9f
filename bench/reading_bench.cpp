// What one picture costs the reading threads of a scan: the program's reader beside
// the reading it replaced (Qt's decode after a separate check pass over the JPEG
// data, a conversion to RGB, then an area shrink to twice the target and Lanczos),
// timed alternately picture by picture on one thread, and the resamplers alone on
// the decoded pictures. Pictures: a folder (e.g. made by scripts/tuning-pictures) or
// photo-like JPEGs it makes.
//
//   reading_bench [--folder DIR | --pictures N] [--rounds R]

#include <unistd.h>

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/image_read_context.h"
#include "imaging/jpeg_check.h"

using namespace pixorant;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

cv::Mat lanczos_chain(const cv::Mat& src, cv::Size target) {
  cv::Mat cur = src;
  if (src.cols > 2 * target.width || src.rows > 2 * target.height) {
    cv::Mat pre;
    cv::resize(src, pre, cv::Size(std::min(src.cols, 2 * target.width), std::min(src.rows, 2 * target.height)), 0,
               0, cv::INTER_AREA);
    cur = pre;
  }
  cv::Mat out;
  cv::resize(cur, out, target, 0, 0, cv::INTER_LANCZOS4);
  return out;
}

cv::Mat area(const cv::Mat& src, cv::Size target) {
  cv::Mat out;
  cv::resize(src, out, target, 0, 0, cv::INTER_AREA);
  return out;
}

// The reading the program did before: a check pass, Qt's decode, RGB, the chain.
cv::Mat previous_reading(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(false);
  if (reader.format() == "jpeg") {
    std::string why;
    if (!jpeg_data_complete(path, &why)) return {};
  }
  QImage image;
  if (!reader.read(&image)) return {};
  image.convertTo(QImage::Format_RGB888);
  const cv::Mat view(image.height(), image.width(), CV_8UC3, image.bits(), static_cast<size_t>(image.bytesPerLine()));
  const cv::Size target = fit_within_cap(view.size(), kImageCap);
  return target == view.size() ? view.clone() : lanczos_chain(view, target);
}

cv::Mat photo_like(int width, int height, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat coarse(height / 48, width / 48, CV_8UC3);
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 255);
  cv::Mat out;
  cv::resize(coarse, out, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(height, width, CV_8UC3);
  rng.fill(grain, cv::RNG::NORMAL, 0, 12);
  cv::add(out, grain, out, cv::noArray(), CV_8UC3);
  return out;
}

struct Totals {
  double ms = 0;
  int n = 0;
  void add(double v) { ms += v, ++n; }
  double per() const { return n ? ms / n : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  int pictures = 24, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--folder") folder = argv[i + 1];
    else if (k == "--pictures") pictures = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--folder DIR | --pictures N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  // One thread: the cost of a picture, as each reading thread pays it.
  cv::setNumThreads(1);
  std::vector<std::string> paths;
  fs::path made;
  if (!folder.empty()) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
  } else {
    made = fs::temp_directory_path() / ("pixorant-reading-bench-" + std::to_string(::getpid()));
    fs::create_directories(made);
    for (int i = 0; i < pictures; ++i) {
      // Camera sizes: 12, 16 and 24 megapixels.
      const cv::Size sizes[] = {{4032, 3024}, {4608, 3456}, {6000, 4000}};
      const cv::Size s = sizes[i % 3];
      cv::Mat bgr;
      cv::cvtColor(photo_like(s.width, s.height, static_cast<unsigned>(i + 1)), bgr, cv::COLOR_RGB2BGR);
      paths.push_back((made / ("photo" + std::to_string(i) + ".jpg")).string());
      cv::imwrite(paths.back(), bgr, {cv::IMWRITE_JPEG_QUALITY, 92});
    }
  }
  Totals before, after, chain, box;
  double difference = 0;
  int compared = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < paths.size(); ++i) {
      cv::Mat a, b;
      // Alternate which goes first, so that neither always finds the file cached.
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == ((i + static_cast<size_t>(r)) % 2 == 0)) {
          const auto t = Clock::now();
          a = previous_reading(paths[i]);
          before.add(ms_since(t));
        } else {
          const auto t = Clock::now();
          ImageReadContext reader(paths[i]);
          if (reader.enter()) b = reader.image().clone();
          after.add(ms_since(t));
        }
      }
      if (r == 0 && !a.empty() && a.size() == b.size()) {
        cv::Mat d;
        cv::absdiff(a, b, d);
        const cv::Scalar m = cv::mean(d);
        difference += (m[0] + m[1] + m[2]) / 3;
        ++compared;
      }
      // The resamplers alone, on the full decode.
      if (r == 0) {
        const JpegDecode full = decode_jpeg_rgb(paths[i]);
        if (full.ok()) {
          const cv::Size target = fit_within_cap(full.rgb.size(), kImageCap);
          if (target != full.rgb.size()) {
            auto t = Clock::now();
            lanczos_chain(full.rgb, target);
            chain.add(ms_since(t));
            t = Clock::now();
            area(full.rgb, target);
            box.add(ms_since(t));
          }
        }
      }
    }
  }
  if (!made.empty()) fs::remove_all(made);
  std::printf("pictures: %zu, rounds: %d (one thread; alternating)\n", paths.size(), rounds);
  std::printf("previous reading: %.1f ms/picture\n", before.per());
  std::printf("program's reader: %.1f ms/picture\n", after.per());
  std::printf("ratio reader/previous: %.3f\n", before.per() > 0 ? after.per() / before.per() : 0);
  std::printf("mean difference of the pictures: %.2f levels (%d compared)\n", compared ? difference / compared : 0,
              compared);
  std::printf("resampler, area + Lanczos chain: %.1f ms; area alone: %.1f ms (%d shrunk JPEGs)\n", chain.per(),
              box.per(), chain.n);
  return 0;
}
