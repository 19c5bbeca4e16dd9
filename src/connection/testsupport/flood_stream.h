// The streams of the throughput benchmarks: demodulator sample nodes of the
// simulated server in flood mode, and the raw baseline that reads the same bytes
// from the same server on a plain socket without parsing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {
class CoreNodeTree;
}

namespace vorlix::testing {

// Samples per frame of the flood server (its default).
inline constexpr uint32_t kFloodSamplesPerFrame = 1024;

// "/dev1234/demods/K/sample" for K below `streams` (at most 8).
std::vector<std::string> floodStreamPaths(size_t streams);

// Enables the demodulators of the first `streams` paths at 14.0625 MSa/s.
void enableFloodStreams(uint16_t port, size_t streams);

class SimServerProcess;

// The flood server of a benchmark program: vorlix-simserver --flood as a child
// process, started on first use with the first four streams enabled and stopped
// when the program ends.
SimServerProcess& floodServer();

struct StreamFigures {
  uint64_t samples = 0;
  double seconds = 0;
  double samplesPerSecond() const { return seconds > 0 ? static_cast<double>(samples) / seconds : 0.0; }
};

// The demodulator samples a polled tree holds, over all its nodes and chunks.
uint64_t demodSamples(const CoreNodeTree& tree);

// Subscribes the streams on a plain socket, lets `warmUpSamples` pass, then times
// reading the bytes of `samples` samples (whole frames of kFloodSamplesPerFrame).
StreamFigures readRawStream(uint16_t port, size_t streams, uint64_t samples, uint64_t warmUpSamples);

}  // namespace vorlix::testing
