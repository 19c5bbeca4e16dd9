// A time-out measured on a TimeTracker.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/time_tracker.h"

namespace vorlix {

class Deadline {
 public:
  // A tracker of its own, time-out 0, due at once, not stopped, not expired.
  Deadline();
  Deadline(std::shared_ptr<TimeTracker> tracker, int64_t timeoutNanoseconds);

  // The tracker's cached time.
  int64_t now() const noexcept { return tracker->now(); }
  // Clears the stop and the check counter; deadline = now + time-out (saturated
  // at the ends of the int64 range, as rearm).
  int64_t restart() noexcept;
  // deadline = now + time-out; flags and counter stay.
  int64_t rearm() noexcept;
  // Freezes the deadline: every check answers the last result.
  void stop() noexcept { stopped_ = true; }
  bool isStopped() const noexcept { return stopped_; }
  // Cached time strictly after the deadline; never reads the clock.
  bool isExpired() noexcept;
  // As isExpired, but reads the clock on every (refreshInterval + 1)-th call.
  bool isExpiredRefreshing();

  int64_t deadline() const noexcept { return deadline_; }

  // Set by the user.
  std::shared_ptr<TimeTracker> tracker;
  int64_t timeout = 0;            // nanoseconds
  int64_t refreshInterval = 0;    // checks without clock read between two reads

 private:
  int64_t deadline_;
  int64_t checkCounter_ = 0;
  bool stopped_ = false;
  bool expired_ = false;
};

}  // namespace vorlix
