// Demodulator samples per second from the simulated server in flood mode (frames
// made ahead, sent as fast as the socket takes them), read in the same run two
// ways: a plain socket that reads the bytes without parsing them (the raw
// baseline) and BinmsgConnection::poll. Single stream and four streams at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/qz_event.h"

namespace {

using namespace vorlix;

constexpr uint64_t kSamplesPerRun = 8'000'000;  // about half a gigabyte of frames
constexpr uint64_t kWarmUpSamples = 1'000'000;


testing::StreamFigures pollStream(uint16_t port, size_t streams, uint64_t samples) {
  BinmsgConnection connection;
  connection.connect("127.0.0.1", port, QZ_API_LEVEL_6);
  for (const auto& path : testing::floodStreamPaths(streams)) connection.subscribe(NodePath(path));
  auto event = std::make_unique<QZEvent>();
  auto take = [&](uint64_t wanted) {
    uint64_t got = 0;
    while (got < wanted) {
      connection.poll(*event, 1000);
      if (event->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) got += event->count;
    }
    return got;
  };
  take(kWarmUpSamples);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t got = take(samples);
  return {got, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

void report(benchmark::State& state, const testing::StreamFigures& measured, const testing::StreamFigures& raw) {
  state.counters["samples_per_s"] = measured.samplesPerSecond();
  state.counters["raw_samples_per_s"] = raw.samplesPerSecond();
  state.counters["share_of_raw"] = measured.samplesPerSecond() / raw.samplesPerSecond();
}

void BM_StreamRawSocket(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const uint16_t port = testing::floodServer().port();
  testing::StreamFigures raw;
  for (auto _ : state) {
    const auto figures = testing::readRawStream(port, streams, kSamplesPerRun, kWarmUpSamples);
    raw.samples += figures.samples;
    raw.seconds += figures.seconds;
  }
  report(state, raw, raw);
}

// Raw and poll alternate within each iteration, so that drift of the shared
// machine touches both alike.
void BM_StreamConnectionPoll(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const uint16_t port = testing::floodServer().port();
  testing::StreamFigures raw;
  testing::StreamFigures polled;
  for (auto _ : state) {
    const auto rawFigures = testing::readRawStream(port, streams, kSamplesPerRun, kWarmUpSamples);
    raw.samples += rawFigures.samples;
    raw.seconds += rawFigures.seconds;
    const auto pollFigures = pollStream(port, streams, kSamplesPerRun);
    polled.samples += pollFigures.samples;
    polled.seconds += pollFigures.seconds;
  }
  report(state, polled, raw);
}

BENCHMARK(BM_StreamRawSocket)->ArgName("streams")->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamConnectionPoll)->ArgName("streams")->Arg(1)->Arg(4)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
