// What the waveform functions cost as a program grows. Two figures, each a ratio
// measured in the same run:
//  - calls: 1,000 and 10,000 distinct sine calls on a fresh table (each computed
//    and registered after its lookup), then the same calls once more (each
//    answered from the table); the ratio of the large to the small run is 10 when
//    the work grows linearly;
//  - samples: sine, gauss and randomGauss of 1M, 4M and 16M samples, each
//    through callByName into a fresh table, in samples per second and as the
//    time over that of a plain loop filling a vector of as many doubles.
// Every run starts with cold caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/testsupport/cold_timing.h"

namespace {

using namespace vorlix::compiler;
using testsupport::Fastest;

const DeviceConstants& constants() {
  static const DeviceConstants deviceConstants = getDeviceConstants(AwgDeviceType::DorvanSG);
  return deviceConstants;
}

std::vector<Value> sineArguments(int i) { return {Value(64), Value(0.0), Value(1.0 + i * 1e-3)}; }

// The distinct calls, then the same calls repeated, on one fresh table.
void sineCalls(int count, double& distinct, double& repeated) {
  auto table = std::make_shared<Wavetable>(constants(), 0, 0, "");
  WaveformGenerator generator(table, [](const std::string&) {});
  distinct = testsupport::coldSeconds([&] {
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(generator.callByName("sine", sineArguments(i)));
    }
  });
  repeated = testsupport::coldSeconds([&] {
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(generator.callByName("sine", sineArguments(i)));
    }
  });
}

void BM_WaveformCallScaling(benchmark::State& state) {
  Fastest distinctSmall, distinctLarge, repeatedSmall, repeatedLarge;
  for (auto _ : state) {
    double distinct = 0;
    double repeated = 0;
    sineCalls(1000, distinct, repeated);
    distinctSmall.add(distinct);
    repeatedSmall.add(repeated);
    sineCalls(10000, distinct, repeated);
    distinctLarge.add(distinct);
    repeatedLarge.add(repeated);
  }
  state.counters["distinct_1000_ms"] = 1e3 * distinctSmall.seconds;
  state.counters["distinct_10000_over_1000"] = distinctLarge.seconds / distinctSmall.seconds;
  state.counters["repeated_1000_ms"] = 1e3 * repeatedSmall.seconds;
  state.counters["repeated_10000_over_1000"] = repeatedLarge.seconds / repeatedSmall.seconds;
}

// The baseline: a plain loop filling a vector of n doubles.
double plainFill(uint32_t n) {
  return testsupport::coldSeconds([&] {
    std::vector<double> samples;
    samples.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      samples.push_back(i * 0.5);
    }
    benchmark::DoNotOptimize(samples.data());
  });
}

double generated(const std::string& name, const std::vector<Value>& arguments) {
  auto table = std::make_shared<Wavetable>(constants(), 0, 0, "");
  // The rates are measured on waves longer than the DorvanSG's wave memory holds.
  table->setMaxWaveformBytes(uint64_t{1} << 32);
  WaveformGenerator generator(table, [](const std::string&) {});
  compilerThreadState().random.seed(5489);
  return testsupport::coldSeconds([&] { benchmark::DoNotOptimize(generator.callByName(name, arguments)); });
}

void BM_WaveformSampleRate(benchmark::State& state) {
  const uint32_t sizes[] = {1U << 20, 1U << 22, 1U << 24};
  const char* names[] = {"sine", "gauss", "randomGauss"};
  Fastest fill[3];
  Fastest made[3][3];
  for (auto _ : state) {
    for (int s = 0; s < 3; ++s) {
      const uint32_t n = sizes[s];
      fill[s].add(plainFill(n));
      made[0][s].add(generated("sine", {Value(n), Value(0.0), Value(100.0)}));
      made[1][s].add(generated("gauss", {Value(n), Value(n / 2.0), Value(n / 8.0)}));
      made[2][s].add(generated("randomGauss", {Value(n), Value(0.0), Value(0.25)}));
    }
  }
  const char* sizeNames[] = {"1M", "4M", "16M"};
  for (int s = 0; s < 3; ++s) {
    state.counters[std::string("fill_") + sizeNames[s] + "_Msamples_per_s"] = sizes[s] / fill[s].seconds / 1e6;
    for (int f = 0; f < 3; ++f) {
      const std::string key = std::string(names[f]) + "_" + sizeNames[s];
      state.counters[key + "_Msamples_per_s"] = sizes[s] / made[f][s].seconds / 1e6;
      state.counters[key + "_over_fill"] = made[f][s].seconds / fill[s].seconds;
    }
  }
}

BENCHMARK(BM_WaveformCallScaling)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WaveformSampleRate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
