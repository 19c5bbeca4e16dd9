// Saves that overwrite datasets in place, beside a plain HDF5 C program (the
// library's default driver) writing the same layout in the same run:
// - mode_2: one save in file-per-chunk mode 2 of two flagged data acquisition
//   nodes of 8 entries of 400000 values (3.2 MB per dataset) into a new file:
//   every pass writes chunk group 000 again. The baseline writes the eight
//   passes into one file, creating the datasets in the first and overwriting
//   them in the others, flushing the file after each pass;
// - mode_2_small: the same with 400 entries of 64 values (512 bytes per
//   dataset), where a commit's fixed costs show;
// - save_engine: the save engine's saver, kept for eight saves into one file,
//   each of the same two nodes with one entry (so each save overwrites group
//   000) and a polled node of 1500 values, appended to its columns. The
//   baseline opens the file for each save, overwrites the two nodes' datasets,
//   appends to the polled node's and closes it.
// Rounds alternate the saver and the baseline, the first (cold) in memory the
// process has not written files from yet. Counters: the cold round's ratio
// (saver seconds / baseline seconds, 1 is as fast), the median and the worst
// of the warm rounds', and the saver's and the baseline's median seconds.
// Files go to a RAM disk (/dev/shm), so the figures are the writers'.
//
// Measured on a machine loaded with other builds (8 processors, load 13 to
// 29), warm_median_vs_c, the median of four runs alternating with the code
// before, in one session:
// - mode_2: 0.28 (runs 0.19 to 0.35); 0.17 before overwrites waited for the
//   commit; 2.2 while they were copied into the file's mapping with the
//   commit (no child).
// - save_engine: 2.7 (2.3 to 2.8); 2.4 before overwrites waited; 14 copied
//   into a mapping made anew for every save, whose pages are slow to make
//   present.
// - mode_2_small: 2.2; 2.1 before overwrites waited (the copies into the
//   mapping, as before: 2 KiB overwritten a pass, below the line).
// Where the line of kOverwrittenByChild (h5_driver.cpp) lies, from mode 2
// saves with a child for every overwrite against none (medians of six runs
// each): 400 passes of 512-byte datasets 2.7 against 1.7; 200 of 8 KiB 2.6
// against 1.8; 100 of 64 KiB 2.7 against 2.3; 40 of 512 KiB 0.06 to 0.10
// against 0.14 to 0.19 (the child faster than copies into the mapping). A
// child not bound to the saver's processor waited 1 to 2.5 ms for one on this
// machine (ratios of 12 to 23 for the small datasets); bound, tens of
// microseconds. Random kills of such saves with the copies into the mapping
// (BM_KilledOverwrite's way, 60 each): 512-byte datasets 60 whole, 64 KiB 59
// (one mixed and torn), 512 KiB 59.
#include <benchmark/benchmark.h>
#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/testsupport/history_trees.h"
#include "save/testsupport/ram_folder.h"

namespace vorlix {
namespace {
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPasses = 8;
constexpr uint64_t kColumns = 400000;
constexpr size_t kPolled = 1500;
constexpr int kWarmRounds = 4;

// The chunk `entry` of the flagged node `node` of a data acquisition tree.
const qzDataChunk<CoreDouble>& chunkOf(const CoreNodeTree& tree, const std::string& node, uint64_t entry) {
  return *dynamic_cast<const qzData<CoreDouble>&>(*tree.at(node)).chunks()[entry];
}

// Writes (creating when `create`) the dataset `path` of `values` whole.
template <class T>
void writeWhole(hid_t file, const std::string& path, hid_t type, const std::vector<T>& values, bool create) {
  hid_t dataset = -1;
  if (create) {
    const hsize_t dims[1] = {values.size()};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t links = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(links, 1);
    dataset = H5Dcreate2(file, path.c_str(), type, space, links, H5P_DEFAULT, H5P_DEFAULT);
    H5Pclose(links);
    H5Sclose(space);
  } else {
    dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  }
  H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(dataset);
}

// Appends `values` to the extendible dataset `path`, made at the first.
template <class T>
void appendTo(hid_t file, const std::string& path, hid_t type, const std::vector<T>& values, bool create) {
  hsize_t length = 0;
  hid_t dataset = -1;
  const hsize_t add[1] = {values.size()};
  if (create) {
    const hsize_t maxDims[1] = {H5S_UNLIMITED};
    const hid_t space = H5Screate_simple(1, add, maxDims);
    const hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(creation, 1, add);
    const hid_t links = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(links, 1);
    dataset = H5Dcreate2(file, path.c_str(), type, space, links, creation, H5P_DEFAULT);
    H5Pclose(links);
    H5Pclose(creation);
    H5Sclose(space);
  } else {
    dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(dataset);
    H5Sget_simple_extent_dims(space, &length, nullptr);
    H5Sclose(space);
    const hsize_t grown[1] = {length + values.size()};
    H5Dset_extent(dataset, grown);
  }
  const hid_t space = H5Dget_space(dataset);
  const hsize_t start[1] = {length};
  H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, add, nullptr);
  const hid_t memory = H5Screate_simple(1, add, nullptr);
  H5Dwrite(dataset, type, memory, space, H5P_DEFAULT, values.data());
  H5Sclose(memory);
  H5Sclose(space);
  H5Dclose(dataset);
}

// The columns of a chunk as a program keeps them.
struct Columns {
  std::vector<uint64_t> timestamps;
  std::vector<double> values;
};
Columns columnsOf(const qzDataChunk<CoreDouble>& chunk) {
  Columns columns;
  for (const CoreDouble& sample : chunk.samples) {
    columns.timestamps.push_back(sample.timestamp);
    columns.values.push_back(sample.value);
  }
  return columns;
}

struct Workload {
  std::string name;
  // The saver's run and the baseline's, into a folder; seconds.
  std::function<double(const testing::RamFolder&)> saver;
  std::function<double(const testing::RamFolder&)> baseline;
};

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Workload modeTwo(const char* name, uint64_t passes, uint64_t columns) {
  const auto tree = std::make_shared<const CoreNodeTree>(testing::daqTree(passes, columns, 1, 2));
  Workload workload{name, {}, {}};
  workload.saver = [tree](const testing::RamFolder& folder) {
    return secondsOf([&] { HDF5Saver(folder.path(), "daq", 0, "", DeviceType(), 0, true, 2).save(*tree); });
  };
  workload.baseline = [tree, passes](const testing::RamFolder& folder) {
    std::vector<std::pair<std::string, std::vector<Columns>>> nodes;
    for (const auto& [path, node] : *tree) {
      nodes.emplace_back(path, std::vector<Columns>());
      for (uint64_t entry = 0; entry < passes; ++entry) {
        nodes.back().second.push_back(columnsOf(chunkOf(*tree, path, entry)));
      }
    }
    return secondsOf([&] {
      const hid_t file = H5Fcreate((folder.path() + "/plain.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      for (uint64_t pass = 0; pass < passes; ++pass) {
        for (const auto& [path, columns] : nodes) {
          writeWhole(file, "/000" + path + "/timestamp", H5T_NATIVE_UINT64, columns[pass].timestamps, pass == 0);
          writeWhole(file, "/000" + path + "/value", H5T_NATIVE_DOUBLE, columns[pass].values, pass == 0);
        }
        H5Fflush(file, H5F_SCOPE_LOCAL);
      }
      H5Fclose(file);
    });
  };
  return workload;
}

Workload saveEngine() {
  static const CoreNodeTree flagged = testing::daqTree(1, kColumns, 1, 2);
  static const auto polledOf = [](uint64_t save) {
    std::vector<CoreDouble> samples;
    for (size_t i = 0; i < kPolled; ++i) samples.push_back({save * kPolled + i, static_cast<double>(i)});
    auto node = std::make_shared<qzData<CoreDouble>>(true);
    node->growBy(1);
    node->lastDataChunk().samples = samples;
    return node;
  };
  Workload workload{"save_engine", {}, {}};
  workload.saver = [](const testing::RamFolder& folder) {
    std::vector<CoreNodeTree> saves;
    for (uint64_t save = 0; save < kPasses; ++save) {
      saves.push_back(flagged);
      saves.back()["/dev8/demods/0/sample.z"] = polledOf(save);
    }
    return secondsOf([&] {
      HDF5Saver saver(folder.path(), "stream", 0, "", DeviceType(), 0, false, 0);
      for (const CoreNodeTree& tree : saves) saver.save(tree);
    });
  };
  workload.baseline = [](const testing::RamFolder& folder) {
    std::vector<std::pair<std::string, Columns>> nodes;
    for (const auto& [path, node] : flagged) nodes.emplace_back(path, columnsOf(chunkOf(flagged, path, 0)));
    std::vector<Columns> polled;
    for (uint64_t save = 0; save < kPasses; ++save) polled.push_back(columnsOf(polledOf(save)->lastDataChunk()));
    return secondsOf([&] {
      const std::string path = folder.path() + "/plain.h5";
      for (uint64_t save = 0; save < kPasses; ++save) {
        const hid_t file = save == 0 ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                                     : H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        for (const auto& [node, columns] : nodes) {
          writeWhole(file, "/000" + node + "/timestamp", H5T_NATIVE_UINT64, columns.timestamps, save == 0);
          writeWhole(file, "/000" + node + "/value", H5T_NATIVE_DOUBLE, columns.values, save == 0);
        }
        appendTo(file, "/000/dev8/demods/0/sample.z/timestamp", H5T_NATIVE_UINT64, polled[save].timestamps, save == 0);
        appendTo(file, "/000/dev8/demods/0/sample.z/value", H5T_NATIVE_DOUBLE, polled[save].values, save == 0);
        H5Fclose(file);
      }
    });
  };
  return workload;
}

void measure(benchmark::State& state, const Workload& workload) {
  const testing::RamFolder folder("vorlix-overwrite-saves-");
  for (auto _ : state) {
    std::vector<double> ratios, saverSeconds, baselineSeconds;
    double cold = 0;
    for (int round = 0; round <= kWarmRounds; ++round) {
      const bool saverFirst = round % 2 == 1;
      double own = 0, base = 0;
      if (saverFirst) own = workload.saver(folder);
      folder.clear();
      base = workload.baseline(folder);
      folder.clear();
      if (!saverFirst) own = workload.saver(folder);
      folder.clear();
      if (round == 0) {
        cold = own / base;
        continue;
      }
      ratios.push_back(own / base);
      saverSeconds.push_back(own);
      baselineSeconds.push_back(base);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["cold_vs_c"] = cold;
    state.counters["warm_median_vs_c"] = median(ratios);
    state.counters["warm_worst_vs_c"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["saver_median_s"] = median(saverSeconds);
    state.counters["c_median_s"] = median(baselineSeconds);
  }
}

const bool kRegistered = [] {
  // The history save benchmark's child processes run one benchmark of their own.
  if (std::getenv("VORLIX_HISTORY_SAVE_CHILD") != nullptr) return false;
  const Workload workloads[] = {modeTwo("mode_2", kPasses, kColumns), modeTwo("mode_2_small", 400, 64), saveEngine()};
  for (const Workload& workload : workloads) {
    benchmark::RegisterBenchmark(("BM_OverwriteSave/" + workload.name).c_str(),
                                 [workload](benchmark::State& state) { measure(state, workload); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
}  // namespace vorlix
