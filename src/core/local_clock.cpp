/*
 * Answers with the current local time from a mutex-guarded replaceable function, or from QDateTime
 * while that function is empty.
 */
#include "core/local_clock.h"

#include <mutex>
#include <utility>

namespace pixorant {

namespace {

std::mutex& clock_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<QDateTime()>& clock_slot() {
  static auto* slot = new std::function<QDateTime()>;
  return *slot;
}

}  // namespace

QDateTime local_now() {
  std::function<QDateTime()> clock;
  {
    std::lock_guard<std::mutex> g(clock_mutex());
    clock = clock_slot();
  }
  // Called on a copy after the lock is released, so a clock function may itself replace the clock.
  return clock ? clock() : QDateTime::currentDateTime();
}

void set_local_clock_for_testing(std::function<QDateTime()> clock) {
  std::lock_guard<std::mutex> g(clock_mutex());
  clock_slot() = std::move(clock);
}

}  // namespace pixorant
