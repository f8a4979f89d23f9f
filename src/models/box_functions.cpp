/*
 * Box geometry and overlap suppression as function templates without shared state. Suppression
 * ties the parts together: it ranks the scores, takes the best position left, measures that box
 * against those still waiting, and repeats with the ones that overlap little enough. It passes
 * positions around, not boxes, so its result indexes the caller's own lists. Centre-form boxes
 * must be turned into corners before any overlap is measured.
 */
#include "models/box_functions.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pixorant {

template <class T>
BoxOf<T> xywh2xyxy(const BoxOf<T>& b) {
  // For example (10, 20, 4, 6) has halves 2 and 3 and becomes (8, 17, 12, 23).
  const T half_w = b[2] / T(2);
  const T half_h = b[3] / T(2);
  return {b[0] - half_w, b[1] - half_h, b[0] + half_w, b[1] + half_h};
}

template <class T>
std::vector<BoxOf<T>> xywh2xyxy(const std::vector<BoxOf<T>>& boxes) {
  std::vector<BoxOf<T>> out;
  out.reserve(boxes.size());
  for (const auto& b : boxes) out.push_back(xywh2xyxy(b));
  return out;
}

template <class T>
std::vector<T> compute_iou(const BoxOf<T>& box, const std::vector<BoxOf<T>>& boxes) {
  std::vector<T> out;
  out.reserve(boxes.size());
  const T box_area = (box[2] - box[0]) * (box[3] - box[1]);
  for (const auto& b : boxes) {
    const T xmin = std::max(box[0], b[0]);
    const T ymin = std::max(box[1], b[1]);
    const T xmax = std::min(box[2], b[2]);
    const T ymax = std::min(box[3], b[3]);
    // Each side is clamped by itself, since for boxes apart on both axes two negative lengths
    // would multiply to a positive area. Boxes (0,0,2,2) and (1,1,3,3) share 1 of 4 + 4 - 1 = 7,
    // about 0.143.
    const T inter = std::max(T(0), xmax - xmin) * std::max(T(0), ymax - ymin);
    const T boxes_area = (b[2] - b[0]) * (b[3] - b[1]);
    const T uni = box_area + boxes_area - inter;
    out.push_back(inter / uni);
  }
  return out;
}

template <class T>
std::vector<int> descending_order(const std::vector<T>& values) {
  std::vector<int> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // NaN sorts after every number, as the array library's sort puts it.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const T va = values[size_t(a)], vb = values[size_t(b)];
    return !std::isnan(va) && (std::isnan(vb) || va < vb);
  });
  // Ties turn around too: scores 0.5, 0.9, 0.5 sort to 0, 2, 1 and end as 1, 2, 0.
  std::reverse(order.begin(), order.end());
  return order;
}

template <class T>
std::vector<int> nms(const std::vector<BoxOf<T>>& boxes, const std::vector<T>& scores, double iou_threshold) {
  const T thr = static_cast<T>(iou_threshold);
  std::vector<int> sorted = descending_order(scores);
  std::vector<int> keep;
  std::vector<BoxOf<T>> rest;
  while (!sorted.empty()) {
    const int box_id = sorted.front();
    keep.push_back(box_id);
    rest.clear();
    for (size_t k = 1; k < sorted.size(); ++k) rest.push_back(boxes[size_t(sorted[k])]);
    const std::vector<T> ious = compute_iou(boxes[size_t(box_id)], rest);
    std::vector<int> next;
    // `rest` starts after the front, hence the j + 1. Survivors keep their rank, so the next front
    // is again the best one left.
    for (size_t j = 0; j < ious.size(); ++j)
      if (ious[j] < thr) next.push_back(sorted[j + 1]);
    sorted = std::move(next);
  }
  return keep;
}

// The template bodies are in this source file, so other sources can link only the element types
// instantiated here.
template BoxOf<float> xywh2xyxy(const BoxOf<float>&);
template BoxOf<double> xywh2xyxy(const BoxOf<double>&);
template std::vector<BoxOf<float>> xywh2xyxy(const std::vector<BoxOf<float>>&);
template std::vector<BoxOf<double>> xywh2xyxy(const std::vector<BoxOf<double>>&);
template std::vector<float> compute_iou(const BoxOf<float>&, const std::vector<BoxOf<float>>&);
template std::vector<double> compute_iou(const BoxOf<double>&, const std::vector<BoxOf<double>>&);
template std::vector<int> nms(const std::vector<BoxOf<float>>&, const std::vector<float>&, double);
template std::vector<int> nms(const std::vector<BoxOf<double>>&, const std::vector<double>&, double);
template std::vector<int> descending_order(const std::vector<float>&);
template std::vector<int> descending_order(const std::vector<double>&);

}  // namespace pixorant
