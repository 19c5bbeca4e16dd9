// The step response of a 12th-order loop over 250 points, as the PID advisor asks
// for its response waves, beside the baseline measured in the same iteration: 1500
// bare evaluations M·x + g of the same augmented system (about the six derivative
// evaluations of each of the 249 steps). The ratio is what the stiff solver's
// Jacobians, factorisations and bookkeeping cost on top of the arithmetic itself.
#include <benchmark/benchmark.h>

#include <chrono>

#include "control/state_space.h"

namespace vorlix::control {
namespace {

using Clock = std::chrono::steady_clock;

// A PI controller, an 8th-order demodulator filter, an output stage and a
// second-order device under test, closed with unity feedback: 12 states.
TransferFn twelveStateLoop() {
  const TransferFn pid({1, 5}, {1, 0}, {});
  TransferFn filter({0, 1}, {1e-2, 1}, {});
  filter.power(8);
  const TransferFn output({0, 1}, {1e-3, 1}, {});
  const TransferFn device({0, 0, 1}, {1e-2, 0.1, 1}, {});
  return feedback(mult(mult(pid, filter), mult(output, device)), TransferFn({1}, {1}, {}));
}

void BM_IntegrateStateSpace(benchmark::State& state) {
  const StateSpace model(twelveStateLoop());
  if (model.A().size1() != 12) {
    state.SkipWithError("the loop does not have 12 states");
    return;
  }
  const detail::AugmentedSystem system(model);
  const Vector x(system.size(), 0.5);
  Vector dxdt(system.size());
  constexpr int kEvaluations = 1500;
  std::chrono::duration<double> integrating{0};
  std::chrono::duration<double> evaluating{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = integrateStateSpace(model, 0, 1, 250, 0, nullptr);
    const auto middle = Clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
      system.derivative(x, dxdt);
      benchmark::DoNotOptimize(dxdt.data().begin());
      benchmark::ClobberMemory();
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(response.data());
    integrating += middle - start;
    evaluating += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["integration_us"] = integrating.count() / n * 1e6;
  state.counters["baseline_1500_evaluations_us"] = evaluating.count() / n * 1e6;
  state.counters["ratio_to_baseline"] = integrating.count() / evaluating.count();
}
BENCHMARK(BM_IntegrateStateSpace)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlix::control
