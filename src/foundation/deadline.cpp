#include "foundation/deadline.h"

namespace vorlix {

Deadline::Deadline() : tracker(SharedMaker<TimeTracker>::make()), deadline_(tracker->now()) {}

Deadline::Deadline(std::shared_ptr<TimeTracker> sharedTracker, int64_t timeoutNanoseconds)
    : tracker(std::move(sharedTracker)), timeout(timeoutNanoseconds), deadline_(tracker->now()) {}

int64_t Deadline::restart() noexcept {
  stopped_ = false;
  checkCounter_ = 0;
  deadline_ = tracker->now() + timeout;
  return deadline_;
}

int64_t Deadline::rearm() noexcept {
  deadline_ = tracker->now() + timeout;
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
