// Demodulator samples per second from the simulated data server on loopback:
// through ClientSession::poll into node data, beside the binary connection's own
// poll of the same stream in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;

constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr const char* kRate = "/dev1234/demods/0/rate";

// The connection alone: events counted, no node data.
void BM_ConnectionPoll(benchmark::State& state) {
  auto server = testing::startSimServer();
  BinmsgConnection connection;
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  const double rate = static_cast<double>(state.range(0));
  connection.setDoubleData(NodePath(kRate), rate, SetValueMode::sync);
  connection.subscribe(NodePath(kSample));
  auto event = std::make_unique<QZEvent>();
  uint64_t samples = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(250);
    while (std::chrono::steady_clock::now() < until) {
      connection.poll(*event, 100);
      if (event->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) samples += event->count;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["samples_per_s"] = static_cast<double>(samples) / seconds;
}

// The session: every event appended to the node data of its path, one tree per poll.
void BM_SessionPoll(benchmark::State& state) {
  auto server = testing::startSimServer();
  ClientSession session("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  session.connect();
  const double rate = static_cast<double>(state.range(0));
  session.syncSetDouble(NodePath(kRate), rate);
  session.subscribe(NodePath(kSample));
  uint64_t samples = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const CoreNodeTree tree = session.poll(0.25, 100, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (const auto node = tree.find(kSample); node != tree.end()) {
      for (const auto& chunk : dynamic_cast<const qzData<CoreDemodSample>&>(*node->second).chunks()) {
        samples += chunk->samples.size();
      }
    }
  }
  state.counters["samples_per_s"] = static_cast<double>(samples) / seconds;
}

BENCHMARK(BM_ConnectionPoll)->Arg(209250)->Arg(1674107)->Arg(14062500)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionPoll)->Arg(209250)->Arg(1674107)->Arg(14062500)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
