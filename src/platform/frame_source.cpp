/*
 * Reads a camera on a detached thread and hands its newest frame to the caller. Each open makes a
 * new Reading, shared by the source and its reader thread: the thread copies frames in under the
 * mutex, read copies them out, and the running flag tells the thread to stop. release waits a
 * limited time for the thread's end signal and drops its share, so whichever side finishes last
 * frees the state.
 */
#include "platform/frame_source.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <opencv2/videoio.hpp>

namespace pixorant {

namespace {

class OpenCvCamera : public CameraDevice {
 public:
  bool open(int index) override { return cap_.open(index) && cap_.isOpened(); }
  bool read(cv::Mat& frame) override { return cap_.read(frame); }
  void release() override { cap_.release(); }

 private:
  cv::VideoCapture cap_;
};

// What one open shares with its reader thread. The thread holds it (and its device)
// to its end, so a source released meanwhile leaves it nothing dangling.
struct Reading {
  std::atomic<bool> running{true};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  cv::Mat newest;
  bool fresh = false;

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_signal.notify_all();
  }
};

void read_camera(const std::shared_ptr<Reading>& r, const std::function<std::unique_ptr<CameraDevice>()>& make_device,
                 int index) {
  std::unique_ptr<CameraDevice> device;
  try {
    device = make_device();
    if (!device || !device->open(index)) {
      r->failed.store(true);
      return;
    }
    cv::Mat frame;
    while (r->running.load()) {
      bool ok = false;
      try {
        // The device is read outside the lock, so a camera that blocks here does not keep read or
        // release waiting for the mutex.
        ok = device->read(frame) && !frame.empty();
      } catch (const cv::Exception&) {
        ok = false;
      }
      if (!ok) {
        // An empty frame, a false result or an OpenCV exception counts as a passing miss: the loop
        // tries again after 30 ms and failed stays unset.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        continue;
      }
      std::lock_guard lock(r->mutex);
      frame.copyTo(r->newest);
      r->fresh = true;
    }
    device->release();
  } catch (const std::exception& e) {
    std::cerr << "camera reader: " << e.what() << std::endl;
    r->failed.store(true);
  } catch (...) {
    r->failed.store(true);
  }
}

// The device is opened and read on a thread of its own that keeps the newest frame;
// read() only copies it, and release() does not wait long for a stuck device.
class CameraFrameSource : public FrameSource {
 public:
  CameraFrameSource(std::function<std::unique_ptr<CameraDevice>()> make_device, std::chrono::milliseconds limit)
      : make_device_(std::move(make_device)), limit_(limit) {}
  ~CameraFrameSource() override { release(); }

  bool open(int index) override {
    release();
    auto reading = std::make_shared<Reading>();
    try {
      // The thread owns copies of the device maker and the shared pointer, as it may outlive this
      // source. read_camera has destroyed the device by the time end is called.
      std::thread([reading, make = make_device_, index] {
        read_camera(reading, make, index);
        reading->end();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    reading_ = std::move(reading);
    return true;
  }

  bool read(cv::Mat& frame) override {
    if (!reading_) return false;
    std::lock_guard lock(reading_->mutex);
    // fresh stays set after the first frame, so later calls copy the same picture again until a
    // newer one replaces it.
    if (!reading_->fresh) return false;
    reading_->newest.copyTo(frame);
    return true;
  }

  void release() override {
    if (!reading_) return;
    std::shared_ptr<Reading> r = std::move(reading_);
    r->running.store(false);
    std::unique_lock lock(r->mutex);
    // The wait gives up the mutex meanwhile, which the reader needs to store a last frame and to
    // call end.
    if (!r->ended_signal.wait_for(lock, limit_, [&] { return r->ended; }))
      std::cerr << "camera: the reader is stuck in the device; it lets the camera go when the device answers"
                << std::endl;
  }

  bool failed() const override { return reading_ && reading_->failed.load(); }

 private:
  std::function<std::unique_ptr<CameraDevice>()> make_device_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Reading> reading_;
};

}  // namespace

std::unique_ptr<FrameSource> camera_frame_source() {
  return camera_frame_source([] { return std::make_unique<OpenCvCamera>(); });
}

std::unique_ptr<FrameSource> camera_frame_source(std::function<std::unique_ptr<CameraDevice>()> make_device,
                                                 std::chrono::milliseconds release_limit) {
  return std::make_unique<CameraFrameSource>(std::move(make_device), release_limit);
}

}  // namespace pixorant
