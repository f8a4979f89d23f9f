/*
 * Turns the machine's processors and available memory into a scan's thread counts, batch sizes and
 * decode budget. The sizing functions are pure arithmetic on their arguments; the measuring
 * functions at the end ask the kernel, with fallbacks when it gives no answer. Reading threads and
 * detection slots each take the smaller of a processor limit and a memory limit, then are clamped
 * to at least 1.
 */
#include "jobs/scan_sizing.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace pixorant {

int batch_size_for_free_memory(double free_gb) {
  if (free_gb >= 6) return 24;
  if (free_gb >= 4) return 12;
  if (free_gb >= 3) return 8;
  return 4;
}

int reading_threads_for_processors(int count_cpu) {
  if (count_cpu >= 16) return 4;
  if (count_cpu >= 8) return 3;
  return 2;
}

int reading_threads_for_machine(int processors, std::uint64_t available_bytes) {
  // A quarter of 1 GiB is 256 MiB, which at 32 MiB a thread allows 8 threads.
  const std::uint64_t by_memory = available_bytes / 4 / kReadingThreadBytes;
  // Raising processors to 1 first keeps a negative count from turning into a huge unsigned one,
  // and taking the minimum in 64 bits makes the cast to int fit.
  const int threads =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(processors, 1)), by_memory));
  return std::clamp(threads, 1, kMostReadingThreads);
}

std::int64_t scan_decode_budget_bytes(int reading_threads) {
  // 10 threads get 180 MiB; from 15 threads on (270 MiB) the 256 MiB cap applies.
  return std::min(kScanDecodeBytes, kReaderDecodeBytes * std::max(reading_threads, 1));
}

int feature_nets_for_processors(int processors) { return std::max(1, processors); }

int scan_batch_size(double free_gb, int nets, bool whole_pictures) {
  if (!whole_pictures) return std::min(batch_size_for_free_memory(free_gb), kMostScanBatch);
  nets = std::max(nets, 1);
  // Rounds up to a multiple of the nets: 3 nets give 10 / 3 * 3 = 9 pictures, 15 nets give 15.
  return (kMostScanBatch + nets - 1) / nets * nets;
}

int detection_slots_for_machine(int processors, std::uint64_t available_bytes) {
  const std::uint64_t budget = available_bytes / 4;
  // The comparison guards the unsigned subtraction from wrapping. With 4 GiB available the budget
  // is 1024 MiB, and 384 MiB above the base allow 13 slots.
  const std::uint64_t by_memory = budget > kSubjectScanBaseBytes ? (budget - kSubjectScanBaseBytes) / kDetectionSlotBytes : 0;
  const int slots =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(processors, 1)), by_memory));
  return std::clamp(slots, 1, kMostDetectionSlots);
}

// glibc settles its limit of arenas once a process has more than eight, so this must
// come before that: before the threads a job starts.
void share_scan_arenas() { ::mallopt(M_ARENA_MAX, kScanArenas); }

// Adding 3 makes the division round up: 15 slots give 4 threads, and up to 8 slots give the
// minimum of 2.
int subject_reading_threads(int detection_slots) { return std::max(2, (std::max(detection_slots, 1) + 3) / 4); }

int subject_scan_batch_size(double free_gb, int detection_slots) {
  // With 15 slots the batch is 15, although scan_batch_size gives at most 8 here.
  return std::max(scan_batch_size(free_gb, 1, false), std::max(detection_slots, 1));
}

std::optional<std::uint64_t> mem_available_from_meminfo(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    // After a last line without a newline this lies past the end, which finishes the loop.
    pos = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // A value without digits or too large for 64 bits counts as unknown, so the caller uses its
    // fallback.
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    std::string_view unit(p, static_cast<size_t>(line.data() + line.size() - p));
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    // The kernel writes kB (meaning KiB); a bare number is bytes.
    if (unit.starts_with("kB")) return value * 1024u;
    if (unit.starts_with("MB")) return value * 1024u * 1024u;
    return value;
  }
  return std::nullopt;
}

double free_memory_gb() {
  std::ifstream in("/proc/meminfo");
  std::stringstream s;
  s << in.rdbuf();
  if (const auto bytes = mem_available_from_meminfo(s.str())) return static_cast<double>(*bytes) / kGiB;
  // No MemAvailable (a very old kernel): the free pages the system reports.
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page) / kGiB;
  return 0;
}

int logical_processor_count() {
  // The affinity mask comes first because a process may be confined to fewer processors than are
  // online. The call fails when the kernel's mask is larger than cpu_set_t; the online count then
  // serves.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace pixorant
