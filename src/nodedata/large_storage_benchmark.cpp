// Samples per second that sample storage takes in, as a stream fills it: 256 MiB
// of demodulator samples appended in blocks of 1024. Fresh storage, which the
// process has never touched, reserved with and without huge-page advice, beside
// the same storage filled again (warm), in the same iteration. On a virtual
// machine whose page faults are slow, fresh storage is what bounds the first
// poll of a new session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nodedata/core_samples.h"
#include "nodedata/large_storage.h"

namespace {

using namespace vorlix;

constexpr size_t kSamples = (size_t{256} << 20) / sizeof(CoreDemodSample);

double fill(std::vector<CoreDemodSample>& storage, const std::vector<CoreDemodSample>& block) {
  storage.clear();
  const auto start = std::chrono::steady_clock::now();
  while (storage.size() + block.size() <= kSamples) storage.insert(storage.end(), block.begin(), block.end());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(storage.data());
  return static_cast<double>(storage.size()) / seconds;
}

// Argument: 1 with huge-page advice (as large sample storage is reserved), 0 without.
void BM_FillSampleStorage(benchmark::State& state) {
  const bool advised = state.range(0) != 0;
  const std::vector<CoreDemodSample> block(1024);
  double fresh = 0;
  double warm = 0;
  double worstShare = 1e300;
  for (auto _ : state) {
    std::vector<CoreDemodSample> storage;
    if (advised) {
      reserveSamples(storage, kSamples);
    } else {
      storage.reserve(kSamples);
    }
    const double freshRate = fill(storage, block);
    const double warmRate = fill(storage, block);
    fresh += freshRate;
    warm += warmRate;
    worstShare = std::min(worstShare, freshRate / warmRate);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["fresh_samples_per_s"] = fresh / runs;
  state.counters["warm_samples_per_s"] = warm / runs;
  state.counters["fresh_share_of_warm"] = fresh / warm;
  // The first iteration takes memory the process has never had; later ones may
  // get back what the earlier ones gave up.
  state.counters["fresh_share_of_warm_worst"] = worstShare;
}

BENCHMARK(BM_FillSampleStorage)
    ->ArgName("huge_pages")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
