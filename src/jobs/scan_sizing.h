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

// What one reading thread holds at its peak beside its share of the decode budget:
// the copies made from a picture at the cap (at most 2048 x 2048, three bytes a
// pixel, and its conversions) and the model input made from it.
inline constexpr std::uint64_t kReadingThreadBytes = std::uint64_t{32} << 20;
inline constexpr int kMostReadingThreads = 32;
// The reading threads of a scan, which share one process: one for each processor
// (the feature model runs in bursts between the batches, and the readers take the
// processors it leaves), no more than a quarter of the available memory allows at
// kReadingThreadBytes each, at least 1 and at most kMostReadingThreads.
int reading_threads_for_machine(int processors, std::uint64_t available_bytes);

// What a reading thread holds of the decode budget for a common large photograph:
// a 24-megapixel JPEG decoded at half size, to RGB. A scan's budget is that for each
// reading thread, at most kScanDecodeBytes, so that camera photographs never wait for
// each other, and only pictures that must be decoded whole (PNG, TIFF, ...) queue.
inline constexpr std::int64_t kReaderDecodeBytes = std::int64_t{18} << 20;
inline constexpr std::int64_t kScanDecodeBytes = std::int64_t{256} << 20;
std::int64_t scan_decode_budget_bytes(int reading_threads);

// What a scan job holds in pictures stays bounded whatever the machine. A scan of
// whole pictures carries only thumbnails and model inputs (under 1 MiB a picture),
// so its batch gives every net rows of its own: the smallest multiple of the nets
// that holds kMostScanBatch pictures (one row a net from kMostScanBatch nets on). A
// scan with subject recognition carries pictures at the cap (up to 12 MiB each),
// about six batches in flight, so its batch stays batch_size_for_free_memory, at
// most kMostScanBatch.
inline constexpr int kMostScanBatch = 8;
int scan_batch_size(double free_gb, int nets = 1, bool whole_pictures = false);

// The nets the scan's feature model splits each batch over, and the OpenCV threads
// each works with. On the 15-processor machine of the benchmark 15 nets of one
// thread each ran the model at about 1.5 times the pace of 7 nets sharing a pool of
// 7 threads and about 1.3 times that of 1 net of 15 threads (feature_nets_bench and
// the limit of pixorant_bench): OpenCV gives its pool to one caller at a time, so
// nets beside it run on one thread anyway, and rows of their own keep every
// processor busy without the pool's hand-offs.
int feature_nets_for_processors(int processors);
inline constexpr int kScanInferenceThreads = 1;

// Pictures in subject detection at once in a scan, each on a thread and a detector net
// of its own (OpenCV's pool serves one caller at a time, so more nets of one thread
// keep more processors busy; one net of 15 threads ran the product detector at a
// sixth of the pace of 15 nets of one thread): one for each processor, as many as
// a quarter of the available memory holds, at least 1 and at most
// kMostDetectionSlots. A subject scan job's peak grows by kDetectionSlotBytes a
// slot (a product detector net's weights and working memory, and the pictures of
// two batches in recognition and of the reading queue, which give each slot one)
// above kSubjectScanBaseBytes: what a whole-picture scan of the same processors
// holds (460 MiB on 15) and about 180 MiB beside it (the detector's model, the
// pictures' second readings, the crops). Measured on 200 camera photographs with
// 4, 8 and 15 slots, 22 to 28 MiB a slot (docs/benchmarks.md).
inline constexpr std::uint64_t kSubjectScanBaseBytes = std::uint64_t{640} << 20;
inline constexpr std::uint64_t kDetectionSlotBytes = std::uint64_t{28} << 20;
inline constexpr int kMostDetectionSlots = 32;
int detection_slots_for_machine(int processors, std::uint64_t available_bytes);
// The allocator arenas of a scan job, whatever it recognises (glibc's M_ARENA_MAX).
// Its many threads (the readers, the feature model's nets, with subject recognition
// a detection thread a slot) each took an arena of its own, and what they freed of
// pictures, crops and model buffers stayed in them, each arena as large as its own
// thread's busiest moment: a subject scan grew by about 180 MiB over 200 camera
// photographs and peaked near 1.15 GiB; a scan of whole pictures of the native
// wallpapers held 240 MiB freed in its arenas at its peak of 539 MiB, while its
// decode budget held 3 MiB, and peaked anywhere from 553 to 624 MiB. With a few
// arenas shared between them the subject scan peaked under 1 GiB and the wallpapers'
// scan near 400 MiB, at the same pace (chosen on build/camera-check and
// build/check-pictures, measured on build/camera-200 and build/wallpapers-700:
// docs/benchmarks.md).
inline constexpr int kScanArenas = 4;
// Makes the threads that start from now on share kScanArenas arenas; a scan job asks
// for it before its model, reading and detection threads start.
void share_scan_arenas();

// The batch of a scan with subject recognition: scan_batch_size's, and at least a
// picture for every detection slot, so that a batch's detection uses all of them.
int subject_scan_batch_size(double free_gb, int detection_slots);

// The reading threads of a scan with subject recognition: a picture takes its
// detection slot several times as long as its reading, so a reading thread for
// every four slots keeps them fed (at least 2), and fewer pictures at the cap wait
// in memory.
int subject_reading_threads(int detection_slots);

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when it has none.
std::optional<std::uint64_t> mem_available_from_meminfo(std::string_view meminfo);
// The free physical memory in GiB (MemAvailable; 0 when it cannot be read).
double free_memory_gb();
// The logical processors this process may run on (at least 1).
int logical_processor_count();

}  // namespace pixorant
