#pragma once
// Cutting subject rectangles out of a picture.

#include <opencv2/core.hpp>

#include "pipeline/pipeline_types.h"

namespace pixorant {

// Cuts the rectangle [x1, y1, x2, y2] out of `img` as a new picture. Edges are
// rounded to the nearest pixel (halves to even) and clipped to the picture, so a box
// that reaches outside gives the part inside. Throws std::runtime_error when an edge
// is not finite or nothing of the rectangle lies inside the picture (zero width or
// height): such a crop would only fail the model call that gets it.
cv::Mat crop_box(const cv::Mat& img, const Box4& box);

// The face crop the face-feature model takes from a face detector's box: the square
// on the box's centre whose side is the box's longer edge (the face recogniser was
// measured best with the detector's box as it is, without a margin), so that the
// face keeps its proportions when the crop is scaled to the model's square input.
// Where the square reaches outside the picture the picture's edge pixels are
// repeated. Throws std::runtime_error as crop_box does.
cv::Mat face_crop(const cv::Mat& img, const Box4& box);

}  // namespace pixorant
