// Round trips to the simulated server on loopback: a get and a synchronous set
// through BinmsgConnection, beside a raw ping-pong of the same frames on a plain
// socket to the same server in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/raw_binmsg_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"

namespace {

using namespace vorlix;
using testing::RawBinmsgClient;

constexpr int kRoundTripsPerSlice = 200;
constexpr int kSlicesPerIteration = 10;
constexpr const char* kPath = "/dev1234/oscs/0/freq";

testing::SimServerProcess& server() {
  static testing::SimServerProcess process;
  return process;
}

std::vector<uint8_t> getFrame(uint16_t reference) {
  return RawBinmsgClient::frame(4, reference, RawBinmsgClient::pathPayload(kPath));
}

std::vector<uint8_t> syncSetFrame(uint16_t reference) {
  auto payload = RawBinmsgClient::pathPayload(kPath);
  const double value = 1000.0 + reference;
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  payload.insert(payload.end(), bytes, bytes + 8);
  return RawBinmsgClient::frame(20, reference, payload);
}

template <class Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both requests are answered by an acknowledgement and a value. Raw and connection
// take turns in short slices, so that drift of the shared machine touches both alike.
template <class MakeFrame, class Operation>
void roundTrips(benchmark::State& state, MakeFrame&& makeFrame, Operation&& operation) {
  RawBinmsgClient client(server().port());
  BinmsgConnection connection;
  connection.connect("127.0.0.1", server().port(), QZ_API_LEVEL_6);
  double raw = 0;
  double measured = 0;
  uint16_t reference = 0;
  int64_t count = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlicesPerIteration; ++slice) {
      raw += seconds([&] {
        for (int i = 0; i < kRoundTripsPerSlice; ++i) {
          reference = static_cast<uint16_t>(reference % 0xFFFF + 1);
          client.write(makeFrame(reference));
          client.readFrame();
          client.readFrame();
        }
      });
      measured += seconds([&] {
        for (int i = 0; i < kRoundTripsPerSlice; ++i) operation(connection, i);
      });
      count += kRoundTripsPerSlice;
    }
  }
  state.counters["round_trip_us"] = measured / static_cast<double>(count) * 1e6;
  state.counters["raw_round_trip_us"] = raw / static_cast<double>(count) * 1e6;
  state.counters["times_raw"] = measured / raw;
}

void BM_RoundTripGetDouble(benchmark::State& state) {
  roundTrips(state, getFrame, [](BinmsgConnection& c, int) { c.getDoubleData(NodePath(kPath)); });
}

void BM_RoundTripSyncSetDouble(benchmark::State& state) {
  roundTrips(state, syncSetFrame,
             [](BinmsgConnection& c, int i) { c.setDoubleData(NodePath(kPath), 1000.0 + i, SetValueMode::sync); });
}

BENCHMARK(BM_RoundTripGetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripSyncSetDouble)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
