// Demodulator samples per second through qzAPIPollDataEx from the simulated
// server in flood mode, beside the raw baseline measured in the same iteration:
// a plain socket reading the same bytes without parsing them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "vorlix.h"

namespace {

constexpr uint64_t kSamplesPerRun = 8'000'000;  // about 500 MB of frames
constexpr uint64_t kWarmUpSamples = 1'000'000;


void check(QZResult_enum result) {
  if (result != QZ_SUCCESS) throw std::runtime_error("C call failed");
}

vorlix::testing::StreamFigures pollThroughC(uint16_t port, uint64_t samples) {
  QZConnectionProxy* conn = nullptr;
  check(qzAPIInit(&conn));
  check(qzAPIConnectEx(conn, "127.0.0.1", port, QZ_API_LEVEL_6, nullptr));
  check(qzAPISubscribe(conn, vorlix::testing::floodStreamPaths(1).front().c_str()));
  QZEvent* event = qzAPIAllocateEventEx();
  // Counts whole events, so it can end above `wanted`; the real count is returned and the rate
  // stays exact. A poll that brings something other than demodulator samples adds nothing and the
  // loop goes on.
  auto take = [&](uint64_t wanted) {
    uint64_t got = 0;
    while (got < wanted) {
      check(qzAPIPollDataEx(conn, event, 1000));
      if (event->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) got += event->count;
    }
    return got;
  };
  // Connecting, subscribing and the first million samples stay outside the clock, so that only the
  // running stream is measured.
  take(kWarmUpSamples);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t got = take(samples);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  qzAPIDeallocateEventEx(event);
  check(qzAPIDestroy(conn));
  return {got, seconds};
}

void BM_CApiPollStream(benchmark::State& state) {
  const uint16_t port = vorlix::testing::floodServer().port();
  vorlix::testing::StreamFigures raw;
  vorlix::testing::StreamFigures polled;
  for (auto _ : state) {
    const auto rawFigures = vorlix::testing::readRawStream(port, 1, kSamplesPerRun, kWarmUpSamples);
    // Samples and seconds are summed separately, so the final rates are total samples over total
    // time rather than an average of three rates.
    raw.samples += rawFigures.samples;
    raw.seconds += rawFigures.seconds;
    const auto pollFigures = pollThroughC(port, kSamplesPerRun);
    polled.samples += pollFigures.samples;
    polled.seconds += pollFigures.seconds;
  }
  state.counters["samples_per_s"] = polled.samplesPerSecond();
  state.counters["raw_samples_per_s"] = raw.samplesPerSecond();
  state.counters["share_of_raw"] = polled.samplesPerSecond() / raw.samplesPerSecond();
}

// The time reported per iteration also covers the raw read, the connection set-up and the warm-up,
// so the counters are the figures to compare. Real time is used because waiting on the socket
// costs no CPU time.
BENCHMARK(BM_CApiPollStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
