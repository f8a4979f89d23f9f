#pragma once
// Where the camera window takes its pictures from: open the camera of an index,
// read the newest frame, release. The camera is read on a thread of its own, so a
// slow or stuck camera never holds up the caller; tests hand in frames of their own.

#include <memory>

#include <opencv2/core.hpp>

namespace pixorant {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // False when there is no such camera or it cannot be opened.
  virtual bool open(int index) = 0;
  // A copy of the newest frame (8-bit BGR); false when none has come since the open.
  virtual bool read(cv::Mat& frame) = 0;
  // Stops reading and lets the camera go; open may be called again.
  virtual void release() = 0;
};

// The system's cameras through OpenCV's capture.
std::unique_ptr<FrameSource> camera_frame_source();

}  // namespace pixorant
