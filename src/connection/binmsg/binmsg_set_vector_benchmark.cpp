// Uploading a 100 MB vector with setVector to the simulated data server on loopback.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"

namespace {

using namespace vorlix;

void BM_SetVector100MB(benchmark::State& state) {
  auto server = testing::startSimServer();
  BinmsgConnection connection;
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  // 12.5 million doubles, allocated and filled before the loop so that only the upload is timed.
  std::vector<double> data(100'000'000 / sizeof(double));
  std::iota(data.begin(), data.end(), 0.0);
  const NodePath path("/dev1234/awgs/0/waveform/waves/0");
  for (auto _ : state) {
    connection.setVector(path, data.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(), SetValueMode::normal);
  }
  // The total over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size() * sizeof(double)));
}
// Wall-clock time is used because time spent blocked on the socket would not show in this thread's
// CPU time.
BENCHMARK(BM_SetVector100MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
