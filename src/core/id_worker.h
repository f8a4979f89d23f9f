#pragma once
// Snowflake ids: milliseconds since TWEPOCH, datacenter id, worker id, sequence.
// All generators of a process share one guarded state, and each process claims its
// own (datacenter, worker) pair, so ids never repeat within or across the program's
// processes on this machine.

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace pixorant {

inline constexpr std::int64_t WORKER_ID_BITS = 5;
inline constexpr std::int64_t DATACENTER_ID_BITS = 5;
inline constexpr std::int64_t SEQUENCE_BITS = 12;
inline constexpr std::int64_t MAX_WORKER_ID = -1 ^ (-1LL << WORKER_ID_BITS);
inline constexpr std::int64_t MAX_DATACENTER_ID = -1 ^ (-1LL << DATACENTER_ID_BITS);
inline constexpr std::int64_t WOKER_ID_SHIFT = SEQUENCE_BITS;
inline constexpr std::int64_t DATACENTER_ID_SHIFT = SEQUENCE_BITS + WORKER_ID_BITS;
inline constexpr std::int64_t TIMESTAMP_LEFT_SHIFT = SEQUENCE_BITS + WORKER_ID_BITS + DATACENTER_ID_BITS;
inline constexpr std::int64_t SEQUENCE_MASK = -1 ^ (-1LL << SEQUENCE_BITS);
inline constexpr std::int64_t TWEPOCH = 1288834974657LL;

class ClockMovedBackwards : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IdWorker {
 public:
  IdWorker();
  std::int64_t get_id();
  std::int64_t get_order_id() { return get_id(); }
  std::int64_t get_user_id();

  std::int64_t worker_id() const { return worker_id_; }
  std::int64_t datacenter_id() const { return datacenter_id_; }

  // Wall clock in Unix milliseconds.
  static std::int64_t _gen_timestamp();
  static std::int64_t _til_next_millis(std::int64_t last_timestamp);

  // Tests: replace the clock (nullptr restores the wall clock) and forget the state.
  static void set_clock_for_testing(std::function<std::int64_t()> clock);

 private:
  std::int64_t worker_id_;
  std::int64_t datacenter_id_;
};

}  // namespace pixorant
