// Round trips through ClientSession (getDouble, syncSetDouble) to the simulated
// server on loopback, beside a raw ping-pong of the same frames on a plain socket
// to the same server in the same run. The benchmark thread and the server run on
// one CPU (see OnOneCpu).
#include <benchmark/benchmark.h>

#include "connection/testsupport/round_trips.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;

constexpr const char* kPath = "/dev1234/oscs/0/freq";

testing::SimServerProcess& server() {
  static testing::SimServerProcess process;
  return process;
}

void report(benchmark::State& state, const testing::RoundTripFigures& figures) {
  state.counters["round_trip_us"] = figures.microseconds();
  state.counters["raw_round_trip_us"] = figures.rawMicroseconds();
  state.counters["times_raw"] = figures.seconds / figures.rawSeconds;
}

void BM_SessionRoundTripGetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  ClientSession session("127.0.0.1", server().port(), QZ_API_LEVEL_6);
  session.connect();
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        server().port(), [](uint16_t reference) { return testing::getFrame(kPath, reference); },
        [&](int) { session.getDouble(NodePath(kPath)); }, 10, 200, figures);
  }
  report(state, figures);
}

void BM_SessionRoundTripSyncSetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  ClientSession session("127.0.0.1", server().port(), QZ_API_LEVEL_6);
  session.connect();
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        server().port(), [](uint16_t reference) { return testing::syncSetDoubleFrame(kPath, reference, 1e3); },
        [&](int i) { session.syncSetDouble(NodePath(kPath), 1e3 + i); }, 10, 200, figures);
  }
  report(state, figures);
}

BENCHMARK(BM_SessionRoundTripGetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionRoundTripSyncSetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
