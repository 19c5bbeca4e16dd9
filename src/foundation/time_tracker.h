// A cached reading of the monotonic clock, shared by the deadlines of one loop:
// tight loops check deadlines against the cached value and read the clock only
// when asked to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/shared_maker.h"

namespace vorlix {

// Nanoseconds of the monotonic clock.
int64_t monotonicNanoseconds() noexcept;

class TimeTracker : public std::enable_shared_from_this<TimeTracker>, public SharedMaker<TimeTracker> {
 public:
  // A source of monotonic nanoseconds; tests give one of their own.
  using Clock = std::function<int64_t()>;

  // Reads the clock, stores and returns the reading.
  int64_t update();
  // The last reading (no clock read).
  int64_t now() const noexcept { return now_.load(std::memory_order_relaxed); }

 private:
  friend class SharedMaker<TimeTracker>;
  TimeTracker();
  explicit TimeTracker(Clock clock);

  Clock clock_;
  std::atomic<int64_t> now_;
};

}  // namespace vorlix
