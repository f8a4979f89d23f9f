#pragma once
// The writing end of a job's progress queue, as the job's processes see it. Each
// put sends a copy of the item as it is at that moment.

#include <functional>
#include <mutex>
#include <vector>

#include "jobs/scan_messages.h"

namespace pixorant {

class ProgressQueue {
 public:
  virtual ~ProgressQueue() = default;
  // Throws std::runtime_error when the item cannot be sent (the reader has gone).
  virtual void put(const ProgressItem& item) = 0;
  void put(const ProgressInfo& report) { put(ProgressItem::of_report(report)); }
  void put_text(std::string text) { put(ProgressItem::of_text(std::move(text))); }
};

// One line per item on a descriptor (a child's report channel). Lines of several
// threads never cut into each other; short lines of several processes on the same
// pipe neither, as each goes out in one write.
class LineProgressQueue final : public ProgressQueue {
 public:
  // With `outlive_reader`, a reader that has gone (the window closed) is no failure:
  // later items are dropped and the process goes on (an index build that outlives
  // the window).
  explicit LineProgressQueue(int fd, bool outlive_reader = false) : fd_(fd), outlive_reader_(outlive_reader) {}
  using ProgressQueue::put;
  void put(const ProgressItem& item) override;
  int fd() const { return fd_; }
  void set_outlive_reader(bool on) { outlive_reader_ = on; }

 private:
  int fd_;
  bool outlive_reader_;
  bool reader_gone_ = false;
  std::mutex mutex_;
};

// Items kept in memory, for tests and in-process use. `on_put` runs after each put.
class MemoryProgressQueue final : public ProgressQueue {
 public:
  using ProgressQueue::put;
  void put(const ProgressItem& item) override;
  std::vector<ProgressItem> items() const;
  std::function<void(const ProgressItem&)> on_put;

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressItem> items_;
};

}  // namespace pixorant
