#pragma once
// How big a scan's batches are and how many threads read its pictures: the batch
// size follows the physical memory that is free, the reading threads the number of
// logical processors and the memory available.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pixorant {

inline constexpr double kGiB = 1073741824.0;

// 24 from 6 GiB free, 12 from 4, 8 from 3, else 4.
int batch_size_for_free_memory(double free_gb);
// 4 reading threads from 16 processors, 3 from 8, else 2.
int reading_threads_for_processors(int count_cpu);

// What one reading thread holds at its peak: a 24-megapixel photograph decoded to RGB,
// its copy shrunk to the cap and the model inputs made from it.
inline constexpr std::uint64_t kReadingThreadBytes = std::uint64_t{96} << 20;
inline constexpr int kMostReadingThreads = 8;
// The reading threads of a scan, which share one process: the processors that the
// feature model leaves (it works with half of them), no more than a quarter of the
// available memory allows at kReadingThreadBytes each, at least 1 and at most
// kMostReadingThreads (more would hold more pictures than the job may keep).
int reading_threads_for_machine(int processors, std::uint64_t available_bytes);

// What a scan job holds in pictures stays bounded whatever the machine: its batches
// carry pictures shrunk to the cap (up to 12 MiB each), and about six batches are in
// flight between the reading threads, the model and the save stage; its reading
// threads decode no more than kScanDecodeBytes at once.
inline constexpr int kMostScanBatch = 8;
inline constexpr std::int64_t kScanDecodeBytes = std::int64_t{256} << 20;
// batch_size_for_free_memory, at most kMostScanBatch.
int scan_batch_size(double free_gb);

// The nets the scan's feature model splits each batch over: one for each of the
// processors the model works with (half), since nets that each take a part of the
// batch keep more processors busy than one net's threads within each operation.
int feature_nets_for_processors(int processors);

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when it has none.
std::optional<std::uint64_t> mem_available_from_meminfo(std::string_view meminfo);
// The free physical memory in GiB (MemAvailable; 0 when it cannot be read).
double free_memory_gb();
// The logical processors this process may run on (at least 1).
int logical_processor_count();

}  // namespace pixorant
