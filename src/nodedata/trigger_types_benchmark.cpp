// The analog edge trigger over 1e7 demodulator samples (x of a 10 Hz tone at
// 16.4 kSa/s), input filter off and at 100 Hz, as samples per second beside
// the baseline: a plain loop that reads the same source value of every sample
// of the same events (bounds check and value getter included) and sums it. The
// ratio is trigger time over baseline time (above 1: the trigger is slower).
// The cold figure is the first event against the mean event. The digital and
// hardware triggers run over the same samples, whose DIO and trigger words flip
// bit 0 every 100 samples, against the same baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "nodedata/event_reader.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/sample_traits.h"
#include "nodedata/trigger_types.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTotalSamples = 10'000'000;
constexpr uint32_t kEventSamples = 65536;  // a full event of demodulator samples
constexpr uint64_t kSpacing = 12800;
constexpr double kTimeBase = 1 / 210e6;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fillEvent(QZEvent& event, uint64_t first, uint32_t count) {
  event.valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
  event.count = count;
  event.value = event.data;
  std::memcpy(event.path, "/dev1/demods/0/sample", 22);
  for (uint32_t i = 0; i < count; ++i) {
    CoreDemodSample s{};
    s.timestamp = (first + i) * kSpacing;
    const double t = static_cast<double>(s.timestamp) * kTimeBase;
    s.x = 0.1 * std::cos(2 * M_PI * 10 * t);
    s.y = 0.1 * std::sin(2 * M_PI * 10 * t);
    s.dio = s.trigger = static_cast<uint32_t>(((first + i) / 100) & 1);
    std::memcpy(event.data + uint64_t{i} * sizeof s, &s, sizeof s);
  }
}

double sourceSum(const QZEvent& event, uint64_t bytes, int64_t source) {
  const detail::EventReader in(event, bytes);
  in.require(uint64_t{in.count()} * sizeof(CoreDemodSample), "samples");
  double sum = 0;
  for (uint32_t i = 0; i < in.count(); ++i) {
    const CoreDemodSample s = detail::TimestampedElement<CoreDemodSample>::read(in.data() + i * sizeof(CoreDemodSample));
    sum += getDemodSampleValue(s, source);
  }
  return sum;
}

void BM_AnalogEdgeTrigger(benchmark::State& state) {
  const double bandwidth = static_cast<double>(state.range(0));
  auto event = std::make_unique<QZEvent>();
  for (auto _ : state) {
    TriggerParams params;
    params.source = 0;
    params.bandwidth = bandwidth;
    params.endless = true;
    params.holdoffTime = 0;
    qzAnalogTrigger<CoreDemodSample> trigger(kTimeBase, params);
    std::deque<TriggerEvent> queue;
    qzData<CoreDouble> lowpass(true);
    lowpass.setChunkCount(1);
    double triggerSeconds = 0, baselineSeconds = 0, cold = 0;
    uint64_t events = 0;
    for (uint64_t first = 0; first < kTotalSamples; first += kEventSamples, ++events) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(kEventSamples, kTotalSamples - first));
      fillEvent(*event, first, count);
      const uint64_t bytes = uint64_t{count} * sizeof(CoreDemodSample);
      const double t = seconds([&] { trigger.process(*event, bytes, queue, 1, 0); });
      if (events == 0) cold = t;
      triggerSeconds += t;
      baselineSeconds += seconds([&] { benchmark::DoNotOptimize(sourceSum(*event, bytes, 0)); });
      // The module empties the record of filtered values once per period (untimed).
      trigger.moveLowpassRecord(lowpass);
      lowpass.lastDataChunk().samples.clear();
    }
    state.counters["trigger_samples_per_s"] = static_cast<double>(kTotalSamples) / triggerSeconds;
    state.counters["baseline_samples_per_s"] = static_cast<double>(kTotalSamples) / baselineSeconds;
    state.counters["trigger_over_baseline"] = triggerSeconds / baselineSeconds;
    state.counters["cold_first_event_over_mean"] = cold / (triggerSeconds / static_cast<double>(events));
    state.counters["triggers"] = static_cast<double>(queue.size());
  }
}

template <class Trigger>
void BM_WordTrigger(benchmark::State& state) {
  auto event = std::make_unique<QZEvent>();
  for (auto _ : state) {
    TriggerParams params;
    params.bits = 1;
    params.bitMask = 1;
    params.hwTriggerBits = 1;
    params.edge = 3;
    params.endless = true;
    params.holdoffTime = 0;
    Trigger trigger(kTimeBase, params);
    std::deque<TriggerEvent> queue;
    double triggerSeconds = 0, baselineSeconds = 0;
    for (uint64_t first = 0; first < kTotalSamples; first += kEventSamples) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(kEventSamples, kTotalSamples - first));
      fillEvent(*event, first, count);
      const uint64_t bytes = uint64_t{count} * sizeof(CoreDemodSample);
      triggerSeconds += seconds([&] { trigger.process(*event, bytes, queue, 1, 0); });
      baselineSeconds += seconds([&] { benchmark::DoNotOptimize(sourceSum(*event, bytes, 0)); });
      queue.clear();  // the module takes the triggers away (untimed)
    }
    state.counters["trigger_samples_per_s"] = static_cast<double>(kTotalSamples) / triggerSeconds;
    state.counters["trigger_over_baseline"] = triggerSeconds / baselineSeconds;
  }
}

BENCHMARK(BM_WordTrigger<qzDigitalTrigger<CoreDemodSample>>)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WordTrigger<qzHWTrigger<CoreDemodSample>>)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnalogEdgeTrigger)->ArgName("bandwidth_hz")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vorlix
