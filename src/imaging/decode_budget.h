#pragma once
// The memory that decoding may take at once in one process, shared by every reading
// thread: a decode asks for what its picture needs (known from the header before
// any pixel is decoded) and waits while others hold the rest. A picture that needs
// more than the whole budget waits until it has the budget to itself, so it is read
// alone rather than refused (each picture stays bound by the decode limit).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pixorant {

class DecodeBudget {
 public:
  // The budget of decodes in this process.
  static DecodeBudget& process();

  explicit DecodeBudget(std::int64_t capacity_bytes);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Holds part of the budget until destroyed (or moved from).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    std::int64_t bytes() const { return bytes_; }
    // Gives back all but `bytes` of what it holds (nothing when it holds no more):
    // a decode keeps the part that its picture goes on taking. What is kept no
    // longer makes a picture that needs more than the whole budget wait: that one
    // waits only for the decodes under way (a thread that keeps a picture and reads
    // its file again would otherwise wait for itself).
    void keep(std::int64_t bytes);

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* owner, std::int64_t bytes) : owner_(owner), bytes_(bytes) {}
    void release();
    DecodeBudget* owner_ = nullptr;
    std::int64_t bytes_ = 0;
    bool kept_ = false;
  };

  // Waits until `bytes` (at most the whole budget) are free, or no decode but kept
  // pictures holds any, and takes them.
  Reservation reserve(std::int64_t bytes);

  // Changes the budget; reservations held keep what they have.
  void set_capacity(std::int64_t capacity_bytes);
  std::int64_t capacity() const;
  std::int64_t in_use() const;
  // The most that was held at once since the budget was made.
  std::int64_t peak() const;

 private:
  void give_back(std::int64_t bytes, bool kept);
  void mark_kept(std::int64_t bytes);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::int64_t capacity_;
  std::int64_t in_use_ = 0;
  std::int64_t kept_ = 0;  // of in_use_, what kept pictures hold
  std::int64_t peak_ = 0;
};

// The default budget of a process: 2 GiB, or a quarter of the memory that is free
// when it is first asked for, whichever is smaller, and never below one picture at
// the decode limit.
std::int64_t default_decode_budget_bytes();

}  // namespace pixorant
