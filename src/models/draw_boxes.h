#pragma once
// Draws the boxes of a box string onto a picture, for showing what the subject
// detection found.

#include <string>
#include <string_view>

namespace cv { class Mat; }

namespace pixorant {

// Draws one green (0, 255, 0) outline, 2 pixels wide and growing inward from the
// box's edges, on `image` itself for every non-empty item of `coord`
// ("x1,x2,y1,y2,score,label;..."), in item order. Corners are rounded to whole
// pixels. An item that is not six numbers stops the drawing there: the boxes
// before it stay drawn, false is returned and `error` says why.
// `image` is an 8-bit picture of 1, 3 or 4 channels (RGB pictures as read).
bool draw_boxes_on_image(cv::Mat& image, std::string_view coord, std::string* error = nullptr);

}  // namespace pixorant
