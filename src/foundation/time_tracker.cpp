/*
 * Reads CLOCK_MONOTONIC as nanoseconds and caches readings in TimeTracker, whose constructors take
 * the first one, so now() has a value before any update().
 */
#include "foundation/time_tracker.h"

#include <time.h>

namespace vorlix {

int64_t monotonicNanoseconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TimeTracker::TimeTracker() : now_(monotonicNanoseconds()) {}

// clock_ is declared before now_, so it is already set when the first reading is taken; an empty
// function falls back to the monotonic clock.
TimeTracker::TimeTracker(Clock clock) : clock_(std::move(clock)), now_(clock_ ? clock_() : monotonicNanoseconds()) {}

int64_t TimeTracker::update() {
  const int64_t reading = clock_ ? clock_() : monotonicNanoseconds();
  now_.store(reading, std::memory_order_relaxed);
  return reading;
}

}  // namespace vorlix
