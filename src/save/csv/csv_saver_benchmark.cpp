// Demodulator samples per second written as CSV through CSVSaver, beside the
// baseline measured in the same iteration: the same lines printed straight into
// a std::ofstream, without chunk handling, size checks or structure.xml.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include "foundation/testsupport/log_capture.h"
#include "save/csv/csv_saver.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {

constexpr size_t kSamples = 200'000;

// Timestamps step by 8 and x and y change with i, so the digits to be formatted differ from row to
// row, while the remaining fields repeat the same values.
std::vector<CoreDemodSample> samples() {
  std::vector<CoreDemodSample> result(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    result[i] = CoreDemodSample{1000 + 8 * i, 1e-3 * i, -2e-3 * i, 1234.5678, 0.25, 3, 0, 0.1, 0.2};
  }
  return result;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frequency is printed with 14 significant digits and the other numbers with 6. A stream keeps its
// precision, so it is set back to 6 before phase; otherwise every later number would come out with
// up to 14 digits.
void plainLines(const std::string& path, const std::vector<CoreDemodSample>& data) {
  std::ofstream out(path);
  out << "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n";
  for (const CoreDemodSample& s : data) {
    out << 0 << ';' << s.timestamp << ';' << s.x << ';' << s.y << ';' << std::setprecision(14) << s.frequency
        << std::setprecision(6) << ';' << s.phase << ';' << s.dio << ';' << s.trigger << ';' << s.auxin0 << ';'
        << s.auxin1 << '\n';
  }
}

void BM_CsvDemodSamples(benchmark::State& state) {
  const auto data = samples();
  double csvSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    // The directory is created anew in each iteration, outside both timed calls, and holds the
    // output of both writers.
    testing::TemporaryDirectory dir;
    plainSeconds += seconds([&] { plainLines(dir.path() + "/plain.csv", data); });
    // Building the node from data, finish() and the destruction of the saver all count towards the
    // CSVSaver time.
    csvSeconds += seconds([&] {
      CSVSaver saver(dir.path(), "bench", 0, 0, ";", false);
      saver.write(CoreNodeTree{{"/dev1/demods/0/sample", testing::nodeOf<CoreDemodSample>({data})}}, "C");
      saver.finish();
    });
  }
  const double samplesDone = static_cast<double>(kSamples * state.iterations());
  state.counters["csv_samples_per_s"] = samplesDone / csvSeconds;
  state.counters["plain_samples_per_s"] = samplesDone / plainSeconds;
  // The sample count cancels out of the ratio of the two rates: 1 s for the plain lines and 2 s
  // through CSVSaver give 0.5, half the speed of the baseline.
  state.counters["csv_vs_plain"] = plainSeconds / csvSeconds;
}
BENCHMARK(BM_CsvDemodSamples)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vorlix
