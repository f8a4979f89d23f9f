/*
 * Makes version 1 UUIDs as 32 lower-case hex digits without hyphens. A single state object draws
 * its clock sequence and node at random when first used. Each call then takes a timestamp under
 * the mutex, strictly later than the last, which keeps results within a process distinct.
 */
#include "core/time_uuid.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace pixorant {

namespace {

// 100 ns intervals between 1582-10-15 and 1970-01-01.
constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

struct Uuid1State {
  std::mutex mutex;
  std::uint64_t last_ticks = 0;
  std::uint16_t clock_seq = 0;
  std::uint64_t node = 0;

  Uuid1State() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    clock_seq = static_cast<std::uint16_t>(gen() & 0x3FFF);
    // Sets the multicast bit of the first octet, which a network card's own address does not have,
    // so the random node cannot match one.
    node = (gen() & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL;
  }
};

Uuid1State& state() {
  static Uuid1State s;
  return s;
}

}  // namespace

std::string uuid1_hex() {
  Uuid1State& s = state();
  std::uint64_t ticks;
  std::uint16_t seq;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    ticks = static_cast<std::uint64_t>(since_epoch / 100) + kGregorianOffset;
    // Never the same or an earlier time twice: one tick on from the last one.
    if (ticks <= s.last_ticks) ticks = s.last_ticks + 1;
    s.last_ticks = ticks;
    seq = s.clock_seq;
  }
  const std::uint32_t time_low = static_cast<std::uint32_t>(ticks & 0xFFFFFFFFULL);
  const std::uint16_t time_mid = static_cast<std::uint16_t>((ticks >> 32) & 0xFFFF);
  // The top four bits carry the version: 0x01b2 becomes 11b2.
  const std::uint16_t time_hi_version = static_cast<std::uint16_t>(((ticks >> 48) & 0x0FFF) | 0x1000);
  // The top two bits become 10, the variant; sequence 0x3fff gives bf, then ff.
  const std::uint8_t seq_hi_variant = static_cast<std::uint8_t>(((seq >> 8) & 0x3F) | 0x80);
  const std::uint8_t seq_low = static_cast<std::uint8_t>(seq & 0xFF);
  char out[33];
  std::snprintf(out, sizeof out, "%08x%04x%04x%02x%02x%012llx", time_low, time_mid, time_hi_version, seq_hi_variant,
                seq_low, static_cast<unsigned long long>(s.node));
  return std::string(out, 32);
}

}  // namespace pixorant
