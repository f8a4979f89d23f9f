#pragma once
// A first-in first-out queue shared between threads: unbounded, or bounded with a
// waiting put; takes wait without limit or for a given time. Closing it wakes every
// waiter at once, which is how the batch loader ends its reading threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace pixorant {

template <class T>
class BlockingQueue {
 public:
  // `capacity` 0 means no limit.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full. False once the queue is closed (the value is dropped).
  bool put(T value) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [this] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits as long as it takes; nullopt once the queue is closed.
  std::optional<T> take() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [this] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Waits at most `timeout`. Nullopt when nothing came in that time, when the queue is
  // closed, or at once when it is empty and its producers are done.
  std::optional<T> take_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    not_empty_.wait_for(lk, timeout, [this] { return closed_ || !items_.empty() || producers_done_; });
    return pop_locked();
  }

  // Called when nothing more will be put; entries already queued can still be taken.
  void set_producers_done() {
    std::lock_guard lk(m_);
    producers_done_ = true;
    not_empty_.notify_all();
  }
  bool producers_done() const {
    std::lock_guard lk(m_);
    return producers_done_;
  }

  // Drops every entry and releases every waiter; the queue stays unusable.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool producers_done_ = false;
};

}  // namespace pixorant
