// detail::Fitter: the cost that advise minimises. It derives a reference step
// response from the target bandwidth and the time constants of the modelled loop
// (an order-c low-pass, delayed by the loop delay) and measures how far the closed
// loop of a trial gain vector follows it: the mean absolute difference over 250
// points of the step response.
//
// A value; copies are independent except for the interrupt flag they share. Used
// on the advisor module's thread (or any single thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "modules/pid_advisor/pid_model.h"

namespace vorlix::detail {

class Fitter {
 public:
  static constexpr uint64_t kPoints = 250;

  // Builds the model, the time window and the reference response. Throws what the
  // model throws (an unsupported input or output), QZInterruptException when the
  // flag is raised during the reference integration.
  Fitter(const DeviceParams& device, const AdvisorParams& params, const std::atomic<bool>& stopFlag, bool wholeLoop);

  // Sets the fitter's P (and I and D where "pid/mode" selects them) from the gain
  // of the uncontrolled loop at the effective target bandwidth.
  void initialGuess();
  // The gains "pid/mode" selects; a derivative-filter time constant of 0 starts at
  // 1e-4 s.
  std::vector<double> startVector();
  // The cost of a gain vector (in the order of "pid/mode"). Throws
  // QZInterruptException when the flag is raised, QZException for a loop the
  // control library refuses.
  double operator()(const std::vector<double>& gains);

  const AdvisorParams& params() const noexcept { return params_; }
  double windowStart() const noexcept { return start_; }
  double windowEnd() const noexcept { return end_; }
  double loopDelay() const noexcept { return loopDelay_; }
  const std::vector<std::pair<double, double>>& referenceResponse() const noexcept { return reference_; }

 private:
  DeviceParams device_;
  AdvisorParams params_;
  const std::atomic<bool>* stopFlag_;
  double start_ = 0.0;
  double end_ = 60.0;
  std::vector<std::pair<double, double>> reference_;
  double loopDelay_ = 0.0;
  bool wholeLoop_ = true;
};

}  // namespace vorlix::detail
