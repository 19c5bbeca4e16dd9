// Demodulator samples per second through ClientSession::poll into node data, from
// the simulated server in flood mode (frames made ahead, sent as fast as the
// socket takes them), beside the raw baseline that reads the same bytes from the
// same server on a plain socket in the same iteration. Recording times of 0.01 s,
// 0.1 s and 1 s; one stream and four streams at once.
//
// A poll loop runs as callers run it: each tree is counted and dropped before the
// next poll.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;

constexpr uint64_t kSamplesPerRun = 8'000'000;  // about half a gigabyte of frames
constexpr uint64_t kWarmUpSamples = 1'000'000;

// Polls with the recording time until at least `samples` samples came in at
// least two timed polls, after half a second (at least two polls) that is not
// timed: a loop runs many polls, and its first ones size the storage.
testing::StreamFigures pollSession(uint16_t port, size_t streams, double recordingSeconds, uint64_t samples) {
  ClientSession session("127.0.0.1", port, QZ_API_LEVEL_6);
  session.connect();
  for (const auto& path : testing::floodStreamPaths(streams)) session.subscribe(NodePath(path));
  const int warmUpPolls = std::max(2, static_cast<int>(0.5 / recordingSeconds));
  for (int poll = 0; poll < warmUpPolls; ++poll) testing::demodSamples(session.poll(recordingSeconds, 100, 0));
  testing::StreamFigures figures;
  const auto start = std::chrono::steady_clock::now();
  for (int poll = 0; poll < 2 || figures.samples < samples; ++poll) {
    figures.samples += testing::demodSamples(session.poll(recordingSeconds, 100, 0));
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return figures;
}

// Arguments: streams, recording time in milliseconds. Raw and session alternate
// within each iteration, so that drift of the shared machine touches both alike.
void BM_StreamSessionPoll(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const double recordingSeconds = static_cast<double>(state.range(1)) / 1000;
  const uint16_t port = testing::floodServer().port();
  testing::StreamFigures raw;
  testing::StreamFigures polled;
  for (auto _ : state) {
    const auto rawFigures = testing::readRawStream(port, streams, kSamplesPerRun, kWarmUpSamples);
    raw.samples += rawFigures.samples;
    raw.seconds += rawFigures.seconds;
    const auto pollFigures = pollSession(port, streams, recordingSeconds, kSamplesPerRun);
    polled.samples += pollFigures.samples;
    polled.seconds += pollFigures.seconds;
  }
  state.counters["samples_per_s"] = polled.samplesPerSecond();
  state.counters["raw_samples_per_s"] = raw.samplesPerSecond();
  state.counters["share_of_raw"] = polled.samplesPerSecond() / raw.samplesPerSecond();
}

BENCHMARK(BM_StreamSessionPoll)
    ->ArgNames({"streams", "recording_ms"})
    ->ArgsProduct({{1, 4}, {10, 100, 1000}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
