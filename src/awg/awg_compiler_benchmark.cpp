// How a whole compilation through the compile driver grows with the program: a
// generated program of 1,000 and of 10,000 lines runs through AWGCompiler
// (compile, listing, assembly) and writeElf for a Dorvan signal generator. Each
// size is timed cold (its first run in the process) and warm; reported are the
// 10k/1k ratio (10 means linear) beside the 1k baseline, and the seconds each
// compiler stage, the driver and the image writer took in the 10k run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "awg/awg_compiler.h"
#include "awg/awg_device_props.h"
#include "awg/testsupport/benchmark_program.h"
#include "compiler/frame/compile_stage_hook.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorlix::awg::AWGCompiler;
using vorlix::compiler::AWGCompilerConfig;
using vorlix::compiler::AwgDeviceType;

using vorlix::awg::testing::benchmarkProgram;

AWGCompilerConfig config() {
  const auto props = vorlix::awgDevicePropsFor(AwgDeviceType::DorvanSG, {});
  AWGCompilerConfig c;
  c.deviceType = AwgDeviceType::DorvanSG;
  c.sampleFormat = props.sampleFormat;
  c.baseAddress = props.baseAddress;
  c.maxElfSize = props.maxElfSize;
  c.directWavePlay = props.directWavePlay;
  return c;
}

// Seconds of each stage of one compilation, in the order they ran.
std::map<std::string, double> compileOnce(const std::string& source, double& total) {
  std::map<std::string, double> stages;
  std::string current = "driver setup";
  Clock::time_point mark = Clock::now();
  const auto next = [&](std::string name) {
    const Clock::time_point now = Clock::now();
    stages[current] += std::chrono::duration<double>(now - mark).count();
    current = std::move(name);
    mark = now;
  };
  const Clock::time_point start = Clock::now();
  const AWGCompilerConfig c = config();
  AWGCompiler driver(c);
  vorlix::compiler::compileStageHook = [&](std::string_view stage) { next(std::string(stage)); };
  driver.compileString(source);
  vorlix::compiler::compileStageHook = nullptr;
  next("writeElf");
  std::ostringstream image;
  driver.writeElf(image, "bench");
  next("");
  total = std::chrono::duration<double>(Clock::now() - start).count();
  return stages;
}

void BM_CompileLinear(benchmark::State& state) {
  const std::string small = benchmarkProgram(1000);
  const std::string large = benchmarkProgram(10000);
  double smallCold = 0, largeCold = 0, smallWarm = 0, largeWarm = 0;
  compileOnce(small, smallCold);
  std::map<std::string, double> stages = compileOnce(large, largeCold);
  for (auto _ : state) {
    compileOnce(small, smallWarm);
    stages = compileOnce(large, largeWarm);
  }
  state.counters["1k_cold_s"] = smallCold;
  state.counters["10k_cold_s"] = largeCold;
  state.counters["ratio_cold_10k_1k"] = largeCold / smallCold;
  state.counters["1k_warm_s"] = smallWarm;
  state.counters["10k_warm_s"] = largeWarm;
  state.counters["ratio_warm_10k_1k"] = largeWarm / smallWarm;
  for (const auto& [stage, seconds] : stages) {
    if (!stage.empty()) {
      state.counters["10k_" + stage + "_s"] = seconds;
    }
  }
}
BENCHMARK(BM_CompileLinear)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
