// The camera reader over a device of the test's own: frames reach read(), a camera
// that does not open is told through failed(), and neither a stuck open nor a stuck
// read holds up the caller of open() or release().
#include "platform/frame_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace pixorant;
using namespace std::chrono_literals;

namespace {

// What the test sees of its device, shared with the reader thread.
struct DeviceState {
  bool opens = true;
  std::atomic<bool> hold_open{false};  // open() blocks while set
  std::atomic<bool> hold_read{false};  // read() blocks while set
  std::atomic<int> opened{0}, reads{0}, releases{0}, destroyed{0};
  std::atomic<bool> inside_read{false}, inside_open{false};
};

class TestDevice : public CameraDevice {
 public:
  explicit TestDevice(std::shared_ptr<DeviceState> s) : s_(std::move(s)) {}
  ~TestDevice() override { ++s_->destroyed; }
  bool open(int) override {
    s_->inside_open = true;
    while (s_->hold_open.load()) std::this_thread::sleep_for(1ms);
    s_->inside_open = false;
    if (s_->opens) ++s_->opened;
    return s_->opens;
  }
  bool read(cv::Mat& frame) override {
    s_->inside_read = true;
    while (s_->hold_read.load()) std::this_thread::sleep_for(1ms);
    s_->inside_read = false;
    const int n = ++s_->reads;
    frame = cv::Mat(4, 6, CV_8UC3, cv::Scalar(n % 256, 0, 0));
    std::this_thread::sleep_for(1ms);
    return true;
  }
  void release() override { ++s_->releases; }

 private:
  std::shared_ptr<DeviceState> s_;
};

std::unique_ptr<FrameSource> source_over(const std::shared_ptr<DeviceState>& s) {
  return camera_frame_source([s] { return std::make_unique<TestDevice>(s); }, 100ms);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How long `fn` kept the calling thread, up to `limit`; a call that has not
// returned by then counts as the whole limit (and is left to end later).
template <class F>
std::chrono::milliseconds held_for(F fn, std::chrono::milliseconds limit = 5s) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  std::thread([fn, returned] {
    fn();
    returned->store(true);
  }).detach();
  eventually([&] { return returned->load(); }, limit);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(CameraFrameSource, FramesComeThroughAndReleaseLetsTheCameraGo) {
  auto s = std::make_shared<DeviceState>();
  auto source = source_over(s);
  cv::Mat frame;
  EXPECT_FALSE(source->read(frame)) << "nothing before an open";
  ASSERT_TRUE(source->open(0));
  ASSERT_TRUE(eventually([&] { return source->read(frame); }));
  EXPECT_EQ(frame.size(), cv::Size(6, 4));
  EXPECT_FALSE(source->failed());
  source->release();
  EXPECT_EQ(s->releases.load(), 1);
  EXPECT_EQ(s->destroyed.load(), 1);
  EXPECT_FALSE(source->read(frame)) << "no frame of the last open is left";
  // Open again: a new device.
  ASSERT_TRUE(source->open(0));
  ASSERT_TRUE(eventually([&] { return source->read(frame); }));
  source.reset();
  EXPECT_EQ(s->releases.load(), 2);
}

TEST(CameraFrameSource, ACameraThatDoesNotOpenIsToldThroughFailed) {
  auto s = std::make_shared<DeviceState>();
  s->opens = false;
  auto source = source_over(s);
  ASSERT_TRUE(source->open(0));
  ASSERT_TRUE(eventually([&] { return source->failed(); }));
  cv::Mat frame;
  EXPECT_FALSE(source->read(frame));
  EXPECT_EQ(s->releases.load(), 0);
}

TEST(CameraFrameSource, AStuckDeviceHoldsUpNeitherOpenNorRelease) {
  struct Case {
    const char* name;
    bool stuck_in_open;
  };
  for (const Case c : {Case{"stuck in open", true}, Case{"stuck in a read", false}}) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<DeviceState>();
    s->hold_open = c.stuck_in_open;
    s->hold_read = !c.stuck_in_open;
    std::shared_ptr<FrameSource> source = source_over(s);
    EXPECT_LT(held_for([source] { source->open(0); }), 1000ms);
    ASSERT_TRUE(eventually([&] { return c.stuck_in_open ? s->inside_open.load() : s->inside_read.load(); }));
    EXPECT_LT(held_for([source] { source->release(); }), 1000ms);
    EXPECT_LT(held_for([&source] { source.reset(); }), 1000ms);
    // The device answers at last: the reader lets it go on its own.
    s->hold_open = false;
    s->hold_read = false;
    EXPECT_TRUE(eventually([&] { return s->destroyed.load() == 1; }));
    EXPECT_EQ(s->releases.load(), 1);
  }
}

}  // namespace
