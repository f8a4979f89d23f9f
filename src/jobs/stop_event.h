#pragma once
// A job's stop event: created clear, set once, never cleared. A shared event lives
// in a small shared-memory block whose descriptor a child process inherits, so all
// processes of one job (scan, save, loader worker) see the same event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pixorant {

class StopEvent {
 public:
  // A process-local event.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // An event that child processes can share (see shared_fd). Falls back to a
  // process-local event when shared memory is not available.
  static std::shared_ptr<StopEvent> create_shared();
  // The event behind a descriptor that a parent handed down; nullptr when the
  // descriptor does not hold one.
  static std::shared_ptr<StopEvent> attach(int fd);

  void set();
  bool is_set() const;
  // Blocks until the event is set or `timeout_ms` has passed; true when set.
  bool wait(int timeout_ms) const;

  // The descriptor to hand to a child process (-1 for a process-local event).
  int shared_fd() const { return fd_; }

  // Runs `fn` once when this process sets the event (at once when this process
  // already has). A set made by another process does not call it.
  void on_set(std::function<void()> fn);

 private:
  explicit StopEvent(int fd, std::atomic<std::uint32_t>* word);
  void notify_listeners();

  int fd_ = -1;
  std::atomic<std::uint32_t>* word_ = nullptr;
  std::atomic<std::uint32_t> local_word_{0};
  std::mutex listeners_mutex_;
  std::vector<std::function<void()>> listeners_;
  bool listeners_fired_ = false;
};

}  // namespace pixorant
