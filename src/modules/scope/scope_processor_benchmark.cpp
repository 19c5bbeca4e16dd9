// The scope processors on records of 4 channels × 16384 samples. Moving average:
// each kernel (linear and PCHIP, int16, int32 and float), averaging with the
// trigger between samples, in ns per sample beside a plain scale-and-copy loop of
// the same samples into floats, as a ratio of times (above 1: the kernel is
// slower); the cold figure is the first record (buffers and averages made) over
// the mean. FFT (mode 3, float): one record beside bare single-precision FFTW
// executes of the same lengths with the window applied from a table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "foundation/time_tracker.h"
#include "modules/scope/scope_processor.h"
#include "nodedata/fft_window.h"
#include "nodedata/fftw_plan.h"

namespace vorlix::detail {
namespace {

using Clock = std::chrono::steady_clock;
// A record holds 4 × 16384 = 65536 values over all channels, and the per-sample figures divide by
// that total.
constexpr uint64_t kSamples = 16384;
constexpr uint32_t kChannels = 4;

// Wall time of one call of f. The clock is monotonic, so a change of the system time cannot
// distort a figure.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills only the sample vector that belongs to the format: 0 int16, 1 int32, 2 float. One sine
// runs on through all four channels, and its amplitude of 1000 fits int16, so the three formats
// carry the same signal apart from truncation to whole numbers.
CoreScopeWave makeRecord(uint8_t format) {
  CoreScopeWave w(1.0);
  w.dt = 4.0;
  w.channelenable = {1, 1, 1, 1};
  w.channelCount = kChannels;
  w.totalsamples = kSamples;
  w.sampleCount = kSamples;
  w.segmentCount = 1;
  w.sampleformat = format;
  w.startTimestamp = 1000;
  w.triggertimestamp = 1001;  // a quarter sample after the first
  w.channelscaling = {1.0f, 1.0f, 1.0f, 1.0f};
  w.channeloffset = {0.0, 0.0, 0.0, 0.0};
  const uint64_t n = kChannels * kSamples;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = 1000.0 * std::sin(0.001 * static_cast<double>(i));
    if (format == 0) w.dataInt16.push_back(static_cast<int16_t>(v));
    if (format == 1) w.dataInt32.push_back(static_cast<int32_t>(v));
    if (format == 2) w.dataFloat.push_back(static_cast<float>(v));
  }
  return w;
}

// The processor keeps a reference to settings, so settings is declared before it and destroyed
// after it. Moving a Bench would leave that reference on the old object, so use it where it was
// built.
struct Bench {
  ScopeSettings settings;
  std::shared_ptr<ScopeHistory> history = std::make_shared<ScopeHistory>(true);
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
  std::shared_ptr<TimeTracker> tracker = SharedMaker<TimeTracker>::make();
  std::unique_ptr<ScopeProcessor> processor;
  std::shared_ptr<ScopeChunk> chunk;

  Bench(int32_t mode, int32_t resampling, const CoreScopeWave& record) {
    settings.mode = mode;
    settings.resamplingMode = resampling;
    // Each once() appends an entry. The history is first cut to 2 - 1 = 1 entry, so at most two
    // exist and memory does not grow with the iterations.
    settings.historyLength = 2;
    processor = makeScopeProcessor(settings, history, names, tracker, QZ_VALUE_TYPE_SCOPE_WAVE_EX);
    // In modes 1 and 3 this is the processor's own work chunk, so the record is copied in once
    // here and no later once() times a copy.
    chunk = processor->newRecord(record);
    chunk->samples.back() = record;
  }
  // Each record at segment 0 starts a new history entry.
  void once() { processor->processRecord(*chunk); }
};

template <class S>
const S* dataOf(const CoreScopeWave& w) {
  if constexpr (std::is_same_v<S, int16_t>) return w.dataInt16.data();
  if constexpr (std::is_same_v<S, int32_t>) return w.dataInt32.data();
  if constexpr (std::is_same_v<S, float>) return w.dataFloat.data();
}

template <class S>
void BM_MovingAverageKernel(benchmark::State& state) {
  const auto resampling = static_cast<int32_t>(state.range(0));
  // Must agree with makeRecord, because the two vectors of the other formats stay empty.
  const uint8_t format = std::is_same_v<S, int16_t> ? 0 : (std::is_same_v<S, int32_t> ? 1 : 2);
  const CoreScopeWave record = makeRecord(format);
  Bench bench(1, resampling, record);
  // Has to come before the loop, since any earlier once() would already have made the buffers.
  const double cold = seconds([&] { bench.once(); });
  std::vector<float> copy(kChannels * kSamples);
  const S* in = dataOf<S>(record);
  double kernel = 0, baseline = 0;
  int64_t runs = 0;
  // Kernel and copy alternate within each iteration, so drift in clock speed or load falls on both
  // sums and largely cancels in their ratio.
  for (auto _ : state) {
    kernel += seconds([&] { bench.once(); });
    baseline += seconds([&] {
      const float scale = 1.0f, offset = 0.0f;
      for (uint64_t i = 0; i < copy.size(); ++i) copy[i] = scale * static_cast<float>(in[i]) + offset;
      benchmark::DoNotOptimize(copy.data());
    });
    ++runs;
  }
  const double samples = static_cast<double>(kChannels * kSamples) * static_cast<double>(runs);
  state.counters["kernel_ns_per_sample"] = 1e9 * kernel / samples;
  state.counters["copy_ns_per_sample"] = 1e9 * baseline / samples;
  state.counters["kernel_over_copy"] = kernel / baseline;
  state.counters["cold_first_over_mean"] = cold / (kernel / static_cast<double>(runs));
}

void BM_FftRecord(benchmark::State& state) {
  const CoreScopeWave record = makeRecord(2);
  Bench bench(3, 0, record);
  // This reaches the finished processor because it refers to bench.settings. It must precede the
  // cold run, which then includes making the window.
  bench.settings.fftWindow = hannWindow;
  const double cold = seconds([&] { bench.once(); });
  RealToComplexFloatFft bare;
  bare.prepare(kSamples);
  const auto window = makeFftWindow(hannWindow, kSamples);
  std::vector<float> coefficients(kSamples);
  // The table is made outside the timed part, so the baseline pays one multiplication per sample
  // and no window evaluation.
  for (uint64_t k = 0; k < kSamples; ++k) coefficients[k] = static_cast<float>(window->coefficient(k));
  double processing = 0, baseline = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    processing += seconds([&] { bench.once(); });
    baseline += seconds([&] {
      for (uint32_t c = 0; c < kChannels; ++c) {
        const float* y = record.dataFloat.data() + c * kSamples;
        for (uint64_t k = 0; k < kSamples; ++k) bare.setRealInput(k, coefficients[k] * y[k]);
        bare.execute();
        benchmark::DoNotOptimize(bare.output.data());
      }
    });
    ++runs;
  }
  state.counters["record_us"] = 1e6 * processing / runs;
  state.counters["bare_executes_us"] = 1e6 * baseline / runs;
  state.counters["record_over_bare"] = processing / baseline;
  state.counters["cold_first_over_bare"] = cold / (baseline / runs);
}

// With a fixed iteration count the library does not repeat the function with growing counts to
// find one, so the cold figure comes from one fresh Bench.
BENCHMARK_TEMPLATE(BM_MovingAverageKernel, int16_t)->ArgName("pchip")->Arg(0)->Arg(1)->Iterations(200);
BENCHMARK_TEMPLATE(BM_MovingAverageKernel, int32_t)->ArgName("pchip")->Arg(0)->Arg(1)->Iterations(200);
BENCHMARK_TEMPLATE(BM_MovingAverageKernel, float)->ArgName("pchip")->Arg(0)->Arg(1)->Iterations(200);
BENCHMARK(BM_FftRecord)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace vorlix::detail
