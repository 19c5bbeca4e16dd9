// What the waveform cache saves: loading a text wave file of two channels of
// 100,000 samples each through loadWaveformFile, cold, as a compilation does on
// first use. The baseline is parsing the text with the cache off; beside it the
// ratios of a miss that also stores the parsed copy, of a hit in a new
// compilation (its cache reads the index first) and of a hit in the compilation
// that stored it. Below 1 the cache is faster than parsing.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "compiler/builtins/cached_parser.h"
#include "compiler/builtins/wave_file_loading.h"
#include "compiler/builtins/waveform.h"
#include "compiler/frame/device_constants.h"
#include "compiler/testsupport/cold_timing.h"
#include "foundation/testsupport/log_capture.h"

namespace {

using namespace vorlix::compiler;
using testsupport::Fastest;

constexpr uint64_t kLimit = 134217728;  // the AWG module's

double load(CachedParser& parser, const std::string& path, const DeviceConstants& constants) {
  Waveform waveform("w", 0, constants);
  waveform.file = std::make_shared<Waveform::File>();
  waveform.file->path = path;
  return testsupport::coldSeconds([&] {
    loadWaveformFile(parser, waveform, AwgDeviceType::VeskLI, kMaxWaveformSampleValues);
    benchmark::DoNotOptimize(waveform.samples.data());
  });
}

void BM_WaveFileThroughTheCache(benchmark::State& state) {
  const vorlix::testing::TemporaryDirectory folder;
  const std::string path = folder.path() + "/wave.csv";
  {
    std::ofstream file(path);
    for (int i = 0; i < 100000; ++i) {
      file << (i % 200) * 0.005 - 0.5 << "," << (i % 77) * -0.01 << "\n";
    }
  }
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  Fastest parse, miss, hitNew, hitSame;
  int run = 0;
  for (auto _ : state) {
    CachedParser off(0, "");
    parse.add(load(off, path, constants));
    const std::string cache = folder.path() + "/cache" + std::to_string(run++);
    CachedParser storing(kLimit, cache);
    miss.add(load(storing, path, constants));
    hitSame.add(load(storing, path, constants));
    CachedParser next(kLimit, cache);
    hitNew.add(load(next, path, constants));
  }
  state.counters["parse_ms"] = 1e3 * parse.seconds;
  state.counters["miss_over_parse"] = miss.seconds / parse.seconds;
  state.counters["hit_new_compilation_over_parse"] = hitNew.seconds / parse.seconds;
  state.counters["hit_same_compilation_over_parse"] = hitSame.seconds / parse.seconds;
}

BENCHMARK(BM_WaveFileThroughTheCache)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
