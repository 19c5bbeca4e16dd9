// What advise costs: fitter evaluations per second, and a whole default advise
// (fitter, initial guess and the Nelder-Mead fit on a Vesk device, target 10 kHz),
// each beside the baseline measured in the same iteration: one 250-point step
// response integration of the same closed loop over the fitter's window. The first
// iteration (cold) is reported apart from the mean of the others (warm), with the
// ratio to the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "control/state_space.h"
#include "control/transfer_fn.h"
#include "modules/pid_advisor/minimize.h"
#include "modules/pid_advisor/pid_fitter.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kIterations = 6;
constexpr int kEvaluationsPerIteration = 200;

detail::DeviceParams veskDevice() {
  detail::DeviceParams device;
  device.setDeviceType("VeskLI");
  return device;
}

// One 250-point integration of the closed loop the fitter integrates for the
// default gains.
void integrateOnce(const detail::Fitter& fitter, const std::atomic<bool>& stop) {
  const detail::PidModel model(veskDevice(), fitter.params());
  const control::TransferFn closed =
      control::feedback(control::pade(model.forwardPath(true)), control::pade(model.feedbackPath(true)));
  auto response = control::integrateStateSpace(control::StateSpace(closed), fitter.windowStart(),
                                               fitter.windowEnd(), detail::Fitter::kPoints, 0.0, &stop);
  benchmark::DoNotOptimize(response.data());
}

struct Timing {
  Seconds cold{0};
  Seconds coldBaseline{0};
  Seconds warm{0};
  Seconds warmBaseline{0};
  int64_t warmCount = 0;

  void add(bool first, Seconds baseline, Seconds work) {
    if (first) {
      coldBaseline = baseline;
      cold = work;
      return;
    }
    warmBaseline += baseline;
    warm += work;
    ++warmCount;
  }
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(warmCount);
    state.counters["cold_ms"] = cold.count() * 1e3;
    state.counters["cold_baseline_ms"] = coldBaseline.count() * 1e3;
    state.counters["cold_ratio"] = cold.count() / coldBaseline.count();
    state.counters["warm_ms"] = warm.count() / n * 1e3;
    state.counters["warm_baseline_ms"] = warmBaseline.count() / n * 1e3;
    state.counters["warm_ratio"] = warm.count() / warmBaseline.count();
  }
};

// Runs the baseline and then the work in every iteration.
Timing timeAgainstBaseline(benchmark::State& state, const std::function<void()>& work) {
  const std::atomic<bool> stop{false};
  const detail::Fitter reference(veskDevice(), detail::AdvisorParams(), stop, true);
  Timing timing;
  bool first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    integrateOnce(reference, stop);
    const auto middle = Clock::now();
    work();
    const auto end = Clock::now();
    timing.add(first, middle - start, end - middle);
    first = false;
  }
  return timing;
}

void BM_FitterEvaluations(benchmark::State& state) {
  const std::atomic<bool> stop{false};
  detail::Fitter fitter(veskDevice(), detail::AdvisorParams(), stop, true);
  const std::vector<double> gains = fitter.startVector();
  Timing timing = timeAgainstBaseline(state, [&] {
    for (int k = 0; k < kEvaluationsPerIteration; ++k) benchmark::DoNotOptimize(fitter(gains));
  });
  timing.report(state);
  state.counters["warm_evaluations_per_s"] =
      kEvaluationsPerIteration * static_cast<double>(timing.warmCount) / timing.warm.count();
  state.counters["cold_evaluations_per_s"] = kEvaluationsPerIteration / timing.cold.count();
}

void BM_DefaultAdvise(benchmark::State& state) {
  const std::atomic<bool> stop{false};
  Timing timing = timeAgainstBaseline(state, [&] {
    detail::Fitter fitter(veskDevice(), detail::AdvisorParams(), stop, true);
    fitter.initialGuess();
    auto best = minimize(fitter, fitter.startVector(), 2.220446049250313e-8, {}, 100000, {});
    benchmark::DoNotOptimize(best.data());
  });
  timing.report(state);
}

BENCHMARK(BM_FitterEvaluations)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DefaultAdvise)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace
}  // namespace vorlix
