#pragma once
// Merges the boxes several detectors found in one picture: of boxes that overlap
// strongly and have similar areas, the one reaching lowest in the picture stays.

#include <string>
#include <vector>

namespace pixorant {

// `boxes`: rows of at least four numbers x1, y1, x2, y2 (corners inclusive); later
// columns are carried along unread. A box j is dropped by the kept box i when both
// IoU and smaller/larger area exceed their thresholds (strictly). Areas and the
// intersection count whole pixels inclusive ((x2 - x1 + 1) * (y2 - y1 + 1)).
// Returns the kept rows unchanged, by descending bottom edge. Arithmetic and the
// threshold tests run in T (float rows are judged in 32-bit, as the detectors give
// them; mixed sources should be passed as double).
// Returns false with `error` set when a row has fewer than four numbers or the
// rows differ in length; `kept` is then left empty.
template <class T>
bool non_max_suppression(const std::vector<std::vector<T>>& boxes, double iou_threshold,
                         double size_ratio_threshold, std::vector<std::vector<T>>& kept,
                         std::string* error = nullptr);

// The same without the error channel: malformed rows throw std::invalid_argument.
template <class T>
std::vector<std::vector<T>> non_max_suppression(const std::vector<std::vector<T>>& boxes, double iou_threshold,
                                                double size_ratio_threshold);

}  // namespace pixorant
