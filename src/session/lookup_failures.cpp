/*
 * Stamps each failure with the clock's time when it is remembered, and drops it only when recall
 * next finds it too old.
 */
#include "session/lookup_failures.h"

#include <utility>

#include "foundation/time_tracker.h"

namespace vorlix {

LookupFailures::LookupFailures(std::shared_ptr<TimeTracker> clock) : clock_(std::move(clock)) {}

LookupFailures::~LookupFailures() = default;

std::optional<double> LookupFailures::recall(const std::string& node) {
  const auto failure = failures_.find(node);
  if (failure == failures_.end()) return std::nullopt;
  // A failure aged exactly ten seconds has already expired.
  if (clock_->update() - failure->second.at >= kRetryIntervalNanoseconds) {
    failures_.erase(failure);
    return std::nullopt;
  }
  // A null exception marks a remembered value; rethrowing null would be undefined behaviour.
  if (failure->second.error) std::rethrow_exception(failure->second.error);
  return failure->second.value;
}

void LookupFailures::remember(const std::string& node, std::exception_ptr error) {
  // Replaces an earlier failure of the node, restarting its interval.
  failures_[node] = Failure{clock_->update(), std::move(error), 0};
}

void LookupFailures::remember(const std::string& node, double unusableValue) {
  failures_[node] = Failure{clock_->update(), nullptr, unusableValue};
}

}  // namespace vorlix
