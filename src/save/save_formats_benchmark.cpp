// MAT, CSV and HDF5 saves of one polled tree of at least 10 million demodulator
// samples (polled once from the flood server), each beside a baseline that
// writes the same values with the raw library in the same run:
// - MAT: libmatio, building its eight arrays from the samples included;
// - CSV: a std::to_chars loop writing the same rows into one file;
// - HDF5: the HDF5 C API writing the same nine columns into chunked datasets,
//   splitting the columns from the samples included.
// A cold round first: the baseline builds its arrays in memory the process has
// never touched, as a program's first save does. Where fresh memory is dear (a
// virtual machine whose host maps each page on first touch, over ten seconds a
// gigabyte on some) that round measures the page faults more than the
// libraries, so three warm rounds follow, baseline and saver alternating in
// order, in which the baseline builds its arrays again into the memory it
// already holds, as a program that saves again and again does.
// Counters per format: the cold round's ratio (baseline seconds / saver
// seconds, so 1 is as fast as the baseline; the target is at least 0.8), the
// worst and the median warm round's ratio, the worst warm ratio to the
// library's write alone (arrays built for free), the warm ratios of the calling
// thread's CPU time, the saver's and the baseline's mean warm seconds, the peak
// memory a save adds above what the process held before (its high-water mark,
// reset before each save) as a share of the tree's sample bytes (the target is
// at most 0.1), and the machine's load average at the start. Files go to a RAM disk (/dev/shm) so that the
// figures are the writers', not the disk's.
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <matio.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/device_type.h"
#include "foundation/node_path.h"
#include "nodedata/qz_data.h"
#include "save/csv/csv_saver.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/mat/mat_interface_wrapper.h"
#include "save/testsupport/ram_folder.h"
#include "session/client_session.h"

namespace vorlix {
namespace {
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMinimumSamples = 10'000'000;
constexpr int kRounds = 3;

// ---- The polled tree -------------------------------------------------------------

// One poll of one flood stream, long enough for the samples wanted at the rate
// a short poll before it measured.
CoreNodeTree pollTree() {
  const uint16_t port = testing::floodServer().port();
  ClientSession session("127.0.0.1", port, QZ_API_LEVEL_6);
  session.connect();
  session.subscribe(NodePath(testing::floodStreamPaths(1).front()));
  testing::demodSamples(session.poll(0.2, 100, 0));  // the stream is running
  const double probe = 0.5;
  double rate = static_cast<double>(testing::demodSamples(session.poll(probe, 100, 0))) / probe;
  for (;;) {
    const double recording = std::min(60.0, 1.05 * static_cast<double>(kMinimumSamples) / std::max(rate, 1.0));
    CoreNodeTree tree = session.poll(recording, 100, 0);
    const uint64_t samples = testing::demodSamples(tree);
    if (samples >= kMinimumSamples) return tree;
    rate = static_cast<double>(samples) / recording;
  }
}

const CoreNodeTree& polledTree() {
  static const CoreNodeTree tree = pollTree();
  return tree;
}

// The chunks of the tree's demodulator nodes, in order.
std::vector<const std::vector<CoreDemodSample>*> chunksOf(const CoreNodeTree& tree) {
  std::vector<const std::vector<CoreDemodSample>*> chunks;
  for (const auto& [path, node] : tree) {
    if (const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(node.get())) {
      for (const auto& chunk : demod->chunks()) chunks.push_back(&chunk->samples);
    }
  }
  return chunks;
}

uint64_t sampleBytes(const CoreNodeTree& tree) { return testing::demodSamples(tree) * sizeof(CoreDemodSample); }

// ---- Measuring -------------------------------------------------------------------

uint64_t statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Seconds and peak added memory of one call. The high-water mark is reset
// first (Linux: "5" to clear_refs); where that is refused the peak is not known.
struct Run {
  double seconds = 0;
  double cpuSeconds = 0;
  double peakExtraBytes = -1;
};

// CPU time of the calling thread (user and system): the writers and baselines
// run on the calling thread alone, and the time other processes of the shared
// machine take is not in it.
double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

Run measure(const std::function<void()>& work) {
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const uint64_t before = statusKiB("VmRSS");
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  work();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuSeconds = threadCpuSeconds() - cpuStart;
  if (reset) run.peakExtraBytes = (static_cast<double>(statusKiB("VmHWM")) - static_cast<double>(before)) * 1024;
  return run;
}

double loadAverage() {
  std::ifstream load("/proc/loadavg");
  double oneMinute = 0;
  load >> oneMinute;
  return oneMinute;
}

using testing::RamFolder;

// The baseline of a round returns the seconds of its library write alone
// (without building its arrays from the samples).
using Baseline = std::function<double(const RamFolder&, int)>;

// Ratios of the rounds, sorted.
struct Ratios {
  std::vector<double> values;
  void add(double value) { values.insert(std::upper_bound(values.begin(), values.end(), value), value); }
  double worst() const { return values.front(); }
  double median() const { return values[values.size() / 2]; }
};

// Runs baseline and saver for a cold round and kRounds warm ones and sets the
// counters.
void compare(benchmark::State& state, const Baseline& baseline, const std::function<void(const RamFolder&, int)>& saver) {
  const CoreNodeTree& tree = polledTree();
  const double data = static_cast<double>(sampleBytes(tree));
  const double load = loadAverage();
  RamFolder folder("vorlix-save-bench-");
  Ratios ratios;
  Ratios writeOnlyRatios;
  Ratios cpuRatios;
  double saverSeconds = 0;
  double baselineSeconds = 0;
  double peakShare = 0;
  double baselinePeakShare = 0;
  int round = 0;
  struct Round {
    Run base;
    Run own;
    double writeSeconds = 0;
  };
  const auto runRound = [&](bool baselineFirst) {
    Round r;
    const auto runBaseline = [&] {
      r.base = measure([&] { r.writeSeconds = baseline(folder, round); });
      folder.clear();
    };
    const auto runSaver = [&] {
      r.own = measure([&] { saver(folder, round); });
      folder.clear();
    };
    if (baselineFirst) {
      runBaseline();
      runSaver();
    } else {
      runSaver();
      runBaseline();
    }
    peakShare = std::max(peakShare, r.own.peakExtraBytes / data);
    baselinePeakShare = std::max(baselinePeakShare, r.base.peakExtraBytes / data);
    ++round;
    return r;
  };
  const Round cold = runRound(true);
  for (auto _ : state) {
    const Round r = runRound(round % 2 == 1);
    state.SetIterationTime(r.own.seconds);
    ratios.add(r.base.seconds / r.own.seconds);
    writeOnlyRatios.add(r.writeSeconds / r.own.seconds);
    cpuRatios.add(r.base.cpuSeconds / r.own.cpuSeconds);
    saverSeconds += r.own.seconds;
    baselineSeconds += r.base.seconds;
  }
  const double warmRounds = static_cast<double>(ratios.values.size());
  state.counters["samples"] = static_cast<double>(testing::demodSamples(tree));
  state.counters["chunks"] = static_cast<double>(chunksOf(tree).size());
  state.counters["ratio_cold"] = cold.base.seconds / cold.own.seconds;
  state.counters["ratio_worst"] = ratios.worst();
  state.counters["ratio_median"] = ratios.median();
  // Against the library's write alone, as if the arrays had cost nothing.
  state.counters["ratio_to_write_only_worst"] = writeOnlyRatios.worst();
  // The same ratio of the thread's CPU time, which the load of the shared
  // machine disturbs far less than the time on the clock.
  state.counters["cpu_ratio_worst"] = cpuRatios.worst();
  state.counters["cpu_ratio_median"] = cpuRatios.median();
  state.counters["saver_s"] = saverSeconds / warmRounds;
  state.counters["baseline_s"] = baselineSeconds / warmRounds;
  state.counters["peak_extra_share"] = peakShare;
  state.counters["baseline_peak_extra_share"] = baselinePeakShare;
  state.counters["load"] = load;
}

// ---- The baselines' arrays --------------------------------------------------------

using S = CoreDemodSample;

// One array a baseline builds: the values of one sample field, converted to V.
template <class V, class M>
struct Column {
  using Value = V;
  std::vector<V>& values;
  M S::*field;
};

template <class V, class M>
Column<V, M> column(std::vector<V>& values, M S::*field) {
  return {values, field};
}

// Builds the arrays from the samples in one pass, as a program that hands
// arrays to the library does, into the memory the arrays already hold (none in
// the cold round); returns the number of samples.
template <class... Columns>
uint64_t gather(const CoreNodeTree& tree, Columns... columns) {
  const uint64_t n = testing::demodSamples(tree);
  (columns.values.clear(), ...);
  (columns.values.reserve(n), ...);
  for (const auto* samples : chunksOf(tree)) {
    for (const S& sample : *samples) {
      (columns.values.push_back(static_cast<typename Columns::Value>(sample.*columns.field)), ...);
    }
  }
  return n;
}

// ---- MAT -------------------------------------------------------------------------

// The arrays a libmatio program keeps from one save to the next.
struct MatioArrays {
  std::vector<uint64_t> timestamp;
  std::vector<double> x, y, frequency, phase, auxin0, auxin1;
  std::vector<uint32_t> bits;
};

double writeWithMatio(const std::string& path, const CoreNodeTree& tree, MatioArrays& arrays) {
  auto& [timestamp, x, y, frequency, phase, auxin0, auxin1, bits] = arrays;
  const uint64_t n = gather(tree, column(timestamp, &S::timestamp), column(x, &S::x), column(y, &S::y),
                            column(frequency, &S::frequency), column(phase, &S::phase), column(bits, &S::dio),
                            column(auxin0, &S::auxin0), column(auxin1, &S::auxin1));
  const auto start = Clock::now();
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  size_t dims[2] = {1, n};
  size_t one[2] = {1, 1};
  const char* names[] = {"timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1"};
  matvar_t* sample = Mat_VarCreateStruct("sample", 2, one, names, 8);
  const auto field = [&](const char* name, matio_classes type, matio_types data, void* values) {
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
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MatSaveBesideLibmatio(benchmark::State& state) {
  MatioArrays arrays;
  compare(
      state,
      [&arrays](const RamFolder& folder, int) {
        return writeWithMatio(folder.path() + "/matio.mat", polledTree(), arrays);
      },
      [](const RamFolder& folder, int round) {
        MATInterfaceWrapper(folder.path(), "bench", static_cast<uint64_t>(round), 0).save(polledTree());
      });
}

// ---- CSV -------------------------------------------------------------------------

// The rows the CSV saver writes for demodulator samples, in the "C" locale.
double writeCsvRows(const std::string& path, const CoreNodeTree& tree) {
  const auto start = Clock::now();
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::vector<char> buffer(1 << 18);
  size_t used = 0;
  const auto flush = [&] {
    std::fwrite(buffer.data(), 1, used, file);
    used = 0;
  };
  const auto text = [&](const char* begin, const char* end) {
    std::memcpy(buffer.data() + used, begin, static_cast<size_t>(end - begin));
    used += static_cast<size_t>(end - begin);
  };
  const char names[] = "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n";
  text(names, names + sizeof names - 1);
  uint64_t chunk = 0;
  for (const auto* samples : chunksOf(tree)) {
    for (const CoreDemodSample& s : *samples) {
      if (used > buffer.size() - 512) flush();
      char* at = buffer.data() + used;
      char* const end = buffer.data() + buffer.size();
      const auto number = [&](auto value) { at = std::to_chars(at, end, value).ptr; };
      const auto real = [&](double value, int digits) {
        at = std::to_chars(at, end, value, std::chars_format::general, digits).ptr;
      };
      number(chunk);
      *at++ = ';';
      number(s.timestamp);
      *at++ = ';';
      real(s.x, 6);
      *at++ = ';';
      real(s.y, 6);
      *at++ = ';';
      real(s.frequency, 14);
      *at++ = ';';
      real(s.phase, 6);
      *at++ = ';';
      number(s.dio);
      *at++ = ';';
      number(s.trigger);
      *at++ = ';';
      real(s.auxin0, 6);
      *at++ = ';';
      real(s.auxin1, 6);
      *at++ = '\n';
      used = static_cast<size_t>(at - buffer.data());
    }
    ++chunk;
  }
  flush();
  std::fclose(file);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CsvSaveBesidePlainLoop(benchmark::State& state) {
  compare(
      state, [](const RamFolder& folder, int) { return writeCsvRows(folder.path() + "/plain.csv", polledTree()); },
      [](const RamFolder& folder, int round) {
        CSVSaver saver(folder.path(), "bench", static_cast<uint64_t>(round), 0, ";", false);
        saver.write(polledTree(), "C");
        saver.finish();
      });
}

// ---- HDF5 ------------------------------------------------------------------------

template <class T>
void writeHdf5Column(hid_t group, const char* name, hid_t type, const std::vector<T>& column) {
  const hsize_t dims[1] = {column.size()};
  const hsize_t maxDims[1] = {H5S_UNLIMITED};
  const hsize_t chunk[1] = {100000};
  const hid_t space = H5Screate_simple(1, dims, maxDims);
  const hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(creation, 1, chunk);
  const hid_t dataset = H5Dcreate2(group, name, type, space, H5P_DEFAULT, creation, H5P_DEFAULT);
  H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, column.data());
  H5Dclose(dataset);
  H5Pclose(creation);
  H5Sclose(space);
}

// The arrays an HDF5 program keeps from one save to the next.
struct Hdf5Arrays {
  std::vector<double> x, y, frequency, phase, auxin0, auxin1;
  std::vector<uint64_t> timestamp, dio, trigger;
};

double writeWithHdf5(const std::string& path, const CoreNodeTree& tree, Hdf5Arrays& arrays) {
  auto& [x, y, frequency, phase, auxin0, auxin1, timestamp, dio, trigger] = arrays;
  gather(tree, column(timestamp, &S::timestamp), column(x, &S::x), column(y, &S::y), column(frequency, &S::frequency),
         column(phase, &S::phase), column(dio, &S::dio), column(trigger, &S::trigger), column(auxin0, &S::auxin0),
         column(auxin1, &S::auxin1));
  const auto start = Clock::now();
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t links = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(links, 1);
  const hid_t group = H5Gcreate2(file, "/000/dev1234/demods/0/sample", links, H5P_DEFAULT, H5P_DEFAULT);
  const std::pair<const char*, const std::vector<double>*> doubles[] = {
      {"auxin0", &auxin0}, {"auxin1", &auxin1}, {"frequency", &frequency}, {"phase", &phase}, {"x", &x}, {"y", &y}};
  for (const auto& [name, column] : doubles) writeHdf5Column(group, name, H5T_NATIVE_DOUBLE, *column);
  const std::pair<const char*, const std::vector<uint64_t>*> integers[] = {
      {"dio", &dio}, {"timestamp", &timestamp}, {"trigger", &trigger}};
  for (const auto& [name, column] : integers) writeHdf5Column(group, name, H5T_NATIVE_ULLONG, *column);
  H5Gclose(group);
  H5Pclose(links);
  H5Fclose(file);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Hdf5SaveBesideCApi(benchmark::State& state) {
  Hdf5Arrays arrays;
  compare(
      state,
      [&arrays](const RamFolder& folder, int) {
        return writeWithHdf5(folder.path() + "/plain.h5", polledTree(), arrays);
      },
      [](const RamFolder& folder, int round) {
        HDF5Saver(folder.path(), "bench", static_cast<uint64_t>(round), "", DeviceType(), 0, false, 0)
            .save(polledTree());
      });
}

BENCHMARK(BM_MatSaveBesideLibmatio)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvSaveBesidePlainLoop)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hdf5SaveBesideCApi)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlix
