// Requests (a synchronous set and a get of a node, in turn) made in a loop for
// 12 s by a session whose demodulator subscription nobody polls, at the simulated
// server's default rate and in its flood mode (the stream as fast as the socket
// takes it, the fastest it streams), beside the same loop
// of a session without a subscription to the same server in the same run: the
// slowest call of each loop, the calls it made, and how far the resident memory
// of the process rose above what it was before the loop. The server runs as a
// process of its own, so that only the client's memory counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLoop{12};
constexpr const char* kStream = "/dev1234/demods/0/sample";
constexpr const char* kNode = "/dev1234/oscs/0/freq";

uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

struct LoopFigures {
  double worstSeconds = 0;
  uint64_t calls = 0;
  uint64_t residentRise = 0;  // the highest resident memory during the loop, above that before it
};

// The loop of one session, with or without the subscription.
LoopFigures requestLoop(uint16_t port, bool subscribed) {
  ClientSession session("127.0.0.1", port, QZ_API_LEVEL_6);
  session.connect();
  const NodePath node(kNode);
  if (subscribed) session.subscribe(NodePath(kStream));
  LoopFigures figures;
  const uint64_t before = residentBytes();
  uint64_t highest = before;
  const auto end = Clock::now() + kLoop;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    if (figures.calls % 2 == 0) {
      session.syncSetDouble(node, 1e3 + static_cast<double>(figures.calls));
    } else {
      session.getDouble(node);
    }
    figures.worstSeconds = std::max(figures.worstSeconds, std::chrono::duration<double>(Clock::now() - start).count());
    if (++figures.calls % 64 == 0) highest = std::max(highest, residentBytes());
  }
  figures.residentRise = std::max(highest, residentBytes()) - before;
  return figures;
}

// Argument: 0 the default rate, 1 flood mode.
void BM_RequestsBesideAnUnpolledStream(benchmark::State& state) {
  testing::SimServerProcess server(state.range(0) == 0 ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--flood"});
  LoopFigures base;
  LoopFigures unpolled;
  for (auto _ : state) {
    base = requestLoop(server.port(), false);
    unpolled = requestLoop(server.port(), true);
  }
  state.counters["worst_call_ms"] = unpolled.worstSeconds * 1e3;
  state.counters["base_worst_call_ms"] = base.worstSeconds * 1e3;
  state.counters["calls"] = static_cast<double>(unpolled.calls);
  state.counters["base_calls"] = static_cast<double>(base.calls);
  state.counters["rss_rise_mib"] = static_cast<double>(unpolled.residentRise) / (1 << 20);
  state.counters["base_rss_rise_mib"] = static_cast<double>(base.residentRise) / (1 << 20);
}

BENCHMARK(BM_RequestsBesideAnUnpolledStream)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
