// What the Python compile function adds to the compile entry: the 10,000-line
// program of the driver's benchmark compiled by compileOstinal and by
// compile_ostinal, called through the interpreter as a program calls it,
// alternately in one run. Reported: the seconds of each, cold (the first
// compile of each in the process) and warm (the mean of the timed rounds), and
// the function's time as a ratio of the entry's.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <string>

#include "awg/compile_ostinal.h"
#include "awg/testsupport/benchmark_program.h"
#include "python/bindings/bindings.h"
#include "python/release_gil.h"

namespace py = pybind11;

// The module function and the error classes its failures become, in a module
// built into this program.
PYBIND11_EMBEDDED_MODULE(compile_bench, module) {
  vorlix::defineErrorsModule(module);
  vorlix::defineCompileFunction(module);
}

namespace {

void BM_CompileFunctionAgainstEntry(benchmark::State& state) {
  py::scoped_interpreter interpreter;
  const std::string source = vorlix::awg::testing::benchmarkProgram(10000);
  const py::object compile = py::module_::import("compile_bench").attr("compile_ostinal");
  const py::str pySource(source);
  vorlix::compileOstinal("wait(1);", "DORVANSG8", "", 0, "{}");
  vorlix::awg::testing::compareFaceWithEntry(
      state, "python",
      [&] {
        vorlix::ReleaseGil unlocked;
        benchmark::DoNotOptimize(vorlix::compileOstinal(source, "DORVANSG8", "", 0, "{}"));
      },
      [&] { benchmark::DoNotOptimize(compile(pySource, "DORVANSG8")); });
}
BENCHMARK(BM_CompileFunctionAgainstEntry)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
