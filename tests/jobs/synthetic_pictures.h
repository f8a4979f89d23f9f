#pragma once
// Pictures made from a seed for the engine tests and the benchmark: a colour
// gradient with shapes and lines at places of their own, so that no two seeds look
// alike, and the transformed copies a search must still match.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace synthetic {

// An RGB picture (CV_8UC3) of `width` x `height` drawn from `seed`.
inline cv::Mat picture(unsigned seed, int width = 320, int height = 240) {
  std::mt19937 gen(seed * 2654435761u + 17u);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  auto colour = [&] { return cv::Scalar(uni(0, 255), uni(0, 255), uni(0, 255)); };
  cv::Mat img(height, width, CV_8UC3);
  const cv::Scalar a = colour(), b = colour();
  const bool vertical = uni(0, 1) == 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double t = vertical ? double(y) / height : double(x) / width;
      const cv::Scalar c = a * (1 - t) + b * t;
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                          cv::saturate_cast<uchar>(c[2]));
    }
  }
  const int shapes = uni(4, 9);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point p(uni(0, width - 1), uni(0, height - 1));
    const int size = uni(std::min(width, height) / 12, std::min(width, height) / 3);
    switch (uni(0, 3)) {
      case 0:
        cv::rectangle(img, p, p + cv::Point(size, size * uni(1, 3) / 2), colour(), cv::FILLED);
        break;
      case 1:
        cv::circle(img, p, size / 2, colour(), cv::FILLED, cv::LINE_AA);
        break;
      case 2:
        cv::line(img, p, cv::Point(uni(0, width - 1), uni(0, height - 1)), colour(), uni(2, 9), cv::LINE_AA);
        break;
      default: {
        std::vector<cv::Point> tri{p, p + cv::Point(size, uni(-size, size)), p + cv::Point(uni(-size, size), size)};
        cv::fillConvexPoly(img, tri, colour(), cv::LINE_AA);
      }
    }
  }
  // Stripes at a slant of the seed's own give every picture its texture.
  const int period = uni(6, 24);
  const double angle = uni(0, 179) * CV_PI / 180.0;
  const cv::Scalar stripe = colour();
  for (int k = -std::max(width, height); k < 2 * std::max(width, height); k += period * 3) {
    const cv::Point c(width / 2, height / 2);
    const cv::Point d(static_cast<int>(std::cos(angle) * 1000), static_cast<int>(std::sin(angle) * 1000));
    const cv::Point n(static_cast<int>(-std::sin(angle) * k), static_cast<int>(std::cos(angle) * k));
    cv::line(img, c + n - d, c + n + d, stripe, std::max(1, period / 3), cv::LINE_AA);
  }
  cv::Mat rgb;
  cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Writes an RGB picture in the format its ending names; false when it cannot.
inline bool write(const std::filesystem::path& path, const cv::Mat& rgb, int jpeg_quality = 92) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<int> params;
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg") params = {cv::IMWRITE_JPEG_QUALITY, jpeg_quality};
  if (ext == ".webp") params = {cv::IMWRITE_WEBP_QUALITY, 95};
  std::vector<uchar> bytes;
  if (!cv::imencode(ext == ".jpeg" ? ".jpg" : ext, bgr, bytes, params)) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The transformed copies a search must match.
enum class Change { HalfSize, Jpeg50, Crop10, Brighter };
inline const char* change_name(Change c) {
  switch (c) {
    case Change::HalfSize: return "half size";
    case Change::Jpeg50: return "JPEG q50";
    case Change::Crop10: return "10% crop";
    default: return "brightened";
  }
}

// `rgb` changed one way (JPEG q50 goes through the encoder and back).
inline cv::Mat changed(const cv::Mat& rgb, Change c) {
  cv::Mat out;
  switch (c) {
    case Change::HalfSize:
      cv::resize(rgb, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
      return out;
    case Change::Jpeg50: {
      std::vector<uchar> bytes;
      cv::imencode(".jpg", rgb, bytes, {cv::IMWRITE_JPEG_QUALITY, 50});
      return cv::imdecode(bytes, cv::IMREAD_COLOR);  // channel order does not matter for the round trip
    }
    case Change::Crop10: {
      // 10 percent of each side taken off: 5 percent at either edge.
      const int dx = rgb.cols / 20, dy = rgb.rows / 20;
      return rgb(cv::Rect(dx, dy, rgb.cols - 2 * dx, rgb.rows - 2 * dy)).clone();
    }
    default:
      rgb.convertTo(out, -1, 1.0, 40.0);
      return out;
  }
}

}  // namespace synthetic
