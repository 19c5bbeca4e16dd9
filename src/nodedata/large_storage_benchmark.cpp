// Samples per second that sample storage takes in, as a stream fills it: 256 MiB
// of demodulator samples appended in blocks of 1024. Fresh storage, which the
// process has never touched, reserved with and without huge-page advice, beside
// the same storage filled again (warm), in the same iteration; and fresh storage
// with huge pages that the prefaulter's threads fault in ahead of the filling.
// On a virtual machine whose page faults are slow, fresh storage is what bounds
// the first poll of a new session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nodedata/core_samples.h"
#include "nodedata/large_storage.h"
#include "nodedata/page_prefaulter.h"

namespace {

using namespace vorlix;

constexpr size_t kSamples = (size_t{256} << 20) / sizeof(CoreDemodSample);

double fill(std::vector<CoreDemodSample>& storage, const std::vector<CoreDemodSample>& block,
            PagePrefaulter* prefaulter = nullptr) {
  storage.clear();
  const auto start = std::chrono::steady_clock::now();
  PagePrefaulter::Region region;
  if (prefaulter != nullptr) region = prefaulter->prefault(storage.data(), kSamples * sizeof(CoreDemodSample), 0);
  while (storage.size() + block.size() <= kSamples) {
    storage.insert(storage.end(), block.begin(), block.end());
    region.advance(storage.size() * sizeof(CoreDemodSample));
  }
  region.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(storage.data());
  return static_cast<double>(storage.size()) / seconds;
}

// Argument: 0 without huge-page advice, 1 with it (as large sample storage is
// reserved), 2 with it and with the pages faulted in ahead by the prefaulter's
// threads (as a poll fills large storage).
void BM_FillSampleStorage(benchmark::State& state) {
  const bool advised = state.range(0) != 0;
  PagePrefaulter* prefaulter = state.range(0) == 2 ? &PagePrefaulter::shared() : nullptr;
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
    const double freshRate = fill(storage, block, prefaulter);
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
    ->Arg(2)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
