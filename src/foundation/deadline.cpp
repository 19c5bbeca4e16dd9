#include "foundation/deadline.h"

#include <limits>

namespace vorlix {
namespace {

// now + timeout, saturated at the ends of the int64 range: a time-out too large to
// add is a deadline that never comes, not one that wrapped into the past.
int64_t saturatedSum(int64_t now, int64_t timeout) noexcept {
  int64_t sum;
  if (!__builtin_add_overflow(now, timeout, &sum)) return sum;
  return timeout > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

Deadline::Deadline() : tracker(SharedMaker<TimeTracker>::make()), deadline_(tracker->now()) {}

Deadline::Deadline(std::shared_ptr<TimeTracker> sharedTracker, int64_t timeoutNanoseconds)
    : tracker(std::move(sharedTracker)), timeout(timeoutNanoseconds), deadline_(tracker->now()) {}

int64_t Deadline::restart() noexcept {
  stopped_ = false;
  checkCounter_ = 0;
  deadline_ = saturatedSum(tracker->now(), timeout);
  return deadline_;
}

int64_t Deadline::rearm() noexcept {
  deadline_ = saturatedSum(tracker->now(), timeout);
  return deadline_;
}

bool Deadline::isExpired() noexcept {
  if (stopped_) return expired_;
  expired_ = tracker->now() > deadline_;
  return expired_;
}

bool Deadline::isExpiredRefreshing() {
  if (stopped_) return expired_;
  if (checkCounter_ == refreshInterval) {
    checkCounter_ = 0;
    tracker->update();
  } else {
    ++checkCounter_;
  }
  return isExpired();
}

}  // namespace vorlix
