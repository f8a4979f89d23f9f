#include "models/face_transforms.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace pixorant {

TransformTriple Compose::operator()(TransformTriple t) const {
  for (const auto& step : transforms_) t = step(std::move(t));
  return t;
}

TransformTriple Resize::operator()(TransformTriple t) const {
  if (t.img.empty() || t.img.dims != 2) throw std::invalid_argument("Resize: not a picture");
  if (t.img.depth() != CV_8U) throw std::invalid_argument("Resize: the picture must hold 8-bit values");
  if (size_.width <= 0 || size_.height <= 0) throw std::invalid_argument("Resize: the size must be positive");
  cv::Mat out;
  if (t.img.size() == size_) out = t.img.clone();
  else cv::resize(t.img, out, size_, 0, 0, cv::INTER_LANCZOS4);
  t.img = out;
  return t;
}

TransformTriple SubtractMeans::operator()(TransformTriple t) const {
  if (t.img.empty()) throw std::invalid_argument("SubtractMeans: empty picture");
  const int ch = t.img.channels();
  if (mean_.size() != 1 && static_cast<int>(mean_.size()) != ch)
    throw std::invalid_argument("operands could not be broadcast together: a picture of " + std::to_string(ch) +
                                " channel(s) and " + std::to_string(mean_.size()) + " mean values");
  cv::Mat f;
  t.img.convertTo(f, CV_MAKETYPE(CV_32F, ch));
  if (mean_.size() == 1) {
    f -= cv::Scalar::all(mean_[0]);
  } else {
    if (ch > 4) throw std::invalid_argument("SubtractMeans: more than four channels");
    cv::Scalar m;
    for (int c = 0; c < ch; ++c) m[c] = mean_[c];
    f -= m;
  }
  t.img = f;
  return t;
}

PredictionTransform::PredictionTransform(cv::Size size, std::vector<float> mean, double std)
    : transform({Resize(size), SubtractMeans(std::move(mean)),
                 [std](TransformTriple t) {
                   cv::Mat out;
                   cv::divide(t.img, cv::Scalar::all(std), out);
                   t.img = out;
                   return t;
                 }}),
      std_(std) {}

cv::Mat PredictionTransform::operator()(const cv::Mat& image) const {
  return transform(TransformTriple{image, std::nullopt, std::nullopt}).img;
}

bool PredictionTransform::apply(const cv::Mat& image, cv::Mat& out, std::string* error) const {
  try {
    out = (*this)(image);
    return true;
  } catch (const std::exception& e) {
    out.release();
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace pixorant
