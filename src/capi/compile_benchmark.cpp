// What the C compile export adds to the compile entry: the 10,000-line program
// of the driver's benchmark compiled by compileOstinal and by
// qzAPICompileOstinal, alternately in one run. Reported: the seconds of each,
// cold (the first compile of each in the process) and warm (the mean of the
// timed rounds), and the export's time as a ratio of the entry's.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "awg/compile_ostinal.h"
#include "awg/testsupport/benchmark_program.h"
#include "vorlix.h"

namespace {

void BM_CompileExportAgainstEntry(benchmark::State& state) {
  const std::string source = vorlix::awg::testing::benchmarkProgram(10000);
  QZCompileResult* record = qzAPIAllocateCompileResult();
  vorlix::compileOstinal("wait(1);", "DORVANSG8", "", 0, "{}");
  vorlix::awg::testing::compareFaceWithEntry(
      state, "capi", [&] { benchmark::DoNotOptimize(vorlix::compileOstinal(source, "DORVANSG8", "", 0, "{}")); },
      [&] {
        if (qzAPICompileOstinal(source.c_str(), "DORVANSG8", nullptr, 0, nullptr, record) != QZ_SUCCESS) {
          throw std::runtime_error(record->resultText);
        }
      });
  qzAPIDeallocateCompileResult(record);
}
BENCHMARK(BM_CompileExportAgainstEntry)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
