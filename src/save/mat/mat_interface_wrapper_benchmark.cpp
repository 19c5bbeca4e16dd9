// MAT save of 10 million demodulator samples (one node, one chunk: from node data
// to file), measured beside libmatio writing the same eight arrays as one
// structure, uncompressed, in the same iteration. The save converts the samples
// into arrays itself; libmatio is timed twice: writing ready-made arrays
// (share_of_matio) and with the gathering of its arrays from the samples counted
// (share_of_matio_with_gathering).
#include <benchmark/benchmark.h>
#include <matio.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <memory>

#include "foundation/testsupport/log_capture.h"
#include "nodedata/qz_data.h"
#include "save/mat/mat_interface_wrapper.h"

namespace {

using namespace vorlix;
using Clock = std::chrono::steady_clock;

// At 60 bytes per sample over the eight arrays (six doubles, one 64-bit and one 32-bit integer)
// this makes 600 MB of data, well below the format's 4 GiB.
constexpr uint64_t kSamples = 10'000'000;

std::shared_ptr<qzData<CoreDemodSample>> demodNode() {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  node->growBy(1);
  auto& samples = node->lastDataChunk().samples;
  samples.reserve(kSamples);
  for (uint64_t k = 0; k < kSamples; ++k) {
    const double t = static_cast<double>(k);
    // Sample k = 2, for example, has timestamp 1016, x 0.002 and y -0.004; the bits repeat after
    // 256 samples.
    samples.push_back(
        {1000 + 8 * k, 1e-3 * t, -2e-3 * t, 1e6, 0.25, static_cast<uint32_t>(k & 0xFF), 0, 0.5, t});
  }
  return node;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Holds one run's seconds, and also the sums over all iterations, which is why both start at 0.
struct MatioSeconds {
  double gathering = 0;
  double writing = 0;
};

// libmatio writes the sample fields as the structure "sample" of a new file.
MatioSeconds writeWithMatio(const std::string& path, const std::vector<CoreDemodSample>& samples) {
  MatioSeconds figures;
  // The clock starts before the vectors exist, so reserving their memory counts as gathering.
  const auto gathering = Clock::now();
  std::vector<uint64_t> timestamp;
  std::vector<double> x, y, frequency, phase, auxin0, auxin1;
  std::vector<uint32_t> bits;
  for (auto* v : {&x, &y, &frequency, &phase, &auxin0, &auxin1}) v->reserve(samples.size());
  timestamp.reserve(samples.size());
  bits.reserve(samples.size());
  for (const CoreDemodSample& s : samples) {
    timestamp.push_back(s.timestamp);
    x.push_back(s.x);
    y.push_back(s.y);
    frequency.push_back(s.frequency);
    phase.push_back(s.phase);
    bits.push_back(s.dio);
    auxin0.push_back(s.auxin0);
    auxin1.push_back(s.auxin1);
  }
  figures.gathering = seconds(gathering);
  const auto start = Clock::now();
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  size_t dims[2] = {1, samples.size()};
  size_t one[2] = {1, 1};
  const char* names[] = {"timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1"};
  matvar_t* sample = Mat_VarCreateStruct("sample", 2, one, names, 8);
  // The fields refer to the vectors without copying them, so the vectors must live until
  // Mat_VarWrite has returned, and Mat_VarFree leaves their memory alone. Each name must be one of
  // those the structure was created with.
  auto field = [&](const char* name, matio_classes type, matio_types data, void* values) {
    Mat_VarSetStructFieldByName(sample, name, 0,
                                Mat_VarCreate(nullptr, type, data, 2, dims, values, MAT_F_DONT_COPY_DATA));
  };
  field("timestamp", MAT_C_UINT64, MAT_T_UINT64, timestamp.data());
  field("x", MAT_C_DOUBLE, MAT_T_DOUBLE, x.data());
  field("y", MAT_C_DOUBLE, MAT_T_DOUBLE, y.data());
  field("frequency", MAT_C_DOUBLE, MAT_T_DOUBLE, frequency.data());
  field("phase", MAT_C_DOUBLE, MAT_T_DOUBLE, phase.data());
  field("bits", MAT_C_UINT32, MAT_T_UINT32, bits.data());
  field("auxin0", MAT_C_DOUBLE, MAT_T_DOUBLE, auxin0.data());
  field("auxin1", MAT_C_DOUBLE, MAT_T_DOUBLE, auxin1.data());
  Mat_VarWrite(file, sample, MAT_COMPRESSION_NONE);
  Mat_VarFree(sample);
  Mat_Close(file);
  // Read after Mat_Close, so that output still buffered in the library is part of the writing
  // time.
  figures.writing = seconds(start);
  return figures;
}

void BM_MatSaveOfDemodulatorSamples(benchmark::State& state) {
  testing::TemporaryDirectory directory;
  const auto node = demodNode();
  const CoreNodeTree tree{{"/dev1234/demods/0/sample", node}};
  MatioSeconds matio;
  double saveSeconds = 0;
  uint64_t counter = 0;
  for (auto _ : state) {
    const std::string matioFile = directory.path() + "/matio.mat";
    const MatioSeconds run = writeWithMatio(matioFile, node->lastDataChunk().samples);
    matio.gathering += run.gathering;
    matio.writing += run.writing;
    // Removed before the save starts, so the two large files never take up disk space together.
    boost::filesystem::remove(matioFile);

    const auto start = Clock::now();
    // Building the wrapper, converting the tree and making the folder all count as save time. The
    // folder is made anew in each iteration because it is removed below, outside the timed span.
    MATInterfaceWrapper wrapper(directory.path(), "bench", 0, counter);
    wrapper.save(tree);
    saveSeconds += seconds(start);
    boost::filesystem::remove_all(directory.path() + "/bench_000");
    ++counter;
  }
  // The counter doubles as the number of iterations. The shares are ratios of total times: 3 s for
  // libmatio against 1.5 s for the save gives 2, so above 1 the save is faster.
  const double runs = static_cast<double>(counter);
  state.counters["samples_per_s"] = runs * kSamples / saveSeconds;
  state.counters["matio_samples_per_s"] = runs * kSamples / matio.writing;
  state.counters["share_of_matio"] = matio.writing / saveSeconds;
  state.counters["share_of_matio_with_gathering"] = (matio.gathering + matio.writing) / saveSeconds;
}

// The time the benchmark itself reports covers the whole loop body, libmatio and the removals
// included; the counters are what separates the two writers.
BENCHMARK(BM_MatSaveOfDemodulatorSamples)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
