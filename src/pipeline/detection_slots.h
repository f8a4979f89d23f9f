#pragma once
// The limit on pictures in subject detection at once: a counting semaphore whose
// permits any thread may give back, and a guard that gives its permit back on every
// path (normal end, error, or a thread that never started).

#include <condition_variable>
#include <mutex>

namespace pixorant {

class DetectionSlots {
 public:
  explicit DetectionSlots(int permits);
  DetectionSlots(const DetectionSlots&) = delete;
  DetectionSlots& operator=(const DetectionSlots&) = delete;

  // Waits without a time limit until a permit is free and takes it.
  void acquire();
  void release();
  int available() const;
  int permits() const { return permits_; }

 private:
  const int permits_;
  int free_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
};

// Owns one taken permit; gives it back when destroyed unless it was moved from.
class SlotGuard {
 public:
  SlotGuard() = default;
  // Takes a permit from `slots` (waiting for one).
  explicit SlotGuard(DetectionSlots& slots);
  SlotGuard(SlotGuard&& other) noexcept;
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  // Gives the permit back now (once).
  void release() noexcept;
  bool holds() const { return slots_ != nullptr; }

 private:
  DetectionSlots* slots_ = nullptr;
};

}  // namespace pixorant
