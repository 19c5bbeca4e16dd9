// Shared by the compile benchmarks: the generated program (one declaration,
// then additions with a wait every tenth line, for any device type) and the
// comparison of a face's compile with the compile entry it wraps.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vorlix::awg::testing {

inline std::string benchmarkProgram(int lines) {
  std::string text = "var x = 0;\n";
  for (int i = 1; i < lines; ++i) {
    text += i % 10 == 0 ? "wait(x);\n" : "x = x + " + std::to_string(i % 7 + 1) + ";\n";
  }
  return text;
}

template <class F>
double secondsOf(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs entry and face alternately: once each cold (their first run of the
// program in the process; the caller compiles something small first, so that
// neither pays for the process's first compile alone), then one of each per
// iteration. Reports the seconds of both, cold, warm (mean) and best, and the
// face's time as a ratio of the entry's; the best times resist the load of a
// shared machine.
template <class Entry, class Face>
void compareFaceWithEntry(benchmark::State& state, const std::string& face, Entry&& runEntry, Face&& runFace) {
  const double entryCold = secondsOf(runEntry);
  const double faceCold = secondsOf(runFace);
  double entryWarm = 0;
  double faceWarm = 0;
  double entryBest = 1e300;
  double faceBest = 1e300;
  int rounds = 0;
  for (auto _ : state) {
    const double entry = secondsOf(runEntry);
    const double faceTime = secondsOf(runFace);
    entryWarm += entry;
    faceWarm += faceTime;
    entryBest = std::min(entryBest, entry);
    faceBest = std::min(faceBest, faceTime);
    ++rounds;
  }
  state.counters["ratio_best_" + face + "_entry"] = faceBest / entryBest;
  state.counters["entry_cold_s"] = entryCold;
  state.counters[face + "_cold_s"] = faceCold;
  state.counters["ratio_cold_" + face + "_entry"] = faceCold / entryCold;
  state.counters["entry_warm_s"] = entryWarm / rounds;
  state.counters[face + "_warm_s"] = faceWarm / rounds;
  state.counters["ratio_warm_" + face + "_entry"] = faceWarm / entryWarm;
}

}  // namespace vorlix::awg::testing
