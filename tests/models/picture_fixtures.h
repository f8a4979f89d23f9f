#pragma once
// Pictures made by the tests themselves: varied synthetic scenes (shapes, text,
// stripes, smooth noise) and the everyday changes a copy of a picture goes through.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace pixorant::testpics {

// A W x H 8-bit RGB scene; the same seed always gives the same picture.
cv::Mat scene(std::uint32_t seed, int width = 480, int height = 360);

// Copies as they arise in practice (all 8-bit RGB).
cv::Mat resized(const cv::Mat& rgb, double factor);
cv::Mat jpeg_recompressed(const cv::Mat& rgb, int quality);
cv::Mat cropped(const cv::Mat& rgb, double border_fraction);
cv::Mat brightened(const cv::Mat& rgb, int add);

// An RGB picture of one colour with a filled square of another.
cv::Mat square_on(int width, int height, const cv::Scalar& background, const cv::Rect& square,
                  const cv::Scalar& colour);

}  // namespace pixorant::testpics
