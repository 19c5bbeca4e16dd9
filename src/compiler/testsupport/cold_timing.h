// Timing helpers of the compiler's benchmarks: each run starts with cold caches,
// and the fastest of several runs is the one least disturbed by the other work
// of the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorlix::compiler::testsupport {

// Touches 64 MiB, so that what a setup left in the caches favours no run.
inline void evictCaches() {
  static std::vector<char> buffer(64 << 20);
  for (size_t i = 0; i < buffer.size(); i += 64) {
    buffer[i] = static_cast<char>(buffer[i] + 1);
  }
  benchmark::ClobberMemory();
}

// The seconds the work takes, started with cold caches.
template <typename Work>
double coldSeconds(Work work) {
  evictCaches();
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of the times added.
struct Fastest {
  double seconds = 1e9;
  void add(double s) { seconds = std::min(seconds, s); }
};

}  // namespace vorlix::compiler::testsupport
