// The three stored-form operations of a full compensation (36 traces of 1500
// points, as the impedance module makes them at its largest), each beside the
// baseline measured in the same iteration: every double of the data formatted
// with std::to_chars (8 significant digits) into one buffer. The ratio is what
// the layout, the parsing into a property tree and the conversions cost on top of
// the bare number formatting. The first iteration (fresh allocations, cold
// caches) is reported apart from the mean of the others.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <complex>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kTraces = 36;
constexpr int kPoints = 1500;
// The first is the cold one; the others give the warm mean.
constexpr int kIterations = 6;

CalibTraces fullCompensation() {
  CalibTraces data;
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_SOL;
  data.DEVICE = "dev3001";
  data.TIME = "2024/05/06 07:08:09";
  data.COMMENT = "benchmark";
  data.START = 1000;
  data.STOP = 5e6;
  data.POINTS = kPoints;
  data.COMPDELAY = {1.234e-9, 2.345e-9, 3.456e-9};
  data.defaultFreqLimits();
  for (int t = 0; t < kTraces; ++t) {
    CalibTrace trace("", kPoints);
    trace.VOLTAGERANGES = {3.0F};
    trace.CURRENTRANGES = {static_cast<float>(std::pow(10.0, -1 - t % 8))};
    trace.EXTCURRENTGAIN = 100.0F;
    trace.SHORTRL = trace.SHORT2TRL = {0.0, 1e-9};
    trace.OPENRC = trace.OPEN2TRC = {1e9, 1e-12};
    trace.LOADRC = trace.LOAD2TRC = {100.0 * (t + 1), 0.0};
    for (int k = 0; k < kPoints; ++k) {
      const double f = 1000.0 * std::pow(5000.0, k / (kPoints - 1.0));
      trace.FREQUENCY[k] = f;
      for (uint64_t step : kCalibStepLists) {
        const std::complex<double> pole(1.0, f / (1e5 * (static_cast<double>(step) + 1.0)));
        trace.stepList(step)[k] = (100.0 * (t + 1)) / pole;
      }
    }
    data.traces.push_back(std::move(trace));
  }
  return data;
}

// Every double the text form carries (lists and pairs; header and scalars are
// negligible beside them).
std::vector<double> doublesOf(const CalibTraces& data) {
  std::vector<double> values;
  for (const CalibTrace& trace : data.traces) {
    values.insert(values.end(), trace.FREQUENCY.begin(), trace.FREQUENCY.end());
    for (uint64_t step : kCalibStepLists) {
      for (const auto& value : trace.stepList(step)) {
        values.push_back(value.real());
        values.push_back(value.imag());
      }
    }
  }
  return values;
}

size_t formatAll(const std::vector<double>& values, std::vector<char>& buffer) {
  char* out = buffer.data();
  char* const end = buffer.data() + buffer.size();
  for (double value : values) {
    out = std::to_chars(out, end, value, std::chars_format::general, 8).ptr;
    *out++ = ',';
  }
  return static_cast<size_t>(out - buffer.data());
}

// Runs `operation` and the baseline once per iteration and reports both, the
// first iteration apart.
template <class Operation>
void measureAgainstToChars(benchmark::State& state, const CalibTraces& data, Operation operation) {
  const std::vector<double> values = doublesOf(data);
  std::vector<char> buffer(values.size() * 32);
  Seconds operationTime{0};
  Seconds baselineTime{0};
  Seconds coldOperation{0};
  Seconds coldBaseline{0};
  bool first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    operation();
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(formatAll(values, buffer));
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    if (first) {
      coldOperation = middle - start;
      coldBaseline = end - middle;
      first = false;
    } else {
      operationTime += middle - start;
      baselineTime += end - middle;
    }
  }
  const double n = static_cast<double>(state.iterations() - 1);
  state.counters["doubles"] = static_cast<double>(values.size());
  state.counters["warm_ms"] = operationTime.count() / n * 1e3;
  state.counters["warm_to_chars_ms"] = baselineTime.count() / n * 1e3;
  state.counters["warm_ratio"] = operationTime.count() / baselineTime.count();
  state.counters["cold_ms"] = coldOperation.count() * 1e3;
  state.counters["cold_to_chars_ms"] = coldBaseline.count() * 1e3;
  state.counters["cold_ratio"] = coldOperation.count() / coldBaseline.count();
}

void BM_WriteCalibTraceJSON(benchmark::State& state) {
  const CalibTraces data = fullCompensation();
  size_t bytes = 0;
  measureAgainstToChars(state, data, [&] {
    std::vector<uint8_t> text;
    data.writeCalibTraceJSON(text);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteCalibTraceJSON)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

void BM_ParseCalibTraceJSON(benchmark::State& state) {
  const CalibTraces data = fullCompensation();
  std::vector<uint8_t> text;
  data.writeCalibTraceJSON(text);
  bool complete = true;
  measureAgainstToChars(state, data, [&] {
    CalibTraces read;
    read.parseCalibTraceJSON(text, "dev3001");
    complete = complete && read.traces.size() == kTraces;
    benchmark::DoNotOptimize(read.traces.data());
  });
  if (!complete) state.SkipWithError("the text did not read back into 36 traces");
}
BENCHMARK(BM_ParseCalibTraceJSON)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

void BM_WriteCalibTraceBinary(benchmark::State& state) {
  const CalibTraces data = fullCompensation();
  size_t bytes = 0;
  measureAgainstToChars(state, data, [&] {
    std::vector<uint8_t> image;
    data.writeCalibTraceBinary(image);
    bytes = image.size();
    benchmark::DoNotOptimize(image.data());
  });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteCalibTraceBinary)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace
}  // namespace vorlix
