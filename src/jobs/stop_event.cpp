/*
 * A one-way stop flag that threads, and processes sharing its memory, can poll, wait on or hook
 * callbacks to. The flag is a futex word, either inside the object or in a memfd block that
 * create_shared makes and attach maps from an inherited or passed descriptor. It goes from 0 to 1
 * and is not cleared here. Callbacks belong to one StopEvent object and run from its own set(), so
 * a set() in another process wakes waiters but does not run them.
 */
#include "jobs/stop_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace pixorant {

namespace {

constexpr std::uint32_t kMagic = 0x50585354;  // marks a block made by create_shared
constexpr size_t kBlockSize = 64;

// The word must stay first: the destructor unmaps the block from the word's address.
struct SharedBlock {
  std::atomic<std::uint32_t> word;
  std::uint32_t magic;
};

long futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* ts) {
  // Not FUTEX_PRIVATE: the word may live in memory shared with other processes.
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, ts, nullptr, 0);
}

}  // namespace

StopEvent::StopEvent() : word_(&local_word_) {}

StopEvent::StopEvent(int fd, std::atomic<std::uint32_t>* word) : fd_(fd), word_(word) {}

StopEvent::~StopEvent() {
  if (fd_ >= 0) {
    ::munmap(reinterpret_cast<void*>(word_), kBlockSize);
    ::close(fd_);
  }
}

std::shared_ptr<StopEvent> StopEvent::create_shared() {
  const int fd = ::memfd_create("pixorant-stop", MFD_CLOEXEC);
  // When shared memory cannot be had, the event still works, but only within this process.
  if (fd < 0) return std::make_shared<StopEvent>();
  if (::ftruncate(fd, kBlockSize) != 0) {
    ::close(fd);
    return std::make_shared<StopEvent>();
  }
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return std::make_shared<StopEvent>();
  }
  auto* block = new (p) SharedBlock{};
  block->word.store(0);
  block->magic = kMagic;
  return std::shared_ptr<StopEvent>(new StopEvent(fd, &block->word));
}

std::shared_ptr<StopEvent> StopEvent::attach(int fd) {
  struct stat st {};
  // The size is checked before mapping, since reading a mapped page beyond the file's end raises
  // SIGBUS.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedBlock))) return nullptr;
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* block = static_cast<SharedBlock*>(p);
  if (block->magic != kMagic) {
    ::munmap(p, kBlockSize);
    return nullptr;
  }
  // Keep a descriptor of our own (close-on-exec) so the caller's may be closed.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    ::munmap(p, kBlockSize);
    return nullptr;
  }
  return std::shared_ptr<StopEvent>(new StopEvent(own, &block->word));
}

void StopEvent::set() {
  // Only the call that changes 0 to 1 needs to wake the waiters. The word is set before the
  // listeners run, so they see is_set() true.
  if (word_->exchange(1) == 0) futex(word_, FUTEX_WAKE, INT32_MAX, nullptr);
  notify_listeners();
}

bool StopEvent::is_set() const { return word_->load() != 0; }

bool StopEvent::wait(int timeout_ms) const {
  using clock = std::chrono::steady_clock;
  // A negative timeout counts as 0, which makes the call a plain check.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (!is_set()) {
    // Computed anew on each pass, so an interrupted or early wake does not lengthen the total
    // wait.
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(word_, FUTEX_WAIT, 0, &ts);  // returns at once when the word is no longer 0
  }
  return true;
}

void StopEvent::on_set(std::function<void()> fn) {
  bool run_now = false;
  {
    // Under the lock a callback is either queued before the firing or run at once by the caller,
    // so none is missed.
    std::lock_guard lk(listeners_mutex_);
    if (listeners_fired_) run_now = true;
    else listeners_.push_back(std::move(fn));
  }
  if (run_now && fn) fn();
}

void StopEvent::notify_listeners() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(listeners_mutex_);
    if (listeners_fired_) return;
    listeners_fired_ = true;
    // Taken out under the lock and run after it is released, so a callback may call on_set without
    // deadlock.
    fns.swap(listeners_);
  }
  for (auto& fn : fns)
    if (fn) fn();
}

}  // namespace pixorant
