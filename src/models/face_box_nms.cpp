/*
 * Measures box areas and overlaps and thins a list of scored boxes greedily, so that of several
 * boxes overlapping heavily only the best-scoring one remains. The call nms2 goes on to hard_nms,
 * which compares candidates through pair_iou, the same arithmetic that iou_of applies to whole
 * arrays. Shapes and element type are checked before rows are read through raw float pointers.
 * Results are new matrices and nothing is kept between calls.
 */
#include "models/face_box_nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace pixorant {

namespace {

// The sign of `cols` picks the test: 2 accepts exactly two columns, -4 accepts four or more, so
// rows with a trailing score pass too.
void need_float_cols(const cv::Mat& m, int cols, const char* what) {
  if (m.dims != 2 || m.type() != CV_32F || (cols > 0 && m.cols != cols) || (cols < 0 && m.cols < -cols))
    throw std::invalid_argument(std::string(what) + ": expected a 2-D array of 32-bit floats with " +
                                std::to_string(cols < 0 ? -cols : cols) + (cols < 0 ? " or more" : "") + " columns");
}

// Each side is clamped on its own. Two boxes apart in both directions would otherwise give a
// positive overlap from two negative sides, such as -3 * -2 = 6.
float area(float x1, float y1, float x2, float y2) { return std::max(x2 - x1, 0.f) * std::max(y2 - y1, 0.f); }

float pair_iou(const float* a, const float* b, float eps) {
  const float overlap = area(std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3]));
  const float a0 = area(a[0], a[1], a[2], a[3]), a1 = area(b[0], b[1], b[2], b[3]);
  // `eps` keeps two boxes of zero area from dividing 0 by 0. For (0,0,2,2) and (1,0,3,2) the
  // overlap is 2 and the union 4 + 4 - 2 = 6, so about 0.33.
  return overlap / (a0 + a1 - overlap + eps);
}

}  // namespace

cv::Mat area_of(const cv::Mat& left_top, const cv::Mat& right_bottom) {
  need_float_cols(left_top, 2, "area_of");
  need_float_cols(right_bottom, 2, "area_of");
  if (left_top.rows != right_bottom.rows) throw std::invalid_argument("area_of: row counts differ");
  cv::Mat out(left_top.rows, 1, CV_32F);
  for (int i = 0; i < left_top.rows; ++i)
    out.at<float>(i) = area(left_top.at<float>(i, 0), left_top.at<float>(i, 1), right_bottom.at<float>(i, 0),
                            right_bottom.at<float>(i, 1));
  return out;
}

cv::Mat iou_of(const cv::Mat& boxes0, const cv::Mat& boxes1, float eps) {
  need_float_cols(boxes0, -4, "iou_of");
  need_float_cols(boxes1, -4, "iou_of");
  if (boxes1.rows != boxes0.rows && boxes1.rows != 1)
    throw std::invalid_argument("iou_of: the second argument must have one row or as many as the first");
  cv::Mat out(boxes0.rows, 1, CV_32F);
  for (int i = 0; i < boxes0.rows; ++i) {
    const float* a = boxes0.ptr<float>(i);
    const float* b = boxes1.ptr<float>(boxes1.rows == 1 ? 0 : i);
    out.at<float>(i) = pair_iou(a, b, eps);
  }
  return out;
}

cv::Mat hard_nms(const cv::Mat& box_scores, double iou_threshold, int top_k, int candidate_size) {
  // Answered before the type check, because a default-constructed Mat is not of float type and
  // would be refused there.
  if (box_scores.empty() && box_scores.dims <= 2) return cv::Mat(0, std::max(box_scores.cols, 5), CV_32F);
  need_float_cols(box_scores, -5, "hard_nms");
  const int n = box_scores.rows, last = box_scores.cols - 1;
  // Ascending by score, read backwards: the best first, ties by the later row.
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Scores 0.9, 0.4, 0.9 in rows 0, 1, 2 sort to 1, 0, 2 and reverse to 2, 0, 1. A stable sort is
  // what makes the order among ties predictable.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return box_scores.at<float>(a, last) < box_scores.at<float>(b, last); });
  std::reverse(order.begin(), order.end());
  order.resize(static_cast<size_t>(std::clamp(candidate_size, 0, n)));

  // Narrowed so that both sides of the comparison are 32-bit: 0.3f is slightly more than the
  // double 0.3, and an IoU equal to the threshold would be dropped.
  const float thr = static_cast<float>(iou_threshold);
  std::vector<int> picked;
  while (!order.empty()) {
    const int current = order.front();
    picked.push_back(current);
    if ((top_k > 0 && static_cast<int>(picked.size()) == top_k) || order.size() == 1) break;
    // The picked row must leave the list before filtering. With a threshold of 1 it would survive
    // the comparison with itself and the loop would not end.
    order.erase(order.begin());
    const float* cur = box_scores.ptr<float>(current);
    std::vector<int> kept;
    kept.reserve(order.size());
    for (int idx : order)
      if (pair_iou(box_scores.ptr<float>(idx), cur, 1e-5f) <= thr) kept.push_back(idx);
    order.swap(kept);
  }
  cv::Mat out(static_cast<int>(picked.size()), box_scores.cols, CV_32F);
  for (size_t i = 0; i < picked.size(); ++i) box_scores.row(picked[i]).copyTo(out.row(static_cast<int>(i)));
  return out;
}

cv::Mat nms2(const cv::Mat& box_scores, const std::optional<std::string>&, std::optional<double>,
             std::optional<double> iou_threshold, double, int top_k, int candidate_size) {
  if (!iou_threshold) {
    // The threshold is only consulted once a second candidate is compared.
    if (box_scores.rows > 1 && candidate_size > 1 && top_k != 1)
      throw std::invalid_argument("nms2: no IoU threshold to compare with");
    // The 0.0 is not compared with anything: with one candidate at most, or `top_k` of 1, the loop
    // in hard_nms stops after its first pick.
    return hard_nms(box_scores, 0.0, top_k, candidate_size);
  }
  return hard_nms(box_scores, *iou_threshold, top_k, candidate_size);
}

}  // namespace pixorant
