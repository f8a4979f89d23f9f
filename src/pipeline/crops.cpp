#include "pipeline/crops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/text_forms.h"

namespace pixorant {

namespace {

std::string box_text(const Box4& box) {
  return "(" + float_repr(box[0]) + ", " + float_repr(box[1]) + ", " + float_repr(box[2]) + ", " +
         float_repr(box[3]) + ")";
}

}  // namespace

cv::Mat crop_box(const cv::Mat& img, const Box4& box) {
  if (img.empty() || img.dims != 2) throw std::runtime_error("crop of an empty picture");
  for (double v : box) {
    if (!std::isfinite(v)) throw std::runtime_error("crop box is not finite: " + box_text(box));
  }
  const double w = img.cols, h = img.rows;
  const double left = std::clamp(std::nearbyint(box[0]), 0.0, w);
  const double top = std::clamp(std::nearbyint(box[1]), 0.0, h);
  const double right = std::clamp(std::nearbyint(box[2]), 0.0, w);
  const double bottom = std::clamp(std::nearbyint(box[3]), 0.0, h);
  if (right <= left || bottom <= top) {
    throw std::runtime_error("crop box has no pixels inside the picture: " + box_text(box));
  }
  const cv::Rect rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top));
  return img(rect).clone();
}

}  // namespace pixorant
