// Reads of device information (time bases, demodulator rates) that failed,
// remembered per node so that a failing read reaches the data server at most once
// per retry interval instead of once for every new node of every poll: each read
// is a synchronous get that waits behind whatever stream data is queued.
// Used by the one thread that uses the session.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorlix {

class TimeTracker;

class LookupFailures {
 public:
  static constexpr int64_t kRetryIntervalNanoseconds = 10'000'000'000;

  // Ages the failures on this clock (refreshed at every use).
  explicit LookupFailures(std::shared_ptr<TimeTracker> clock);
  ~LookupFailures();

  // While a failed read of `node` is younger than the retry interval: rethrows
  // the exception it ended with, or returns the unusable value it gave. Otherwise
  // nothing, and the caller asks the server.
  std::optional<double> recall(const std::string& node);
  void remember(const std::string& node, std::exception_ptr error);
  void remember(const std::string& node, double unusableValue);
  void forget(const std::string& node) noexcept { failures_.erase(node); }
  // Forgets every failure (a new connection may answer).
  void clear() noexcept { failures_.clear(); }

 private:
  struct Failure {
    int64_t at = 0;
    std::exception_ptr error;
    double value = 0;
  };

  std::shared_ptr<TimeTracker> clock_;
  std::map<std::string, Failure> failures_;
};

}  // namespace vorlix
