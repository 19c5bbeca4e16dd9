// What the round-trip benchmarks of the connection and the session share: the
// simulated server they talk to and the figures they report.
#pragma once

#include <benchmark/benchmark.h>

#include "connection/testsupport/round_trips.h"
#include "connection/testsupport/sim_server_process.h"

namespace vorlix::testing {

// The node every round trip gets or sets.
inline constexpr const char* kRoundTripPath = "/dev1234/oscs/0/freq";

// One server per benchmark program, started on first use (start it on one CPU,
// see OnOneCpu).
inline SimServerProcess& roundTripServer() {
  static SimServerProcess process;
  return process;
}

// round_trip_us and raw_round_trip_us per round trip, and times_raw.
inline void reportRoundTrips(benchmark::State& state, const RoundTripFigures& figures) {
  state.counters["round_trip_us"] = figures.microseconds();
  state.counters["raw_round_trip_us"] = figures.rawMicroseconds();
  state.counters["times_raw"] = figures.seconds / figures.rawSeconds;
}

}  // namespace vorlix::testing
