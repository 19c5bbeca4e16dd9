#include <benchmark/benchmark.h>

#include <string>

#include "foundation/logger.h"
#include "foundation/logger_detail.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix {
namespace {

// A debug statement while logging runs with the default status threshold: the
// record is still made (the statistics sink takes every record) but no text sink
// writes it.
void BM_LogStatementBelowThreshold(benchmark::State& state) {
  testing::LogCapture capture;
  logging::setLogPath(capture.root() + "/logs");
  if (!logging::initLogging("qzBench")) {
    state.SkipWithError("logging did not start");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    VORLIX_LOG(debug) << "Value " << i << " clamped to " << 1.5;
    ++i;
  }
}
BENCHMARK(BM_LogStatementBelowThreshold);

// The same statement while logging is off: only the open attempt.
void BM_LogStatementLoggingOff(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    VORLIX_LOG(debug) << "Value " << i << " clamped to " << 1.5;
    ++i;
  }
}
BENCHMARK(BM_LogStatementLoggingOff);

void BM_NodePathAlreadyNormal(benchmark::State& state) {
  const std::string path = "/dev1234/demods/0/sample";
  for (auto _ : state) benchmark::DoNotOptimize(NodePath(path));
}
BENCHMARK(BM_NodePathAlreadyNormal);

void BM_NodePathRepaired(benchmark::State& state) {
  const std::string path = "dev1234/demods/0/sample/";
  for (auto _ : state) benchmark::DoNotOptimize(NodePath(path));
}
BENCHMARK(BM_NodePathRepaired);

void BM_NormalizePathList(benchmark::State& state) {
  const std::string paths = "/dev1/demods/0/sample,dev1/demods/1/sample/,/dev1/auxins/0/sample";
  for (auto _ : state) benchmark::DoNotOptimize(normalizePathList(paths));
}
BENCHMARK(BM_NormalizePathList);

}  // namespace
}  // namespace vorlix
