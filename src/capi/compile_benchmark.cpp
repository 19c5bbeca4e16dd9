// What the C compile export adds to the compile entry: the 10,000-line program
// of the driver's benchmark compiled by compileOstinal and by
// qzAPICompileOstinal, alternately in one run. Reported: the seconds of each,
// cold (the first compile of each in the process) and warm (the mean of the
// timed rounds), and the export's time as a ratio of the entry's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "awg/compile_ostinal.h"
#include "awg/testsupport/benchmark_program.h"
#include "vorlix.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CompileExportAgainstEntry(benchmark::State& state) {
  const std::string source = vorlix::awg::testing::benchmarkProgram(10000);
  QZCompileResult* record = qzAPIAllocateCompileResult();
  const auto entry = [&] { benchmark::DoNotOptimize(vorlix::compileOstinal(source, "DORVANSG8", "", 0, "{}")); };
  const auto face = [&] {
    if (qzAPICompileOstinal(source.c_str(), "DORVANSG8", nullptr, 0, nullptr, record) != QZ_SUCCESS) {
      throw std::runtime_error(record->resultText);
    }
  };
  const double entryCold = seconds(entry);
  const double faceCold = seconds(face);
  double entryWarm = 0;
  double faceWarm = 0;
  int rounds = 0;
  for (auto _ : state) {
    entryWarm += seconds(entry);
    faceWarm += seconds(face);
    ++rounds;
  }
  qzAPIDeallocateCompileResult(record);
  state.counters["entry_cold_s"] = entryCold;
  state.counters["capi_cold_s"] = faceCold;
  state.counters["ratio_cold_capi_entry"] = faceCold / entryCold;
  state.counters["entry_warm_s"] = entryWarm / rounds;
  state.counters["capi_warm_s"] = faceWarm / rounds;
  state.counters["ratio_warm_capi_entry"] = faceWarm / entryWarm;
}
BENCHMARK(BM_CompileExportAgainstEntry)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
