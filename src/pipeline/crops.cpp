#include "pipeline/crops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "core/text_forms.h"

namespace pixorant {

namespace {

std::string box_text(const Box4& box) {
  return "(" + float_repr(box[0]) + ", " + float_repr(box[1]) + ", " + float_repr(box[2]) + ", " +
         float_repr(box[3]) + ")";
}

void check_box(const cv::Mat& img, const Box4& box) {
  if (img.empty() || img.dims != 2) throw std::runtime_error("crop of an empty picture");
  for (double v : box) {
    if (!std::isfinite(v)) throw std::runtime_error("crop box is not finite: " + box_text(box));
  }
}

[[noreturn]] void no_pixels(const Box4& box) {
  throw std::runtime_error("crop box has no pixels inside the picture: " + box_text(box));
}

}  // namespace

cv::Mat crop_box(const cv::Mat& img, const Box4& box) {
  check_box(img, box);
  const double w = img.cols, h = img.rows;
  const double left = std::clamp(std::nearbyint(box[0]), 0.0, w);
  const double top = std::clamp(std::nearbyint(box[1]), 0.0, h);
  const double right = std::clamp(std::nearbyint(box[2]), 0.0, w);
  const double bottom = std::clamp(std::nearbyint(box[3]), 0.0, h);
  if (right <= left || bottom <= top) no_pixels(box);
  const cv::Rect rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top));
  return img(rect).clone();
}

cv::Mat face_crop(const cv::Mat& img, const Box4& box) {
  check_box(img, box);
  const double side = std::max(box[2] - box[0], box[3] - box[1]);
  const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  // Sizes far beyond the picture would only make a huge border of repeated pixels.
  const double limit = 4.0 * std::max(img.cols, img.rows);
  if (!(side > 0) || side > limit) no_pixels(box);
  const double left = std::nearbyint(cx - side / 2), top = std::nearbyint(cy - side / 2);
  const double n = std::nearbyint(side);
  const double x0 = std::clamp(left, 0.0, double(img.cols)), x1 = std::clamp(left + n, 0.0, double(img.cols));
  const double y0 = std::clamp(top, 0.0, double(img.rows)), y1 = std::clamp(top + n, 0.0, double(img.rows));
  if (n < 1 || x1 <= x0 || y1 <= y0) no_pixels(box);
  const cv::Mat inside = img(cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0)));
  cv::Mat out;
  cv::copyMakeBorder(inside, out, int(y0 - top), int(top + n - y1), int(x0 - left), int(left + n - x1),
                     cv::BORDER_REPLICATE);
  return out;
}

}  // namespace pixorant
