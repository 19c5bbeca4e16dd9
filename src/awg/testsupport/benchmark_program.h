// Shared by the compile benchmarks: the generated program (one declaration,
// then additions with a wait every tenth line, for any device type) and the
// comparison of a face's compile with the compile entry it wraps.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

namespace vorlix::awg::testing {

inline std::string benchmarkProgram(int lines) {
  std::string text = "var x = 0;\n";
  for (int i = 1; i < lines; ++i) {
    text += i % 10 == 0 ? "wait(x);\n" : "x = x + " + std::to_string(i % 7 + 1) + ";\n";
  }
  return text;
}

// The calling thread's processor time of the work: both faces compile on the
// calling thread, and unlike the wall clock this does not count the time other
// programs of a loaded machine hold the processor.
template <class F>
double secondsOf(F&& work) {
  const auto now = [] {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
  };
  const double start = now();
  work();
  return now() - start;
}

// Runs entry and face alternately: once each cold (their first run of the
// program in the process; the caller compiles something small first, so that
// neither pays for the process's first compile alone, but the entry, which runs
// first, still pays for the allocator's growth to the large program), then one
// of each per iteration. Reports the processor seconds of both, cold and warm
// (mean), and the face's time as a ratio of the entry's.
template <class Entry, class Face>
void compareFaceWithEntry(benchmark::State& state, const std::string& face, Entry&& runEntry, Face&& runFace) {
  const double entryCold = secondsOf(runEntry);
  const double faceCold = secondsOf(runFace);
  double entryWarm = 0;
  double faceWarm = 0;
  int rounds = 0;
  for (auto _ : state) {
    entryWarm += secondsOf(runEntry);
    faceWarm += secondsOf(runFace);
    ++rounds;
  }
  state.counters["entry_cold_s"] = entryCold;
  state.counters[face + "_cold_s"] = faceCold;
  state.counters["ratio_cold_" + face + "_entry"] = faceCold / entryCold;
  state.counters["entry_warm_s"] = entryWarm / rounds;
  state.counters[face + "_warm_s"] = faceWarm / rounds;
  state.counters["ratio_warm_" + face + "_entry"] = faceWarm / entryWarm;
}

}  // namespace vorlix::awg::testing
