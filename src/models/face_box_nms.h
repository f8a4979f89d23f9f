#pragma once
// Greedy suppression of the face detector's boxes. Rows are x1, y1, x2, y2 and a
// score last (CV_32F, N x 5 for the face detector); all arithmetic stays in 32-bit
// floats. Widths and heights get nothing added, and an IoU equal to the threshold
// survives. These throw std::invalid_argument on malformed arguments.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace pixorant {

// max(x_rb - x_lt, 0) * max(y_rb - y_lt, 0) per row of two N x 2 corner arrays: N x 1.
cv::Mat area_of(const cv::Mat& left_top, const cv::Mat& right_bottom);

// IoU of each row of `boxes0` (N x 4) with the same row of `boxes1` (N x 4) or with
// its only row (1 x 4): overlap / (area0 + area1 - overlap + eps). N x 1.
cv::Mat iou_of(const cv::Mat& boxes0, const cv::Mat& boxes1, float eps = 1e-5f);

// The rows that survive, in the order kept (highest score first). Only the
// `candidate_size` best rows take part (none when it is 0 or less); `top_k` > 0
// caps the rows kept. Among equal scores the later row is taken first.
cv::Mat hard_nms(const cv::Mat& box_scores, double iou_threshold, int top_k = -1, int candidate_size = 200);

// Always the hard kind: `nms_method`, `score_threshold` and `sigma` are accepted and
// play no part. Without an IoU threshold there is nothing to compare with: more
// than one candidate then throws.
cv::Mat nms2(const cv::Mat& box_scores, const std::optional<std::string>& nms_method = std::nullopt,
             std::optional<double> score_threshold = std::nullopt, std::optional<double> iou_threshold = std::nullopt,
             double sigma = 0.5, int top_k = -1, int candidate_size = 200);

}  // namespace pixorant
