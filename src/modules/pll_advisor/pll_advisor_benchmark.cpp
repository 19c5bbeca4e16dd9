// The advisor's two calculations, each beside the baseline measured in the same
// iteration: one 250-point frequency response of the same loop's closed loop (the
// bode wave alone). The response of a loop whose bandwidth lies near 10 kHz, the
// response of a loop that never falls below -3 dB under 1 MHz (the crossing
// scans run to their limit, about 100000 evaluations each), and searches for two
// targets and orders. Reported in microseconds with the ratio to the baseline;
// the first iteration (cold) apart from the mean of the others (warm).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "modules/common/frequency_grid.h"
#include "modules/pll_advisor/pll_coefficient_search.h"
#include "modules/pll_advisor/pll_loop_model.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kIterations = 8;

struct Loop {
  double kp, ki, kd;
  uint64_t order;
  double demodBandwidth;
  uint64_t rateIndex;
};

// The baseline (one 250-point response of the loop's closed loop), then the work.
void measure(benchmark::State& state, const Loop& loop, const std::function<void()>& work) {
  const std::vector<double> grid = logGrid(std::log10(0.1), std::log10(200000.0), 250);
  Seconds workTime{0};
  Seconds baseTime{0};
  Seconds coldWork{0};
  Seconds coldBase{0};
  bool first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    const PllLoopModel model(loop.kp, loop.ki, loop.kd, loop.order, loop.demodBandwidth, loop.rateIndex);
    auto response = frequencyResponse(model.closedLoop(), grid);
    benchmark::DoNotOptimize(response.data());
    const auto middle = Clock::now();
    work();
    const auto end = Clock::now();
    if (first) {
      coldBase = middle - start;
      coldWork = end - middle;
      first = false;
    } else {
      baseTime += middle - start;
      workTime += end - middle;
    }
  }
  const double warm = static_cast<double>(state.iterations() - 1);
  state.counters["warm_us"] = workTime.count() / warm * 1e6;
  state.counters["warm_baseline_us"] = baseTime.count() / warm * 1e6;
  state.counters["warm_ratio"] = workTime.count() / baseTime.count();
  state.counters["cold_us"] = coldWork.count() * 1e6;
  state.counters["cold_baseline_us"] = coldBase.count() * 1e6;
  state.counters["cold_ratio"] = coldWork.count() / coldBase.count();
}

void responseOf(benchmark::State& state, const Loop& loop) {
  double bandwidth = 0.0;
  measure(state, loop, [&loop, &bandwidth] {
    PllResponse response =
        computePllResponse(loop.kp, loop.ki, loop.kd, loop.order, loop.demodBandwidth, loop.rateIndex);
    bandwidth = response.pllBandwidth;
    // The whole record: a lone double may pass through a general register.
    benchmark::DoNotOptimize(response);
  });
  // Shows which case ran: above 1 MHz, the scans went to their limit.
  state.counters["pllbw_hz"] = bandwidth;
}

void searchFor(benchmark::State& state, double target, int64_t order) {
  PllSearchValues probe;
  probe.targetBandwidth = target;
  probe.order = order;
  searchPllCoefficients(probe);
  const Loop loop{probe.kp, probe.ki, 0.0, static_cast<uint64_t>(probe.order), probe.demodBandwidth, probe.rateIndex};
  measure(state, loop, [target, order] {
    PllSearchValues values;
    values.targetBandwidth = target;
    values.order = order;
    searchPllCoefficients(values);
    benchmark::DoNotOptimize(values);
  });
}

// The coefficients a search for 10 kHz with order 1 gives (kp, ki as found).
void BM_ResponseNearTenKilohertz(benchmark::State& state) {
  PllSearchValues values;
  searchPllCoefficients(values);
  responseOf(state, {values.kp, values.ki, 0.0, 1, values.demodBandwidth, values.rateIndex});
}
// A gain so high that the closed loop stays near 1 up to 1 MHz.
void BM_ResponseWithoutCrossing(benchmark::State& state) { responseOf(state, {1e8, 0.0, 0.0, 1, 1e6, 0}); }
void BM_SearchTenKilohertzOrderOne(benchmark::State& state) { searchFor(state, 10000.0, 1); }
void BM_SearchFiftyKilohertzOrderEight(benchmark::State& state) { searchFor(state, 50000.0, 8); }

BENCHMARK(BM_ResponseNearTenKilohertz)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_ResponseWithoutCrossing)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_SearchTenKilohertzOrderOne)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_SearchFiftyKilohertzOrderEight)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace
}  // namespace vorlix
