// The HDF5 saver writing 10 million demodulator samples (one polled node, the
// save engine's case) beside a plain HDF5 C write of the same nine columns,
// already split, into the same chunked datasets, both in every iteration.
// Counters: the median throughputs in MB/s of column data and their ratio
// (saver / plain; the target is at least 0.8).
#include <benchmark/benchmark.h>

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/testsupport/log_capture.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/save_naming.h"

namespace vorlix {
namespace {

constexpr size_t kSamples = 10000000;
// Nine columns of 8 bytes for 10,000,000 samples make 720,000,000 bytes. Both throughputs are
// based on this figure, whatever the files take up on disk.
constexpr double kColumnBytes = 9.0 * 8.0 * kSamples;

CoreNodeTree demodTree() {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  // The samples go into this one added chunk, so the saver has a single chunk of the full length
  // to write.
  node->growBy(1);
  auto& samples = node->lastDataChunk().samples;
  samples.resize(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    CoreDemodSample& s = samples[i];
    s.timestamp = 1000 + 16 * i;
    // x runs through 977 different values, 0 to 0.976, and y mirrors it, while several other
    // columns are constant.
    s.x = 1e-3 * static_cast<double>(i % 977);
    s.y = -s.x;
    s.frequency = 1e6;
    s.phase = 0.5;
    s.dio = static_cast<uint32_t>(i);
    s.trigger = 0;
    s.auxin0 = 0.25;
    s.auxin1 = -0.25;
  }
  return CoreNodeTree{{"/dev1/demods/0/sample", node}};
}

// The nine columns as a C program would hold them.
struct Columns {
  std::vector<std::pair<std::string, std::vector<double>>> doubles;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> integers;
};

// Reads the first chunk of the tree's first node only. The static_cast is unchecked, so that node
// must hold CoreDemodSample, as the one from demodTree does.
Columns columnsOf(const CoreNodeTree& tree) {
  const auto& samples =
      static_cast<const qzData<CoreDemodSample>&>(*tree.begin()->second).chunks().front()->samples;
  Columns columns;
  const char* doubleNames[] = {"auxin0", "auxin1", "frequency", "phase", "x", "y"};
  // Runs parallel to doubleNames: entry c of both arrays describes the same column, so a change to
  // one needs the same change in the other.
  double CoreDemodSample::*doubleFields[] = {&CoreDemodSample::auxin0,    &CoreDemodSample::auxin1,
                                             &CoreDemodSample::frequency, &CoreDemodSample::phase,
                                             &CoreDemodSample::x,         &CoreDemodSample::y};
  for (size_t c = 0; c < 6; ++c) {
    std::vector<double> column(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) column[i] = samples[i].*doubleFields[c];
    columns.doubles.emplace_back(doubleNames[c], std::move(column));
  }
  std::vector<uint64_t> timestamp(samples.size()), dio(samples.size()), trigger(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    timestamp[i] = samples[i].timestamp;
    // dio has 32 bits in the sample and is widened here, which makes its column 8 bytes per value
    // like the others.
    dio[i] = samples[i].dio;
    trigger[i] = samples[i].trigger;
  }
  columns.integers.emplace_back("dio", std::move(dio));
  columns.integers.emplace_back("timestamp", std::move(timestamp));
  columns.integers.emplace_back("trigger", std::move(trigger));
  return columns;
}

// The unlimited maximum size requires a chunked layout. With 100,000 values per chunk, a column of
// 10,000,000 is stored as 100 chunks of 800,000 bytes.
template <class T>
void writePlainColumn(hid_t group, const std::string& name, hid_t type, const std::vector<T>& column) {
  const hsize_t dims[1] = {column.size()};
  const hsize_t maxDims[1] = {H5S_UNLIMITED};
  const hsize_t chunk[1] = {100000};
  const hid_t space = H5Screate_simple(1, dims, maxDims);
  const hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(creation, 1, chunk);
  const hid_t dataset = H5Dcreate2(group, name.c_str(), type, space, H5P_DEFAULT, creation, H5P_DEFAULT);
  H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, column.data());
  H5Dclose(dataset);
  H5Pclose(creation);
  H5Sclose(space);
}

void writePlain(const std::string& path, const Columns& columns) {
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t links = H5Pcreate(H5P_LINK_CREATE);
  // Lets the single H5Gcreate2 call below also create the parent groups /000, /000/dev1 and so on,
  // which do not exist in a new file.
  H5Pset_create_intermediate_group(links, 1);
  const hid_t group = H5Gcreate2(file, "/000/dev1/demods/0/sample", links, H5P_DEFAULT, H5P_DEFAULT);
  for (const auto& [name, column] : columns.doubles) writePlainColumn(group, name, H5T_NATIVE_DOUBLE, column);
  for (const auto& [name, column] : columns.integers) writePlainColumn(group, name, H5T_NATIVE_ULLONG, column);
  H5Gclose(group);
  H5Pclose(links);
  // Closed last: by default the library keeps a file open while objects in it are open, and the
  // work of closing would then fall outside the measured time.
  H5Fclose(file);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With 8
// values the result is the mean of the 4th and 5th smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two writes alternate in order from one iteration to the next, and the
// figures are medians, so the page cache's write-back of one write burdens
// both alike on this shared machine.
void BM_HDF5SaverBesidePlainWrite(benchmark::State& state) {
  const CoreNodeTree tree = demodTree();
  const Columns columns = columnsOf(tree);
  testing::TemporaryDirectory folder;
  std::vector<double> saverSeconds;
  std::vector<double> plainSeconds;
  // Numbers the saver's folders and also decides which write goes first. It grows by one in each
  // timeSaver call, which is once per iteration.
  uint64_t index = 0;
  auto timePlain = [&] {
    const std::string path = folder.path() + "/plain.h5";
    // The measured span covers creating, writing and closing the file; removing it comes after the
    // time has been taken.
    const auto start = std::chrono::steady_clock::now();
    writePlain(path, columns);
    plainSeconds.push_back(secondsSince(start));
    std::filesystem::remove(path);
  };
  auto timeSaver = [&] {
    // The clock starts before the saver is constructed, so its set-up counts as part of the save.
    const auto start = std::chrono::steady_clock::now();
    HDF5Saver saver(folder.path(), "bench", index, "", DeviceType(), 0, false, 0);
    saver.save(tree);
    saverSeconds.push_back(secondsSince(start));
    // The folder just written is removed under the old index, and only then does the index move on
    // for the next iteration.
    std::filesystem::remove_all(folder.path() + "/" + fileNameWithIndex("bench", index++));
  };
  for (auto _ : state) {
    if (index % 2 == 0) {
      timePlain();
      timeSaver();
    } else {
      timeSaver();
      timePlain();
    }
    // Only the saver's time is reported as the iteration time; the plain write shows up in the
    // counters alone.
    state.SetIterationTime(saverSeconds.back());
  }
  const double saver = median(saverSeconds);
  const double plain = median(plainSeconds);
  state.counters["saver_MBps"] = kColumnBytes / saver / 1e6;
  state.counters["plain_MBps"] = kColumnBytes / plain / 1e6;
  // Dividing the seconds this way round gives saver throughput over plain throughput: 1.0 s plain
  // and 1.25 s for the saver are 720 and 576 MB/s, a ratio of 0.8.
  state.counters["ratio"] = plain / saver;
}

// Manual time is needed because each iteration runs both writes and the removals. Eight iterations
// give each order of the two writes four turns.
BENCHMARK(BM_HDF5SaverBesidePlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace vorlix
