#include "core/id_worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace pixorant {

namespace {

struct Shared {
  std::mutex m;
  std::int64_t sequence = 0;
  std::int64_t last_timestamp = -1;
  std::function<std::int64_t()> clock;
  std::int64_t worker = 1, datacenter = 1;
  pid_t claimed_by = 0;  // the process that holds the pair (a forked child claims its own)
};

Shared& shared() {
  static Shared s;
  return s;
}

std::int64_t now_ms() {
  auto& s = shared();
  if (s.clock) return s.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path slot_folder() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return std::filesystem::path(x) / "pixorant-ids";
  return std::filesystem::temp_directory_path() / ("pixorant-ids-" + std::to_string(::getuid()));
}

// Claims one of the 900 (datacenter, worker) pairs for this process by holding a
// lock on its slot file until the process ends. Starts from the process id, so
// the claim is cheap when processes are few. Caller holds the shared mutex.
void claim_slot(Shared& s) {
  if (s.claimed_by == ::getpid()) return;
  s.claimed_by = ::getpid();
  s.sequence = 0;
  s.last_timestamp = -1;
  const int start = static_cast<int>(::getpid() % 900);
  std::error_code ec;
  const auto dir = slot_folder();
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  int slot = start;
  for (int k = 0; k < 900; ++k) {
    const int n = (start + k) % 900;
    const auto p = dir / ("slot-" + std::to_string(n) + ".lock");
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;  // no folder to lock in: keep the pair from the process id
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      slot = n;  // the descriptor stays open: the lock lasts as long as the process
      break;
    }
    ::close(fd);
  }
  s.datacenter = 1 + slot / 30;
  s.worker = 1 + slot % 30;
}

}  // namespace

IdWorker::IdWorker() {
  auto& s = shared();
  std::lock_guard lk(s.m);
  claim_slot(s);
  worker_id_ = s.worker;
  datacenter_id_ = s.datacenter;
}

std::int64_t IdWorker::_gen_timestamp() { return now_ms(); }

std::int64_t IdWorker::_til_next_millis(std::int64_t last_timestamp) {
  std::int64_t t = now_ms();
  while (t <= last_timestamp) t = now_ms();
  return t;
}

std::int64_t IdWorker::get_id() {
  auto& s = shared();
  std::lock_guard lk(s.m);
  claim_slot(s);
  worker_id_ = s.worker;
  datacenter_id_ = s.datacenter;
  std::int64_t timestamp = now_ms();
  if (timestamp < s.last_timestamp) {
    std::fprintf(stderr, "clock is moving backwards. Rejecting requests until %lld\n",
                 static_cast<long long>(s.last_timestamp));
    throw ClockMovedBackwards("clock is moving backwards. Rejecting requests until " +
                              std::to_string(s.last_timestamp));
  }
  if (timestamp == s.last_timestamp) {
    s.sequence = (s.sequence + 1) & SEQUENCE_MASK;
    if (s.sequence == 0) timestamp = _til_next_millis(s.last_timestamp);
  } else {
    s.sequence = 0;
  }
  s.last_timestamp = timestamp;
  return ((timestamp - TWEPOCH) << TIMESTAMP_LEFT_SHIFT) | (datacenter_id_ << DATACENTER_ID_SHIFT) |
         (worker_id_ << WOKER_ID_SHIFT) | s.sequence;
}

std::int64_t IdWorker::get_user_id() {
  const std::string digits = std::to_string(get_id());
  return digits.size() > 6 ? std::stoll(digits.substr(6)) : 0;
}

void IdWorker::set_clock_for_testing(std::function<std::int64_t()> clock) {
  auto& s = shared();
  std::lock_guard lk(s.m);
  s.clock = std::move(clock);
  s.sequence = 0;
  s.last_timestamp = -1;
}

}  // namespace pixorant
