// How the optimiser's time grows with the program. Each iteration evaluates
// generated programs of 1,000 and 10,000 lines (reads, sums, a branch and a
// counted loop per ten lines, a total kept over the whole program), frames
// their lists as the compiler does, and times both optimiser calls on them with
// cold caches. Figures: the 10,000-line time in ms, its ratio to the 1,000-line
// time measured in the same iteration (10 means linear), and the time for a
// program whose result sits at the 32,768-word instruction limit.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <sstream>
#include <string>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/device_constants.h"
#include "compiler/schedule/asm_optimizer.h"
#include "compiler/scope/resources.h"
#include "compiler/testsupport/cold_timing.h"

namespace {

using namespace vorlix::compiler;
using testsupport::Fastest;

std::string program(int lines) {
  std::ostringstream text;
  text << "var total = 0;\n";
  for (int i = 0; i * 10 < lines; ++i) {
    text << "var a" << i << " = getUserReg(" << i % 16 << ");\n"
         << "var b" << i << " = a" << i << " + " << i % 7 << ";\n"
         << "if (b" << i << " > 3) {\n"
         << "  setUserReg(1, b" << i << ");\n"
         << "} else {\n"
         << "  setUserReg(2, a" << i << " + 700000);\n"
         << "}\n"
         << "repeat (3) {\n"
         << "  total = total + a" << i << ";\n"
         << "}\n";
  }
  text << "setUserReg(3, total);\n";
  return text.str();
}

// The evaluated program of that many lines, framed as Compiler::compile frames it.
AsmList evaluatedList(int lines) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::DorvanSG;
  const DeviceConstants constants = getDeviceConstants(config.deviceType);
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  auto staticScope = std::make_shared<StaticResources>([](const std::string&) {});
  staticScope->addPredefinedConstants(config, constants);
  const auto results = compiler.evaluate(compiler.parse(program(lines)), std::make_shared<GlobalResources>(staticScope));
  AsmCommands commands(config.deviceType, {});
  AsmList list{commands.label("start"), commands.load()};
  list.insert(list.end(), results->asmEntries.begin(), results->asmEntries.end());
  list.push_back(commands.WWVF());
  list.push_back(commands.NOP());
  list.push_back(commands.END());
  return list;
}

size_t instructions(const AsmList& list) {
  size_t count = 0;
  for (const AsmEntry& entry : list) {
    count += entry.instr.command != kCommandNone ? 1 : 0;
  }
  return count;
}

// Seconds for both optimiser calls on the list, and the instructions left.
double optimise(const AsmList& list, size_t* left = nullptr) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  AsmOptimizer optimizer(&constants, 255);
  AsmList result;
  const double seconds = testsupport::coldSeconds([&] {
    result = optimizer.optimizeAsmList(optimizer.optimizeAsmListPre(list));
    benchmark::DoNotOptimize(result.data());
  });
  if (left) {
    *left = instructions(result);
  }
  return seconds;
}

void BM_AsmOptimizerScaling(benchmark::State& state) {
  // The optimiser copies its argument in and its result out, as its interface
  // asks. Lists this size are megabytes, which the allocator would otherwise map
  // fresh for every copy and unmap again: on a virtual machine those page faults
  // outweigh the optimiser itself. A compiling process keeps its heap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const AsmList small = evaluatedList(1000);
  const AsmList large = evaluatedList(10000);
  // Sized from the small program's yield so that the result reaches the limit.
  size_t smallLeft = 0;
  optimise(small, &smallLeft);
  const int limitLines = static_cast<int>(32768.0 * 1000 / static_cast<double>(smallLeft)) + 10;
  const AsmList atLimit = evaluatedList(limitLines);
  size_t limitLeft = 0;
  Fastest smallTime, largeTime, limitTime;
  for (auto _ : state) {
    smallTime.add(optimise(small));
    largeTime.add(optimise(large));
    limitTime.add(optimise(atLimit, &limitLeft));
  }
  state.counters["entries_10000_lines"] = static_cast<double>(large.size());
  state.counters["lines_10000_ms"] = 1e3 * largeTime.seconds;
  state.counters["lines_10000_over_1000"] = largeTime.seconds / smallTime.seconds;
  state.counters["limit_entries"] = static_cast<double>(atLimit.size());
  state.counters["limit_instructions"] = static_cast<double>(limitLeft);
  state.counters["limit_ms"] = 1e3 * limitTime.seconds;
}
BENCHMARK(BM_AsmOptimizerScaling)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
