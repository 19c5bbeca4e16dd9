// Each stage of the precompensation model, forward and inverse, and the two full
// chains on step waves of 1e6 and 1e7 samples, each beside the baseline measured
// in the same iteration: a plain copy of the wave. Reported in nanoseconds per
// sample with the ratio to the copy; the first iteration (fresh pages, cold
// caches) apart from the mean of the others.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "modules/precompensation_advisor/precomp_filter_model.h"

namespace vorlix::precomp {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One cold iteration and three warm ones. At least two are needed, because measure divides by the
// number of iterations less one.
constexpr int kIterations = 4;
constexpr double kFs = 2.4e9;

std::vector<double> step(int64_t samples) {
  std::vector<double> wave(static_cast<size_t>(samples), 0.0);
  // Sample 97 is the second of its block of 8, so the edge falls inside a block and not on its
  // border.
  for (size_t i = 97; i < wave.size(); ++i) wave[i] = 1;
  return wave;
}

ChainSettings allEnabled() {
  ChainSettings settings;
  settings.fs = kFs;
  settings.exponentialEnabled.fill(true);
  for (int n = 0; n < kExponentialCount; ++n) {
    // The eight stages get time constants near 1e-7 to 8e-7 s, snapped first so that the forward
    // and inverse stages work from realisable values.
    const ExponentialSetting snapped = snapExponential(1e-7 * (n + 1), 0.05, kFs);
    settings.timeConstant[n] = snapped.timeConstant;
    settings.amplitude[n] = snapped.amplitude;
  }
  settings.highpassEnabled = true;
  settings.highpassTimeConstant = snapHighpassTimeConstant(1e-3, kFs);
  settings.bounceEnabled = true;
  settings.bounceDelay = snapBounceDelay(1e-3, kFs);  // the longest: 248 samples
  settings.bounceAmplitude = 0.1;
  settings.firEnabled = true;
  // Nonzero values throughout, since filterWave skips zeros and would otherwise do less than the
  // full 72 taps of work. The other 71 taps sum to about 0.71, below the leading 0.9, which keeps
  // the inverse recursion from growing.
  std::vector<double> fir(kFirCoefficientCount, 0.01);
  fir[0] = 0.9;
  settings.firCoefficients = boundFirCoefficients(fir);
  return settings;
}

// The copy of the wave (the baseline), then the stage on that copy.
void measure(benchmark::State& state, const std::function<void(std::vector<double>&)>& stage) {
  // Built once outside the timed loop; the iterations only copy it.
  const std::vector<double> input = step(state.range(0));
  Seconds stageTime{0};
  Seconds copyTime{0};
  Seconds coldStage{0};
  Seconds coldCopy{0};
  bool first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<double> copy = input;
    // Keeps the compiler from dropping the copy or moving its writes past the next clock reading.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto middle = Clock::now();
    // The stage works on the copy just made, so its time holds no copy.
    std::vector<double> wave = std::move(copy);
    stage(wave);
    benchmark::DoNotOptimize(wave.data());
    benchmark::ClobberMemory();
    // Read before the wave is destroyed, so freeing the buffer counts towards neither time.
    const auto end = Clock::now();
    if (first) {
      coldCopy = middle - start;
      coldStage = end - middle;
      first = false;
    } else {
      copyTime += middle - start;
      stageTime += end - middle;
    }
  }
  const double samples = static_cast<double>(input.size());
  // The first iteration is held in the cold values and is left out of the divisor: 4 iterations
  // give 3.
  const double warm = static_cast<double>(state.iterations() - 1);
  // Seconds per iteration and sample, turned into nanoseconds: 0.006 s over 3 iterations of 1e6
  // samples is 2 ns.
  state.counters["warm_ns_per_sample"] = stageTime.count() / warm / samples * 1e9;
  state.counters["warm_copy_ns_per_sample"] = copyTime.count() / warm / samples * 1e9;
  // The totals can be divided directly, as both cover the same iterations and samples.
  state.counters["warm_ratio"] = stageTime.count() / copyTime.count();
  state.counters["cold_ns_per_sample"] = coldStage.count() / samples * 1e9;
  state.counters["cold_copy_ns_per_sample"] = coldCopy.count() / samples * 1e9;
  state.counters["cold_ratio"] = coldStage.count() / coldCopy.count();
}

// Built once during static initialisation, so snapping is not timed. The lambdas below capture
// nothing and read it as a global.
const ChainSettings kSettings = allEnabled();

// With an empty stage, the stage time shows what the measurement itself costs: the move of the
// vector and the call through std::function.
void BM_Copy(benchmark::State& state) {
  measure(state, [](std::vector<double>&) {});
}
void BM_HighpassForward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) { applyHighpassFilter(w, kSettings.highpassTimeConstant, kFs); });
}
void BM_BounceForward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) {
    applyBounceFilter(w, kSettings.bounceDelay, kSettings.bounceAmplitude, kFs);
  });
}
void BM_ExponentialForward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) {
    applyExponentialFilter(w, kSettings.timeConstant[0], kSettings.amplitude[0], kFs);
  });
}
// Building the taps falls within the timed stage, as it does in forwardChain.
void BM_FirForward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) { filterWave({1}, firTaps(kSettings.firCoefficients), w); });
}
void BM_ExponentialBackward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) {
    // The pair is const, so filterWave's by-value parameters copy both vectors, where
    // backwardChain moves them. For two coefficients each this hardly counts against the wave.
    const CoefficientPair pair = exponentialCoefficients(kSettings.timeConstant[0], kSettings.amplitude[0], kFs);
    filterWave(pair.a, pair.b, w);
  });
}
void BM_HighpassBackward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) {
    const CoefficientPair pair = highpassCoefficients(kSettings.highpassTimeConstant, kFs);
    filterWave(pair.a, pair.b, w);
  });
}
void BM_BounceBackward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) {
    // The delay of 248 samples is shorter than the wave, so the full vector of 249 coefficients is
    // built, of which filterWave keeps one feedback term.
    const CoefficientPair pair = bounceCoefficients(kSettings.bounceDelay, kSettings.bounceAmplitude, kFs, w.size());
    filterWave(pair.a, pair.b, w);
  });
}
void BM_FirBackward(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) { filterWave(firTaps(kSettings.firCoefficients), {1}, w); });
}
// Runs eleven stages in a row: high-pass, bounce, eight exponentials and the FIR.
void BM_ForwardChain(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) { forwardChain(kSettings, w); });
}
void BM_BackwardChain(benchmark::State& state) {
  measure(state, [](std::vector<double>& w) { backwardChain(kSettings, w); });
}

// The fixed iteration count stops the library from choosing its own, which would change the share
// of warm iterations. The library's own time column covers copy and stage together; the counters
// set in measure keep them apart.
#define VORLIX_PRECOMP_BENCHMARK(name) \
  BENCHMARK(name)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(kIterations)
VORLIX_PRECOMP_BENCHMARK(BM_Copy);
VORLIX_PRECOMP_BENCHMARK(BM_HighpassForward);
VORLIX_PRECOMP_BENCHMARK(BM_BounceForward);
VORLIX_PRECOMP_BENCHMARK(BM_ExponentialForward);
VORLIX_PRECOMP_BENCHMARK(BM_FirForward);
VORLIX_PRECOMP_BENCHMARK(BM_ExponentialBackward);
VORLIX_PRECOMP_BENCHMARK(BM_HighpassBackward);
VORLIX_PRECOMP_BENCHMARK(BM_BounceBackward);
VORLIX_PRECOMP_BENCHMARK(BM_FirBackward);
VORLIX_PRECOMP_BENCHMARK(BM_ForwardChain);
VORLIX_PRECOMP_BENCHMARK(BM_BackwardChain);

}  // namespace
}  // namespace vorlix::precomp
