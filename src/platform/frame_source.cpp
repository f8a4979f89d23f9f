#include "platform/frame_source.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <opencv2/videoio.hpp>

namespace pixorant {

namespace {

// One reader thread per open camera keeps the newest frame; read() only copies it.
class CameraFrameSource : public FrameSource {
 public:
  ~CameraFrameSource() override { release(); }

  bool open(int index) override {
    release();
    auto cap = std::make_unique<cv::VideoCapture>();
    try {
      if (!cap->open(index) || !cap->isOpened()) return false;
    } catch (const cv::Exception&) {
      return false;
    }
    running_.store(true);
    reader_ = std::thread([this, cap = std::move(cap)]() mutable {
      cv::Mat frame;
      while (running_.load()) {
        bool ok = false;
        try {
          ok = cap->read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
          ok = false;
        }
        if (!ok) {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          continue;
        }
        std::lock_guard lock(mutex_);
        frame.copyTo(newest_);
        fresh_ = true;
      }
      cap->release();
    });
    return true;
  }

  bool read(cv::Mat& frame) override {
    std::lock_guard lock(mutex_);
    if (!fresh_) return false;
    newest_.copyTo(frame);
    return true;
  }

  void release() override {
    running_.store(false);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    newest_.release();
    fresh_ = false;
  }

 private:
  std::atomic<bool> running_{false};
  std::thread reader_;
  std::mutex mutex_;
  cv::Mat newest_;
  bool fresh_ = false;
};

}  // namespace

std::unique_ptr<FrameSource> camera_frame_source() { return std::make_unique<CameraFrameSource>(); }

}  // namespace pixorant
