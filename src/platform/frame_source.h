#pragma once
// Where the camera window takes its pictures from: open the camera of an index,
// read the newest frame, release. The camera is opened and read on a thread of its
// own, so a slow or stuck camera never holds up the caller; tests hand in frames of
// their own, or a device of their own behind the real reader.

#include <chrono>
#include <functional>
#include <memory>

#include <opencv2/core.hpp>

namespace pixorant {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // False when there is no such camera or it cannot be opened. A source that opens
  // the camera in the background answers true and tells a failure through failed().
  virtual bool open(int index) = 0;
  // A copy of the newest frame (8-bit BGR); false when none has come since the open.
  virtual bool read(cv::Mat& frame) = 0;
  // Stops reading and lets the camera go; open may be called again.
  virtual void release() = 0;
  // True once the camera of the last open turned out not to open.
  virtual bool failed() const { return false; }
};

// One camera as the reader thread sees it; each call may block for as long as the
// camera takes.
class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  virtual bool open(int index) = 0;
  virtual bool read(cv::Mat& frame) = 0;
  virtual void release() = 0;
};

// The system's cameras through OpenCV's capture.
std::unique_ptr<FrameSource> camera_frame_source();

// The reader over the devices that `make_device` makes, one per open. release()
// waits at most `release_limit` for the reader; a reader stuck inside the device
// then ends on its own, holding everything it uses.
std::unique_ptr<FrameSource> camera_frame_source(std::function<std::unique_ptr<CameraDevice>()> make_device,
                                                 std::chrono::milliseconds release_limit = std::chrono::milliseconds(250));

}  // namespace pixorant
