// Round trips to the simulated server on loopback: a get and a synchronous set
// through BinmsgConnection, beside a raw ping-pong of the same frames on a plain
// socket to the same server in the same run.
#include <benchmark/benchmark.h>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/round_trip_benchmark.h"
#include "foundation/node_path.h"

namespace {

using namespace vorlix;

using testing::kRoundTripPath;
using testing::roundTripServer;

void BM_RoundTripGetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  BinmsgConnection connection;
  connection.connect("127.0.0.1", roundTripServer().port(), QZ_API_LEVEL_6);
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        roundTripServer().port(), [](uint16_t reference) { return testing::getFrame(kRoundTripPath, reference); },
        [&](int) { connection.getDoubleData(NodePath(kRoundTripPath)); }, 10, 200, figures);
  }
  testing::reportRoundTrips(state, figures);
}

void BM_RoundTripSyncSetDouble(benchmark::State& state) {
  testing::OnOneCpu pinned;  // before the server starts, which inherits it
  BinmsgConnection connection;
  connection.connect("127.0.0.1", roundTripServer().port(), QZ_API_LEVEL_6);
  testing::RoundTripFigures figures;
  for (auto _ : state) {
    testing::alternateRoundTrips(
        roundTripServer().port(),
        [](uint16_t reference) { return testing::syncSetDoubleFrame(kRoundTripPath, reference, 1e3); },
        [&](int i) { connection.setDoubleData(NodePath(kRoundTripPath), 1e3 + i, SetValueMode::sync); }, 10, 200,
        figures);
  }
  testing::reportRoundTrips(state, figures);
}

BENCHMARK(BM_RoundTripGetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripSyncSetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
