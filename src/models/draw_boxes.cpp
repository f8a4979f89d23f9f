#include "models/draw_boxes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "models/box_string.h"

namespace pixorant {

namespace {

// Whole pixel of a corner, kept well inside int so that drawing never overflows.
int pixel(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lim = 1 << 28;
  return static_cast<int>(std::lround(std::clamp(v, -lim, lim)));
}

}  // namespace

bool draw_boxes_on_image(cv::Mat& image, std::string_view coord, std::string* error) {
  const cv::Scalar green(0, 255, 0, 255);
  for (const std::string_view item : split_coord(coord)) {
    if (item.empty()) continue;
    std::array<double, 6> f{};
    if (!parse_coord_item(item, f, error)) return false;
    const int x1 = pixel(f[0]), x2 = pixel(f[1]), y1 = pixel(f[2]), y2 = pixel(f[3]);
    // Two nested one-pixel outlines: the line grows inside the box, so a box along
    // the picture's border stays visible.
    cv::rectangle(image, cv::Point(x1, y1), cv::Point(x2, y2), green, 1, cv::LINE_8);
    cv::rectangle(image, cv::Point(x1 + 1, y1 + 1), cv::Point(x2 - 1, y2 - 1), green, 1, cv::LINE_8);
  }
  return true;
}

}  // namespace pixorant
