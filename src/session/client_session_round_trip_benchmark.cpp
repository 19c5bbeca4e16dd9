// Round trips through ClientSession (getDouble, syncSetDouble) to the simulated
// server on loopback, beside a raw ping-pong of the same frames on a plain socket
// to the same server in the same run. The benchmark thread and the server run on
// one CPU (see OnOneCpu).
#include <benchmark/benchmark.h>

#include "connection/testsupport/round_trip_benchmark.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;

using testing::kRoundTripPath;
using testing::roundTripServer;

void BM_SessionRoundTripGetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  ClientSession session("127.0.0.1", roundTripServer().port(), QZ_API_LEVEL_6);
  session.connect();
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        roundTripServer().port(), [](uint16_t reference) { return testing::getFrame(kRoundTripPath, reference); },
        [&](int) { session.getDouble(NodePath(kRoundTripPath)); }, 10, 200, figures);
  }
  testing::reportRoundTrips(state, figures);
}

void BM_SessionRoundTripSyncSetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  ClientSession session("127.0.0.1", roundTripServer().port(), QZ_API_LEVEL_6);
  session.connect();
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        roundTripServer().port(),
        [](uint16_t reference) { return testing::syncSetDoubleFrame(kRoundTripPath, reference, 1e3); },
        [&](int i) { session.syncSetDouble(NodePath(kRoundTripPath), 1e3 + i); }, 10, 200, figures);
  }
  testing::reportRoundTrips(state, figures);
}

BENCHMARK(BM_SessionRoundTripGetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionRoundTripSyncSetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
