// A new user's poll loop, cold: a fresh session subscribes demodulator streams of
// the simulated server in flood mode (frames made ahead, sent as fast as the
// socket takes them) and polls for 8 s with a fixed recording time, counting and
// dropping each tree before the next poll. Beside it, in the same iteration, the
// raw baseline reads the same frames from the same server on a plain socket.
//
// Reported, each as the worst of the iterations and as the mean:
// - loop_share: samples per second of the whole loop, first poll included, over
//   the raw rate;
// - first_poll_share: samples per second of the first poll over the raw rate;
// - overrun_ms: how long the slowest poll took beyond its recording time.
// A cold loop fills memory the process has never touched: on a machine whose
// page faults are slow, how fast it can is what BM_FillSampleStorage
// (nodedata) reports.
// Arguments: streams, recording time in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;
using Clock = std::chrono::steady_clock;

constexpr double kLoopSeconds = 8;
constexpr uint64_t kRawSamples = 16'000'000;  // about a gigabyte of frames
constexpr uint64_t kRawWarmUpSamples = 1'000'000;

struct LoopFigures {
  testing::StreamFigures whole;
  testing::StreamFigures first;
  double worstOverrunSeconds = 0;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

LoopFigures pollLoop(uint16_t port, size_t streams, double recordingSeconds) {
  ClientSession session("127.0.0.1", port, QZ_API_LEVEL_6);
  session.connect();
  for (const auto& path : testing::floodStreamPaths(streams)) session.subscribe(NodePath(path));
  LoopFigures figures;
  const auto start = Clock::now();
  for (bool first = true; secondsSince(start) < kLoopSeconds; first = false) {
    const auto pollStart = Clock::now();
    const uint64_t samples = testing::demodSamples(session.poll(recordingSeconds, 100, 0));
    const double seconds = secondsSince(pollStart);
    if (first) figures.first = {samples, seconds};
    figures.whole.samples += samples;
    figures.worstOverrunSeconds = std::max(figures.worstOverrunSeconds, seconds - recordingSeconds);
  }
  figures.whole.seconds = secondsSince(start);
  return figures;
}

void BM_ColdPollLoop(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const double recordingSeconds = static_cast<double>(state.range(1)) / 1000;
  const uint16_t port = testing::floodServer().port();
  double worstLoop = 1e300;
  double worstFirst = 1e300;
  double worstOverrun = 0;
  double sumLoop = 0;
  double sumFirst = 0;
  double sumRaw = 0;
  int runs = 0;
  for (auto _ : state) {
    const double raw =
        testing::readRawStream(port, streams, kRawSamples, kRawWarmUpSamples).samplesPerSecond();
    const LoopFigures loop = pollLoop(port, streams, recordingSeconds);
    const double loopShare = loop.whole.samplesPerSecond() / raw;
    const double firstShare = loop.first.samplesPerSecond() / raw;
    worstLoop = std::min(worstLoop, loopShare);
    worstFirst = std::min(worstFirst, firstShare);
    worstOverrun = std::max(worstOverrun, loop.worstOverrunSeconds);
    sumLoop += loopShare;
    sumFirst += firstShare;
    sumRaw += raw;
    ++runs;
  }
  state.counters["raw_samples_per_s"] = sumRaw / runs;
  state.counters["loop_share"] = sumLoop / runs;
  state.counters["loop_share_worst"] = worstLoop;
  state.counters["first_poll_share"] = sumFirst / runs;
  state.counters["first_poll_share_worst"] = worstFirst;
  state.counters["overrun_ms_worst"] = worstOverrun * 1000;
}

BENCHMARK(BM_ColdPollLoop)
    ->ArgNames({"streams", "recording_ms"})
    ->ArgsProduct({{1, 4}, {250, 1000}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
