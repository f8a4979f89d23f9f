/*
 * Delivers progress items as encoded lines on a descriptor or into a list in memory, each queue
 * serializing its puts with a mutex.
 */
#include "jobs/progress_queue.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pixorant {

void LineProgressQueue::put(const ProgressItem& item) {
  std::string line = encode_progress_item(item);
  line += '\n';
  std::lock_guard lk(mutex_);
  if (reader_gone_) return;
  size_t done = 0;
  // A write may take part of the line: after 6 of 10 bytes the next starts at byte 6.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && outlive_reader_) {
        reader_gone_ = true;
        return;
      }
      throw std::runtime_error(std::string("progress queue: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void MemoryProgressQueue::put(const ProgressItem& item) {
  {
    std::lock_guard lk(mutex_);
    items_.push_back(item);
  }
  // Runs outside the lock, so the callback may call items().
  if (on_put) on_put(item);
}

std::vector<ProgressItem> MemoryProgressQueue::items() const {
  std::lock_guard lk(mutex_);
  return items_;
}

}  // namespace pixorant
