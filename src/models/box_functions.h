#pragma once
// Box helpers of the jewelry detector (also used by the face detector): centre to
// corner form, overlap of one box with many, and greedy class-blind suppression.
// All arithmetic keeps the element type of the boxes (the detectors pass 32-bit
// floats), and thresholds are compared in that type.

#include <array>
#include <vector>

namespace pixorant {

// x1, y1, x2, y2 (left, top, right, bottom), or cx, cy, w, h before xywh2xyxy.
template <class T>
using BoxOf = std::array<T, 4>;
using Box = BoxOf<float>;

// cx, cy, w, h -> x1, y1, x2, y2 (half sizes by real division, nothing clipped).
template <class T>
BoxOf<T> xywh2xyxy(const BoxOf<T>& box);
template <class T>
std::vector<BoxOf<T>> xywh2xyxy(const std::vector<BoxOf<T>>& boxes);

// Intersection over union of `box` with every row of `boxes`, plain widths and
// heights; two boxes of zero area give NaN (no guard against a zero union).
template <class T>
std::vector<T> compute_iou(const BoxOf<T>& box, const std::vector<BoxOf<T>>& boxes);

// Positions of the boxes that survive, best score first. A candidate whose overlap
// with a kept box is at least `iou_threshold` (or NaN) is dropped. Among equal
// scores the later position comes first.
template <class T>
std::vector<int> nms(const std::vector<BoxOf<T>>& boxes, const std::vector<T>& scores, double iou_threshold);

// Positions 0..n-1 ordered by ascending value (stable), then reversed: the order
// in which the box operations visit candidates, best first.
template <class T>
std::vector<int> descending_order(const std::vector<T>& values);

}  // namespace pixorant
