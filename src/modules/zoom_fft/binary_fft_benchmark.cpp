// The zoom FFT engine at 2^16 and 2^20 points (Hann window, complex mode).
// Per full transform: the engine's time (it builds a fresh window each time,
// then fills the input from the ring and executes), the window build alone, and
// as the baseline a bare FFTW execute whose input is filled from a precomputed
// window. The cold figure is the engine's first full transform, plan included.
// Then appending: the engine's samples per second beside a plain copy of the
// same samples into a ring, as a ratio of times (above 1: the engine is slower),
// over the whole run and once the engine's ring is full; the cold figure is the
// first event against the mean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/zoom_fft/binary_fft.h"
#include "nodedata/fft_window.h"
#include "nodedata/fftw_plan.h"
#include "nodedata/qz_event.h"
#include "session/qz_event_records.h"

namespace vorlix::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEventSamples = 4096;
constexpr uint64_t kSpacing = 12800;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An event of demodulator samples following `first`.
void fillEvent(QZEvent& event, uint64_t first) {
  event.valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
  event.count = kEventSamples;
  event.value = event.data;
  for (uint32_t i = 0; i < kEventSamples; ++i) {
    QZDemodSample s{};
    s.timeStamp = (first + i) * kSpacing;
    s.x = std::cos(0.01 * static_cast<double>(first + i));
    s.y = std::sin(0.01 * static_cast<double>(first + i));
    std::memcpy(event.data + i * sizeof s, &s, sizeof s);
  }
}

void BM_ZoomFFTTransform(benchmark::State& state) {
  const auto bit = static_cast<uint64_t>(state.range(0));
  const uint64_t n = uint64_t{1} << bit;
  auto event = std::make_unique<QZEvent>();
  const uint64_t bytes = uint64_t{kEventSamples} * sizeof(QZDemodSample);

  // Fill the ring; the engine then owes one full transform.
  BinaryFFT engine(bit, 0, false, 0.0, 0, 1e-3, 4, 1 / 210e6, hannWindow);
  uint64_t next = 1;
  for (uint64_t held = 0; held < n; held += kEventSamples, next += kEventSamples) {
    fillEvent(*event, next);
    engine.append(*event, bytes);
    while (engine.transformDue() && !engine.complete()) engine.doFFT();
  }
  double cold = 0.0;
  if (engine.complete()) cold = seconds([&] { engine.doFFT(); });

  ComplexToComplexDoubleFft bare;
  bare.prepare(n);
  const auto window = makeFftWindow(hannWindow, n);
  std::vector<double> coefficients(n);
  for (uint64_t k = 0; k < n; ++k) coefficients[k] = window->coefficient(k);
  std::vector<std::complex<double>> ring(n, {0.5, 0.25});

  double transform = 0, windowBuild = 0, baseline = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    transform += seconds([&] { engine.doFFT(); });
    windowBuild += seconds([&] { benchmark::DoNotOptimize(makeFftWindow(hannWindow, n)); });
    baseline += seconds([&] {
      for (uint64_t k = 0; k < n; ++k) bare.setComplexInput(k, coefficients[k] * ring[k].real(), coefficients[k] * ring[k].imag());
      bare.execute();
      benchmark::DoNotOptimize(bare.output.data());
    });
    ++runs;
  }
  state.counters["bare_execute_ms"] = 1e3 * baseline / runs;
  state.counters["transform_ms"] = 1e3 * transform / runs;
  state.counters["window_build_ms"] = 1e3 * windowBuild / runs;
  state.counters["transform_over_bare"] = transform / baseline;
  state.counters["window_build_over_bare"] = windowBuild / baseline;
  state.counters["execute_part_over_bare"] = (transform - windowBuild) / baseline;
  state.counters["cold_first_over_bare"] = cold / (baseline / runs);
}

void BM_ZoomFFTAppend(benchmark::State& state) {
  const auto bit = static_cast<uint64_t>(state.range(0));
  const uint64_t n = uint64_t{1} << bit;
  auto event = std::make_unique<QZEvent>();
  const uint64_t bytes = uint64_t{kEventSamples} * sizeof(QZDemodSample);
  BinaryFFT engine(bit, 0, false, 0.0, 0, 1e-3, 4, 1 / 210e6, hannWindow);
  std::vector<std::complex<double>> ring(n);
  uint64_t position = 0;
  uint64_t next = 1;
  double appendSeconds = 0, copySeconds = 0, coldSeconds = 0;
  // Once the ring is full it is overwritten in place.
  double steadyAppend = 0, steadyCopy = 0;
  uint64_t samples = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    fillEvent(*event, next);
    next += kEventSamples;
    state.ResumeTiming();
    const double a = seconds([&] { engine.append(*event, bytes); });
    if (first) {
      coldSeconds = a;
      first = false;
    }
    appendSeconds += a;
    const double c = seconds([&] {
      const auto* records = static_cast<const uint8_t*>(event->value);
      for (uint32_t i = 0; i < kEventSamples; ++i) {
        QZDemodSample s;
        std::memcpy(&s, records + i * sizeof s, sizeof s);
        ring[position] = {s.x, s.y};
        if (++position == n) position = 0;
      }
      benchmark::DoNotOptimize(ring.data());
    });
    copySeconds += c;
    if (samples >= n) {
      steadyAppend += a;
      steadyCopy += c;
    }
    samples += kEventSamples;
  }
  state.counters["append_samples_per_s"] = static_cast<double>(samples) / appendSeconds;
  state.counters["ring_copy_samples_per_s"] = static_cast<double>(samples) / copySeconds;
  state.counters["append_over_ring_copy"] = appendSeconds / copySeconds;
  state.counters["full_ring_append_over_ring_copy"] = steadyAppend / steadyCopy;
  state.counters["cold_first_event_over_mean"] = coldSeconds / (appendSeconds / static_cast<double>(samples / kEventSamples));
}

BENCHMARK(BM_ZoomFFTTransform)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ZoomFFTAppend)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace vorlix::detail
