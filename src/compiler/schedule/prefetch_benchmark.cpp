// How the waveform scheduling grows with the program. Each iteration compiles
// generated programs of 1,000 and 10,000 lines whose waves fit the cache (plays
// of a few waveforms, variables, a branch and a counted loop per ten lines) and
// times the scheduling stages alone (from the tree's passes to the generated
// list) through the compiler's stage hook, with cold caches. Figures: the
// 10,000-line time in ms and its ratio to the 1,000-line time of the same
// iteration (10 means linear); the same for a program whose waves do not fit,
// so that loads are hoisted (1,000 and 2,000 lines); and the time for a chain
// of 50,000 nodes scheduled on a thread with a 256 KiB stack, which only a walk
// without recursion along the chain survives.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_stage_hook.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/device_constants.h"
#include "compiler/schedule/prefetch.h"
#include "compiler/scope/resources.h"
#include "compiler/testsupport/cold_timing.h"

namespace {

using namespace vorlix::compiler;
using testsupport::Fastest;

// `waveSamples` per waveform, four waveforms.
std::string program(int lines, int waveSamples) {
  std::ostringstream text;
  for (int w = 0; w < 4; ++w) {
    text << "wave w" << w << " = ones(" << waveSamples + 16 * w << ");\n";
  }
  text << "var total = 0;\n";
  for (int i = 0; i * 10 < lines; ++i) {
    text << "var a" << i << " = getUserReg(" << i % 16 << ");\n"
         << "playWave(w" << i % 4 << ");\n"
         << "if (a" << i << " > 3) {\n"
         << "  playWave(w" << (i + 1) % 4 << ");\n"
         << "} else {\n"
         << "  setUserReg(2, a" << i << ");\n"
         << "}\n"
         << "repeat (3) {\n"
         << "  total = total + a" << i << ";\n"
         << "}\n";
  }
  text << "setUserReg(3, total);\n";
  return text.str();
}

// Seconds from the start of the tree's passes to the generated list.
double scheduling(const std::string& source) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::VeskLI;
  const DeviceConstants constants = getDeviceConstants(config.deviceType);
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  std::chrono::steady_clock::time_point start, end;
  compileStageHook = [&](std::string_view stage) {
    if (stage == "build") {
      testsupport::evictCaches();
      start = std::chrono::steady_clock::now();
    } else if (stage == "optimizeAsmList") {
      end = std::chrono::steady_clock::now();
    }
  };
  benchmark::DoNotOptimize(compiler.compile(source).data());
  compileStageHook = nullptr;
  return std::chrono::duration<double>(end - start).count();
}

// The generated list is copied whole, as the interface asks. Lists of a large
// program are megabytes, which the allocator would otherwise map fresh for every
// copy and unmap again; a compiling process keeps its heap. One arena for every
// thread, so that the chain's thread works on the same heap.
void keepHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_ARENA_MAX, 1);
}

void BM_PrefetchScaling(benchmark::State& state) {
  keepHeap();
  const std::string small = program(1000, 1000);
  const std::string large = program(10000, 1000);
  // 4 x 40000 samples of 2 bytes: beyond the 131072 bytes of the cache.
  const std::string hoistSmall = program(1000, 40000);
  const std::string hoistLarge = program(2000, 40000);
  Fastest smallTime, largeTime, hoistSmallTime, hoistLargeTime;
  for (auto _ : state) {
    smallTime.add(scheduling(small));
    largeTime.add(scheduling(large));
    hoistSmallTime.add(scheduling(hoistSmall));
    hoistLargeTime.add(scheduling(hoistLarge));
  }
  state.counters["lines_10000_ms"] = 1e3 * largeTime.seconds;
  state.counters["lines_10000_over_1000"] = largeTime.seconds / smallTime.seconds;
  state.counters["hoist_1000_ms"] = 1e3 * hoistSmallTime.seconds;
  state.counters["hoist_2000_ms"] = 1e3 * hoistLargeTime.seconds;
  state.counters["hoist_2000_over_1000"] = hoistLargeTime.seconds / hoistSmallTime.seconds;
}
BENCHMARK(BM_PrefetchScaling)->Iterations(5)->Unit(benchmark::kMillisecond);

// A chain of plays and variables of `count` nodes, scheduled, printed and
// generated; the nodes stay held by their list entries, as in a compilation.
struct LongChain {
  static constexpr int kCount = 50000;
  double seconds = -1;

  static void* run(void* self) {
    auto& chain = *static_cast<LongChain*>(self);
    AWGCompilerConfig config;
    const DeviceConstants constants = getDeviceConstants(config.deviceType);
    auto commands = std::make_shared<AsmCommands>(config.deviceType, nullptr);
    auto scope = std::make_shared<Resources>("global", std::weak_ptr<Resources>());
    auto wave = std::make_shared<Waveform>("w", 2, constants);
    wave->channels = 1;
    wave->length = 64;
    wave->isPlaceholder = true;
    AsmList list;
    list.reserve(kCount + 1);
    list.push_back(commands->load());
    std::shared_ptr<Node> previous;
    std::shared_ptr<Node> first;
    for (int i = 0; i < kCount; ++i) {
      AsmEntry entry = i % 2 == 0 ? commands->play(wave, false, false, false, -1, 0, false, -1, 0, -1, 0)
                                  : commands->setVar(1);
      if (previous) {
        previous->next = entry.node;
      } else {
        first = entry.node;
      }
      previous = entry.node;
      list.push_back(std::move(entry));
    }
    const auto start = std::chrono::steady_clock::now();
    {
      Prefetch prefetch(config, constants, commands, scope, nullptr);
      prefetch.addRoot(first, list.front());
      prefetch.build();
      prefetch.checkMemory();
      std::ostringstream out;
      prefetch.print(out, nullptr, 0);
      benchmark::DoNotOptimize(prefetch.generateAsm(list).data());
    }
    chain.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return nullptr;
  }
};

void BM_PrefetchLongChain(benchmark::State& state) {
  keepHeap();
  constexpr size_t kStack = 256 << 10;
  Fastest time;
  for (auto _ : state) {
    LongChain chain;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    pthread_create(&thread, &attributes, &LongChain::run, &chain);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    time.add(chain.seconds);
  }
  state.counters["nodes"] = LongChain::kCount;
  state.counters["thread_stack_kib"] = kStack >> 10;
  state.counters["chain_ms"] = 1e3 * time.seconds;
}
BENCHMARK(BM_PrefetchLongChain)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
