// How compile time and memory grow with the program. For each shape of generated
// program (plain assignments, declarations, repeat blocks, calls, function
// definitions, while/if, unrolled cvar loops, switch, a chain of node writes, and
// a program of errors) Compiler::compile runs on 1,000, 10,000 and 100,000
// lines, each in a forked process of its own, so that its peak resident memory
// is its own and no run inherits another's heap. The sizes take turns, five rounds of the three, all
// on the one processor the benchmark started on: the processors of this machine
// (a virtual machine on a shared host) differ in speed by half from one minute
// to the next, and a 10k run on a fast one against a 100k run on a slow one says
// nothing about the compiler. Each ratio is taken within a round and the median
// of the rounds reported. Reported per shape: the median wall seconds of each
// size and CPU seconds of 10k; the ratio of the 100k to the 10k run in wall
// time, in CPU time, for the evaluation alone and for the stages after it (10
// means linear); and the growth of resident memory per source line at each size
// with its 100k to 10k ratio (1 means flat).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_stage_hook.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

namespace {

using namespace vorlix::compiler;

// Appends the block made by `block(i)` for i = 0, 1, ... until the program has at
// least `lines` lines; `head` comes first.
std::string generate(const std::string& head, int lines, const std::function<std::string(int)>& block) {
  std::string text = head;
  int count = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
  for (int i = 0; count < lines; ++i) {
    const std::string piece = block(i);
    count += static_cast<int>(std::count(piece.begin(), piece.end(), '\n'));
    text += piece;
  }
  return text;
}

struct Shape {
  const char* name;
  std::function<std::string(int)> program;  // of about that many lines
};

const std::array<Shape, 10> kShapes{{
    {"assignments",
     [](int lines) { return generate("var x = 0;\n", lines, [](int) { return "x = x + 1;\n"; }); }},
    {"declarations",
     [](int lines) {
       return generate("", lines, [](int i) {
         const std::string n = std::to_string(i);
         switch (i % 3) {
           case 0:
             return "var v" + n + " = " + n + ";\n";
           case 1:
             return "const c" + n + " = " + n + ";\n";
           default:
             return "cvar k" + n + " = " + n + ";\n";
         }
       });
     }},
    {"repeat",
     [](int lines) {
       return generate("var x = 0;\n", lines, [](int) { return "repeat (3) {\n  x = x + 1;\n}\n"; });
     }},
    {"calls",
     [](int lines) {
       return generate("var f(var a) {\n  return a + 1;\n}\nvar x = 0;\n", lines, [](int) { return "x = f(x);\n"; });
     }},
    {"functions",
     [](int lines) {
       return generate("", lines, [](int i) {
         const std::string n = std::to_string(i);
         return "var f" + n + "(var a) {\n  return a + " + n + ";\n}\n";
       });
     }},
    {"while_if",
     [](int lines) {
       return generate("var x = 0;\n", lines,
                       [](int) { return "while (x) {\n  if (x) {\n    x = x - 1;\n  }\n}\n"; });
     }},
    {"cvar_loops",
     [](int lines) {
       return generate("var x = 0;\n", lines,
                       [](int) { return "for (cvar i = 0; i < 4; i++) {\n  x = x + i;\n}\n"; });
     }},
    {"switch",
     [](int lines) {
       return generate("var x = 0;\n", lines, [](int) {
         return "switch (x) {\n  case 0: x = 1;\n  case 1: x = 2;\n  default: x = 0;\n}\n";
       });
     }},
    {"node_writes",
     [](int lines) {
       return generate("", lines, [](int i) {
         return "setInt(\"sigouts/0/enables/" + std::to_string(i % 8) + "\", " + std::to_string(i) + ");\n";
       });
     }},
    {"errors", [](int lines) { return generate("", lines, [](int) { return "y = 1;\n"; }); }},
}};

// User and system seconds of this process so far.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in bytes; 0 when it cannot be read.
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return 1024.0 * std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

struct Run {
  double seconds = -1;
  double cpuSeconds = -1;  // user and system time of the compiling process
  double evaluation = -1;  // seconds from the start of evaluation to the next stage
  double later = -1;       // seconds of the stages after evaluation
  double bytes = -1;       // growth of resident memory during the compilation
};

// One compilation in a child process: its time and how far its resident memory
// grew over what it held when the compilation began. A failure to measure gives
// negative figures.
Run compileInChild(const std::string& source) {
  int channel[2];
  if (pipe(channel) != 0) {
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    malloc_trim(0);
    // Resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    Run run;
    const double before = statusBytes("VmRSS");
    {
      const AWGCompilerConfig config;
      const DeviceConstants constants = getDeviceConstants(config.deviceType);
      Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
      using Clock = std::chrono::steady_clock;
      const double cpuStart = cpuSeconds();
      const auto start = Clock::now();
      Clock::time_point evaluating = start;
      Clock::time_point evaluated = start;
      compileStageHook = [&](std::string_view stage) {
        if (stage == "evaluate") {
          evaluating = Clock::now();
        } else if (evaluated == start && evaluating != start) {
          evaluated = Clock::now();
        }
      };
      try {
        benchmark::DoNotOptimize(compiler.compile(source));
      } catch (const CompilerException&) {
        // The program of errors fails, after all its messages.
      }
      const auto end = Clock::now();
      run.cpuSeconds = cpuSeconds() - cpuStart;
      if (evaluated == start) {
        evaluated = end;  // failed in evaluation
      }
      run.seconds = std::chrono::duration<double>(end - start).count();
      run.evaluation = std::chrono::duration<double>(evaluated - evaluating).count();
      run.later = std::chrono::duration<double>(end - evaluated).count();
      run.bytes = statusBytes("VmHWM") - before;
    }
    const bool written = write(channel[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  Run run;
  if (child < 0 || read(channel[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) {
    run = Run();
  }
  close(channel[0]);
  if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  return run;
}

// Keeps this thread, and the processes it forks, on the processor it runs on
// until destroyed.
class PinnedToThisProcessor {
 public:
  PinnedToThisProcessor() {
    pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (pinned_ && cpu >= 0) {
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  ~PinnedToThisProcessor() {
    if (pinned_) {
      sched_setaffinity(0, sizeof before_, &before_);
    }
  }
  PinnedToThisProcessor(const PinnedToThisProcessor&) = delete;
  PinnedToThisProcessor& operator=(const PinnedToThisProcessor&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CompileScaling(benchmark::State& state, const Shape& shape) {
  constexpr std::array<int, 3> kLines{1000, 10000, 100000};
  constexpr std::array<const char*, 3> kNames{"1k", "10k", "100k"};
  constexpr size_t kRounds = 5;
  std::array<std::array<Run, kRounds>, 3> runs;
  for (auto _ : state) {
    std::array<std::string, 3> programs;
    for (size_t i = 0; i < kLines.size(); ++i) {
      programs[i] = shape.program(kLines[i]);
    }
    const PinnedToThisProcessor pinned;
    for (size_t r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < kLines.size(); ++i) {
        runs[i][r] = compileInChild(programs[i]);
      }
    }
  }
  // The median over the rounds of a figure of one round.
  const auto overRounds = [&runs](const std::function<double(size_t)>& figure) {
    std::vector<double> values;
    for (size_t r = 0; r < kRounds; ++r) {
      values.push_back(figure(r));
    }
    return median(std::move(values));
  };
  for (size_t i = 0; i < kLines.size(); ++i) {
    state.counters[std::string("s_") + kNames[i]] = overRounds([&](size_t r) { return runs[i][r].seconds; });
    state.counters[std::string("B_per_line_") + kNames[i]] =
        overRounds([&](size_t r) { return runs[i][r].bytes; }) / kLines[i];
  }
  const auto ratio = [&runs](size_t r, double Run::*field) { return runs[2][r].*field / (runs[1][r].*field); };
  state.counters["time_100k_over_10k"] = overRounds([&](size_t r) { return ratio(r, &Run::seconds); });
  state.counters["cpu_10k"] = overRounds([&](size_t r) { return runs[1][r].cpuSeconds; });
  state.counters["cpu_100k_over_10k"] = overRounds([&](size_t r) { return ratio(r, &Run::cpuSeconds); });
  state.counters["evaluation_100k_over_10k"] = overRounds([&](size_t r) { return ratio(r, &Run::evaluation); });
  state.counters["later_stages_100k_over_10k"] = overRounds([&](size_t r) { return ratio(r, &Run::later); });
  state.counters["B_per_line_100k_over_10k"] =
      overRounds([&](size_t r) { return ratio(r, &Run::bytes); }) * kLines[1] / kLines[2];
}

const bool kRegistered = [] {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark((std::string("BM_CompileScaling/") + shape.name).c_str(), BM_CompileScaling,
                                 std::cref(shape))
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
