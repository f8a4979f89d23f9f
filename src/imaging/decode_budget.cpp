/*
 * Limits how much memory decodes hold at once by counting bytes under one mutex; it allocates
 * nothing itself. reserve() blocks until a request fits and returns a Reservation, which gives its
 * bytes back when released, and keep() shrinks that share to what the finished picture occupies.
 * Each change that could let a waiter through wakes them all, since they wait for different
 * amounts.
 */
#include "imaging/decode_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/decode_limit.h"

namespace pixorant {

// sysconf gives -1 for a value it cannot tell, and the 2048 MiB then stand. With 4 GiB available
// the quarter is 1 GiB, taken unless the floor is higher.
std::int64_t default_decode_budget_bytes() {
  constexpr std::int64_t kMiB = 1024 * 1024;
  const std::int64_t floor_bytes = std::int64_t{kDecodeLimitMiB} * kMiB;
  std::int64_t budget = 2048 * kMiB;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) budget = std::min(budget, std::int64_t{pages} * page / 4);
  return std::max(budget, floor_bytes);
}

DecodeBudget& DecodeBudget::process() {
  static DecodeBudget budget(default_decode_budget_bytes());
  return budget;
}

DecodeBudget::DecodeBudget(std::int64_t capacity_bytes) : capacity_(std::max<std::int64_t>(capacity_bytes, 1)) {}

DecodeBudget::Reservation DecodeBudget::reserve(std::int64_t bytes) {
  std::unique_lock lk(m_);
  bytes = std::clamp<std::int64_t>(bytes, 0, capacity_);
  // With a capacity of 100 and 30 kept, a request for 100 never fits, but passes once in_use_ has
  // fallen to 30. The total may thus exceed the capacity, here 130.
  cv_.wait(lk, [&] { return in_use_ + bytes <= capacity_ || in_use_ == kept_; });
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return Reservation(this, bytes);
}

void DecodeBudget::give_back(std::int64_t bytes, bool kept) {
  {
    std::lock_guard lk(m_);
    in_use_ -= bytes;
    if (kept) kept_ -= bytes;
  }
  cv_.notify_all();
}

void DecodeBudget::mark_kept(std::int64_t bytes) {
  {
    std::lock_guard lk(m_);
    kept_ += bytes;
  }
  // Raising kept_ can make it equal in_use_, which lets an oversized request go ahead.
  cv_.notify_all();
}

void DecodeBudget::set_capacity(std::int64_t capacity_bytes) {
  {
    std::lock_guard lk(m_);
    capacity_ = std::max<std::int64_t>(capacity_bytes, 1);
  }
  cv_.notify_all();
}

std::int64_t DecodeBudget::capacity() const {
  std::lock_guard lk(m_);
  return capacity_;
}

std::int64_t DecodeBudget::in_use() const {
  std::lock_guard lk(m_);
  return in_use_;
}

std::int64_t DecodeBudget::peak() const {
  std::lock_guard lk(m_);
  return peak_;
}

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      kept_(std::exchange(other.kept_, false)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The old share goes back first; overwriting it would leave its bytes counted for good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

DecodeBudget::Reservation::~Reservation() { release(); }

void DecodeBudget::Reservation::keep(std::int64_t bytes) {
  if (!owner_ || kept_) return;
  bytes = std::clamp<std::int64_t>(bytes, 0, bytes_);
  // Returned as not kept, because these bytes were never added to kept_.
  owner_->give_back(bytes_ - bytes, false);
  bytes_ = bytes;
  owner_->mark_kept(bytes_);
  kept_ = true;
}

void DecodeBudget::Reservation::release() {
  if (owner_) owner_->give_back(bytes_, kept_);
  owner_ = nullptr;
  bytes_ = 0;
  kept_ = false;
}

}  // namespace pixorant
