// How compile time and memory grow with the program. For each shape of generated
// program (plain assignments, declarations, repeat blocks, calls, function
// definitions, while/if, unrolled cvar loops, switch, and a program of errors)
// Compiler::compile runs on 1,000, 10,000 and 100,000 lines, each in a forked
// process of its own, so that its peak resident memory is its own and no run
// inherits another's heap, three times: a loaded machine disturbs single runs, so
// the run of the median wall time is the one reported. Reported per shape: the
// wall seconds of each size and the CPU seconds of 10k; the ratio of the 100k to the 10k run in wall time, in
// CPU time (which a loaded machine disturbs less), for the evaluation alone and
// for the stages after it (10 means linear); and the growth of resident memory per
// source line at each size with its 100k to 10k ratio (1 means flat).
#include <benchmark/benchmark.h>
#include <malloc.h>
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

const std::array<Shape, 9> kShapes{{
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

void BM_CompileScaling(benchmark::State& state, const Shape& shape) {
  constexpr std::array<int, 3> kLines{1000, 10000, 100000};
  constexpr std::array<const char*, 3> kNames{"1k", "10k", "100k"};
  constexpr size_t kRepeats = 3;
  std::array<Run, 3> runs;
  for (auto _ : state) {
    for (size_t i = 0; i < kLines.size(); ++i) {
      const std::string program = shape.program(kLines[i]);
      std::array<Run, kRepeats> repeats;
      for (Run& run : repeats) run = compileInChild(program);
      std::sort(repeats.begin(), repeats.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
      runs[i] = repeats[kRepeats / 2];
    }
  }
  for (size_t i = 0; i < kLines.size(); ++i) {
    state.counters[std::string("s_") + kNames[i]] = runs[i].seconds;
    state.counters[std::string("B_per_line_") + kNames[i]] = runs[i].bytes / kLines[i];
  }
  state.counters["time_100k_over_10k"] = runs[2].seconds / runs[1].seconds;
  state.counters["cpu_10k"] = runs[1].cpuSeconds;
  state.counters["cpu_100k_over_10k"] = runs[2].cpuSeconds / runs[1].cpuSeconds;
  state.counters["evaluation_100k_over_10k"] = runs[2].evaluation / runs[1].evaluation;
  state.counters["later_stages_100k_over_10k"] = runs[2].later / runs[1].later;
  state.counters["B_per_line_100k_over_10k"] = (runs[2].bytes / kLines[2]) / (runs[1].bytes / kLines[1]);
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
