#pragma once
// Size cap of a picture shown large and the plain box list (the small logo splash is
// ui/widgets/splash_show.h).

#include <optional>
#include <vector>

#include <QImage>
#include <QSize>

#include "core/decode_limit.h"

namespace cv { class Mat; }

namespace pixorant {

// Pictures above this many pixels (5120 x 5120) are resized before being shown.
inline constexpr long long kDisplayPixelCap = 26214400;

// The size format_judge gives a width x height picture, or nullopt when it is kept.
// The long side becomes 5120 unless that leaves the short side at 100 or less; then
// the short side becomes 100 (a very long, thin picture grows).
std::optional<QSize> format_judge_size(long long width, long long height);

// The picture itself when it is within the cap, else a new picture of
// format_judge_size, resampled bilinearly. The input is never changed.
QImage format_judge(const QImage& img);
cv::Mat format_judge(const cv::Mat& img);

// Copies box i for every position i of class_ids (class ids themselves unused).
// Throws std::out_of_range when class_ids is longer than boxes.
std::vector<std::vector<double>> find_big_small_box(const std::vector<std::vector<double>>& boxes,
                                                    const std::vector<int>& class_ids);


}  // namespace pixorant
