// detail::Tuner: the cost that tune minimises on the running instrument. An
// evaluation writes the trial gains into the device PID, then averages the PID's
// error stream for "tuner/averagetime" seconds; the cost is the squared variance
// plus the squared mean of the error.
//
// Each trial gain is kept finite, of its start value's sign and within a factor of
// 10 of it (a start of 0 stays 0); the derivative-filter time constant also stays
// inside the interval the device takes. The clamps are logged at debug level.
//
// The error stream is subscribed from construction to destruction; copies share
// the event buffer, and every destruction unsubscribes. Used on the advisor
// module's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/placeholder_replacer.h"
#include "modules/pid_advisor/pid_model.h"

namespace vorlix {

class ClientSession;
struct QZEvent;

namespace detail {

class Tuner {
 public:
  // Subscribes "/$device$/pids/$pid$/stream/error" and sets its stream rate to
  // 220000/s. Throws what the session throws.
  Tuner(ClientSession& session, const std::string& device, uint64_t pidIndex, const DeviceParams& deviceParams,
        const AdvisorParams& params, const std::atomic<bool>& stopFlag);
  Tuner(const Tuner& other);
  Tuner& operator=(const Tuner&) = delete;
  // Unsubscribes the error stream; a failure is logged at warning level.
  ~Tuner();

  // The device's current gains for the bits of "tuner/mode"; they also become the
  // start values that bound every trial. Throws what the session throws.
  std::vector<double> readStartVector();
  // The trial bounded as described above.
  std::vector<double> bounded(const std::vector<double>& gains) const;
  // Writes the gains as they are (the start vector back, or a bounded best vector).
  void writeGains(const std::vector<double>& gains);
  // Writes the bounded trial and measures its cost over "tuner/averagetime" times
  // the stream rate samples, at least one. Throws QZInterruptException when the
  // flag is raised before the trial or while it waits for data, and what the
  // session throws.
  double operator()(const std::vector<double>& gains);

 private:
  std::string path(const std::string& pattern) const;

  ClientSession& session_;
  std::string device_;
  uint64_t pidIndex_;
  PlaceholderReplacer replacer_;
  DeviceParams deviceParams_;
  AdvisorParams params_;
  const std::atomic<bool>* stopFlag_;
  std::shared_ptr<QZEvent> event_;
  std::vector<double> start_;
};

}  // namespace detail
}  // namespace vorlix
