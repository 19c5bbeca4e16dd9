// Saves of module histories: the HDF5 save of each history shape the modules
// keep (testsupport/history_trees.h: data acquisition grids of one row and of
// 16 rows, recorder, scope, sweeper, zoom FFT, quantum analyzer, 1000 entries
// each) beside the MAT and CSV saves of the same results and beside a plain
// HDF5 C program writing the same layout sensibly (one open file, one transfer
// property list whose conversion buffers are sized to the record, no flush
// between datasets). Every save goes through detail::SaveInterface as a
// module's save thread does.
//
// How long an HDF5 write takes can depend on the state of the C allocator
// (whether a block of a megabyte is served by mmap, whether freed memory is
// given back), so every shape runs under three allocator states: none set,
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432 and
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=2000000000. A state is fixed when
// a process starts, so the measurements run in child processes of this
// program (started with VORLIX_HISTORY_SAVE_CHILD): a cold save is the first
// save of a fresh process, one per writer; the warm saves are a loop of rounds
// in one process, each round saving with every writer in turn (the order
// rotating), after one round not counted.
//
// Counters of each shape and state, the ratios as HDF5 seconds / other seconds
// (1 is as fast; the goal is about 10 at most against MAT, and near 1 against
// the plain C write): cold_vs_mat, cold_vs_csv, cold_vs_c; the worst and the
// median of the warm rounds' ratios (warm_worst_vs_*, warm_median_vs_*); the
// HDF5 seconds of the cold save and of the worst warm save, the median warm
// seconds of MAT, and the minor page faults of the cold and of the worst warm
// HDF5 save.
//
// Every shape and state runs on two folders, the last part of its name: "ram",
// a RAM disk (/dev/shm), where the figures are the writers' and not the
// disk's, and "disk", a folder below $HOME/.cache on the file system that
// holds the user's home, where a user's saves go and where what a writer asks
// of the disk (syncs, many small writes) shows. Each ratio compares saves into
// the same folder in the same run; the label names the folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hdf5.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "save/file_format_properties.h"
#include "save/hdf5/hdf5_columns.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/hdf5_records.h"
#include "save/save_interface.h"
#include "save/testsupport/history_trees.h"
#include "save/testsupport/ram_folder.h"

extern char** environ;

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildVariable = "VORLIX_HISTORY_SAVE_CHILD";
constexpr int kWarmRounds = 5;

struct AllocatorState {
  const char* name;
  const char* tunables;  // nullptr: GLIBC_TUNABLES unset
};

const AllocatorState kAllocatorStates[] = {
    {"no_tunable", nullptr},
    {"mmap_threshold_32M", "glibc.malloc.mmap_threshold=33554432"},
    {"trim_threshold_2G", "glibc.malloc.trim_threshold=2000000000"},
};

const char* const kWriters[] = {"hdf5", "mat", "csv", "c"};

enum class Medium { ram, disk };
const Medium kMedia[] = {Medium::ram, Medium::disk};

const char* mediumName(Medium medium) { return medium == Medium::ram ? "ram" : "disk"; }

const testing::HistoryShape& shapeNamed(const std::string& name) {
  for (const auto& shape : testing::historyShapes()) {
    if (shape.name == name) return shape;
  }
  throw std::invalid_argument("no history shape " + name);
}

// ---- The plain HDF5 C write --------------------------------------------------------

// The careful C program's transfer list: conversion and background buffers
// that hold one record in either form, so a one-element write allocates
// nothing.
class RecordTransfer {
 public:
  RecordTransfer() : list_(H5Pcreate(H5P_DATASET_XFER)) {
    H5Pset_buffer(list_, sizeof conversion_, conversion_, background_);
  }
  ~RecordTransfer() { H5Pclose(list_); }
  hid_t id() const { return list_; }

 private:
  hid_t list_;
  alignas(16) unsigned char conversion_[512] = {};
  alignas(16) unsigned char background_[512] = {};
};

hid_t nativeType(float) { return H5T_NATIVE_FLOAT; }
hid_t nativeType(double) { return H5T_NATIVE_DOUBLE; }
hid_t nativeType(uint8_t) { return H5T_NATIVE_UCHAR; }
hid_t nativeType(uint16_t) { return H5T_NATIVE_USHORT; }
hid_t nativeType(uint32_t) { return H5T_NATIVE_UINT; }
hid_t nativeType(uint64_t) { return H5T_NATIVE_ULLONG; }
hid_t nativeType(int32_t) { return H5T_NATIVE_INT; }
hid_t nativeType(int64_t) { return H5T_NATIVE_LLONG; }

void createAttribute(hid_t object, const char* name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  const char* text = value.c_str();
  H5Awrite(attribute, type, &text);
  H5Aclose(attribute);
  H5Sclose(space);
  H5Tclose(type);
}

void createAttribute(hid_t object, const char* name, double value) {
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, H5T_NATIVE_DOUBLE, &value);
  H5Aclose(attribute);
  H5Sclose(space);
}

// Writes the histories of a tree whose nodes all carry the same entries (as
// every history shape does): per entry one group /NNN + node path holding the
// entry's columns (contiguous, rows × columns for a grid of several rows), its
// "chunkheader" record, a sweeper wave's "sweeperheader" and the group's
// attributes, and the root attributes once.
class PlainHdf5Writer {
 public:
  explicit PlainHdf5Writer(const std::string& path)
      : file_(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT)),
        links_(H5Pcreate(H5P_LINK_CREATE)),
        chunkHeaderType_(makeChunkHeaderType()),
        sweeperHeaderType_(makeSweeperHeaderType()) {
    H5Pset_create_intermediate_group(links_, 1);
  }
  ~PlainHdf5Writer() {
    H5Pclose(links_);
    H5Fclose(file_);
  }

  void write(const CoreNodeTree& tree, const std::string& moduleTag) {
    uint64_t entries = 0;
    for (const auto& [path, node] : tree) entries = std::max<uint64_t>(entries, node->chunkCount());
    for (uint64_t entry = 0; entry < entries; ++entry) {
      for (const auto& [path, node] : tree) {
        const std::string group = chunkGroupPath(entry, path);
        writeEntryOf<CoreDouble>(*node, entry, group, "CoreDouble") ||
            writeEntryOf<CoreDemodSample>(*node, entry, group, "CoreDemodSample") ||
            writeEntryOf<CoreScopeWave>(*node, entry, group, "qzScopeWave") ||
            writeEntryOf<CoreSweeperWave>(*node, entry, group, "CoreSweeperWave") ||
            writeEntryOf<CoreSpectrumWave>(*node, entry, group, nullptr) ||
            writeEntryOf<CoreVectorData>(*node, entry, group, nullptr);
      }
    }
    const hid_t root = H5Gopen2(file_, "/", H5P_DEFAULT);
    const std::map<std::string, std::string> attributes = {{"module", moduleTag},
                                                           {"devicetype", ""},
                                                           {"author", "file created by Tellis, Kestrane"},
                                                           {"file creation date", "Mon Jan  1 00:00:00 2024"},
                                                           {"Tellis Release", "22.08"},
                                                           {"Tellis Version", "22.08.35048"},
                                                           {"Tellis HDF5 Version", "1.0"}};
    for (const auto& [name, value] : attributes) createAttribute(root, name.c_str(), value);
    H5Gclose(root);
  }

 private:
  // Writes the entry when the node holds values of T.
  template <class T>
  bool writeEntryOf(const QzNode& node, uint64_t entry, const std::string& groupPath, const char* nodeType) {
    const auto* data = dynamic_cast<const qzData<T>*>(&node);
    if (data != nullptr) writeEntry(*data, entry, groupPath, nodeType);
    return data != nullptr;
  }

  template <class T>
  void writeEntry(const qzData<T>& node, uint64_t entry, const std::string& groupPath, const char* nodeType) {
    const qzDataChunk<T>& chunk = *node.chunks()[entry];
    const hid_t group = H5Gcreate2(file_, groupPath.c_str(), links_, H5P_DEFAULT, H5P_DEFAULT);
    const uint64_t rows = chunk.header->gridrows > 1 ? chunk.header->gridrows : 1;
    if constexpr (kHdf5Stores<T>) {
      forEachCategory([&]<class V>() {
        if constexpr (!std::is_same_v<V, std::string>) {
          for (const auto& [name, column] : splitColumns<T, V>(chunk)) writeColumn(group, name, column, rows);
        }
      });
    }
    ChunkHeaderRecord record;
    fillChunkHeaderRecord(record, *chunk.header, chunk.continuousTime);
    writeRecord(group, "chunkheader", chunkHeaderType_.id(), &record);
    if constexpr (std::is_same_v<T, CoreSweeperWave>) {
      SweeperHeaderRecord sweeper;
      fillSweeperHeaderRecord(sweeper, chunk.samples.front().header());
      writeRecord(group, "sweeperheader", sweeperHeaderType_.id(), &sweeper);
    }
    if (nodeType != nullptr) {
      createAttribute(group, "nodetype", std::string(nodeType));
      createAttribute(group, "timebase", node.timeBase());
    }
    H5Gclose(group);
  }

  template <class V>
  void writeColumn(hid_t group, const std::string& name, const std::vector<V>& column, uint64_t rows) {
    const hsize_t dims[2] = {rows, column.size() / rows};
    const hid_t space = rows > 1 ? H5Screate_simple(2, dims, nullptr) : H5Screate_simple(1, dims + 1, nullptr);
    const hid_t dataset =
        H5Dcreate2(group, name.c_str(), nativeType(V{}), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(dataset, nativeType(V{}), H5S_ALL, H5S_ALL, H5P_DEFAULT, column.data());
    H5Dclose(dataset);
    H5Sclose(space);
  }

  void writeRecord(hid_t group, const char* name, hid_t type, const void* record) {
    const hsize_t one[1] = {1};
    const hid_t space = H5Screate_simple(1, one, nullptr);
    const hid_t dataset = H5Dcreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, transfer_.id(), record);
    H5Dclose(dataset);
    H5Sclose(space);
  }

  hid_t file_;
  hid_t links_;
  h5::Handle chunkHeaderType_;
  h5::Handle sweeperHeaderType_;
  RecordTransfer transfer_;
};

// ---- One save ----------------------------------------------------------------------

struct SaveFigures {
  double seconds = 0;
  long minorFaults = 0;
};

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A module's save thread: one SaveInterface per writer for the whole process.
class Savers {
 public:
  SaveFigures save(const std::string& writer, CoreNodeTree& tree, const std::string& moduleTag,
                   const std::string& folder) {
    const long faults = minorFaults();
    const auto start = Clock::now();
    if (writer == "c") {
      const std::string path = folder + "/plain_" + std::to_string(plainCount_++) + ".h5";
      PlainHdf5Writer(path).write(tree, moduleTag);
    } else {
      const int32_t format = writer == "hdf5" ? kSaveFormatHdf5 : writer == "mat" ? kSaveFormatMat : kSaveFormatCsv;
      FileFormatProperties properties(format, ";", "C", folder);
      interfaces_[writer].save(tree, folder, "bench", properties, moduleTag, DeviceType());
    }
    SaveFigures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.minorFaults = minorFaults() - faults;
    return figures;
  }

 private:
  std::map<std::string, detail::SaveInterface> interfaces_;
  uint64_t plainCount_ = 0;
};

void clearFolder(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// ---- The child processes -------------------------------------------------------------

// VORLIX_HISTORY_SAVE_CHILD = "<shape> <mode> <folder> <result file>": mode
// "cold:<writer>" saves once with that writer; "warm" runs the rounds. Each
// save writes a line "<writer> <round> <seconds> <minor faults>".
void runChild(benchmark::State& state) {
  std::istringstream spec(std::getenv(kChildVariable));
  std::string shapeName, mode, folder, resultPath;
  spec >> shapeName >> mode >> folder >> resultPath;
  const testing::HistoryShape& shape = shapeNamed(shapeName);
  CoreNodeTree tree = shape.make(shape.history, shape.size);
  std::ofstream result(resultPath);
  Savers savers;
  const auto record = [&](const std::string& writer, int round) {
    const SaveFigures f = savers.save(writer, tree, shape.moduleTag, folder);
    result << writer << ' ' << round << ' ' << f.seconds << ' ' << f.minorFaults << '\n';
    clearFolder(folder);
  };
  // The saves run on a thread of their own, as on a module's save thread (the
  // allocator serves such a thread from an arena of its own).
  const auto saves = [&] {
    if (mode.rfind("cold:", 0) == 0) {
      record(mode.substr(5), 0);
    } else {
      for (int round = 0; round <= kWarmRounds; ++round) {
        for (size_t i = 0; i < std::size(kWriters); ++i) record(kWriters[(i + round) % std::size(kWriters)], round);
      }
    }
  };
  for (auto _ : state) std::thread(saves).join();
}

// Runs this program as a child under the allocator state; its saves' lines.
struct SaveLine {
  std::string writer;
  int round = 0;
  double seconds = 0;
  long minorFaults = 0;
};

std::vector<SaveLine> runInChild(const AllocatorState& allocator, const std::string& spec,
                                 const std::string& resultPath, const std::string& errorPath) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("GLIBC_TUNABLES=", 0) == 0 || text.rfind(std::string(kChildVariable) + "=", 0) == 0) continue;
    environment.push_back(text);
  }
  if (allocator.tunables != nullptr) environment.push_back(std::string("GLIBC_TUNABLES=") + allocator.tunables);
  environment.push_back(std::string(kChildVariable) + "=" + spec);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  const std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--benchmark_filter=^HistorySaveChild/";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start " + program + ": " + std::strerror(spawned));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream errors(errorPath);
    const std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    throw std::runtime_error("child failed: " + spec + "\n" + text);
  }

  std::vector<SaveLine> lines;
  std::ifstream result(resultPath);
  for (SaveLine line; result >> line.writer >> line.round >> line.seconds >> line.minorFaults;) lines.push_back(line);
  return lines;
}


double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::unique_ptr<testing::ScratchFolder> makeFolder(Medium medium) {
  const std::string prefix = "vorlix-history-bench-";
  if (medium == Medium::ram) return std::make_unique<testing::RamFolder>(prefix);
  return std::make_unique<testing::DiskFolder>(prefix);
}

void runShape(benchmark::State& state, const std::string& shapeName, const AllocatorState& allocator,
              Medium medium) {
  try {
    const std::unique_ptr<testing::ScratchFolder> folder = makeFolder(medium);
    state.SetLabel(folder->path());
    const std::string saves = folder->path() + "/saves";
    const std::string result = folder->path() + "/result.txt";
    fs::create_directories(saves);
    const auto child = [&](const std::string& mode) {
      return runInChild(allocator, shapeName + " " + mode + " " + saves + " " + result, result,
                        folder->path() + "/errors.txt");
    };
    for (auto _ : state) {
      std::map<std::string, SaveLine> cold;
      for (const char* writer : kWriters) {
        const auto lines = child(std::string("cold:") + writer);
        if (lines.size() != 1) throw std::runtime_error("no cold save of " + std::string(writer));
        cold[writer] = lines.front();
      }
      std::map<std::string, std::map<int, SaveLine>> warm;  // writer -> round -> save
      for (const SaveLine& line : child("warm")) {
        if (line.round > 0) warm[line.writer][line.round] = line;
      }
      std::map<std::string, std::vector<double>> ratios;
      double worstSeconds = 0;
      long worstFaults = 0;
      std::vector<double> matSeconds;
      for (const auto& [round, save] : warm["hdf5"]) {
        for (const char* other : {"mat", "csv", "c"}) {
          ratios[other].push_back(save.seconds / warm[other][round].seconds);
        }
        if (save.seconds > worstSeconds) {
          worstSeconds = save.seconds;
          worstFaults = save.minorFaults;
        }
        matSeconds.push_back(warm["mat"][round].seconds);
      }
      for (const char* other : {"mat", "csv", "c"}) {
        state.counters[std::string("cold_vs_") + other] = cold["hdf5"].seconds / cold[other].seconds;
        state.counters[std::string("warm_worst_vs_") + other] =
            *std::max_element(ratios[other].begin(), ratios[other].end());
        state.counters[std::string("warm_median_vs_") + other] = median(ratios[other]);
      }
      state.counters["hdf5_cold_s"] = cold["hdf5"].seconds;
      state.counters["hdf5_cold_minflt"] = static_cast<double>(cold["hdf5"].minorFaults);
      state.counters["hdf5_warm_worst_s"] = worstSeconds;
      state.counters["mat_warm_median_s"] = median(matSeconds);
      state.counters["hdf5_worst_minflt"] = static_cast<double>(worstFaults);
      state.SetIterationTime(worstSeconds);
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// Registers the child's benchmark alone in a child process, the shapes in all
// allocator states otherwise.
const bool kRegistered = [] {
  if (std::getenv(kChildVariable) != nullptr) {
    benchmark::RegisterBenchmark("HistorySaveChild", runChild)->Iterations(1);
    return true;
  }
  for (const auto& shape : testing::historyShapes()) {
    for (const AllocatorState& allocator : kAllocatorStates) {
      for (const Medium medium : kMedia) {
        benchmark::RegisterBenchmark(
            ("BM_HistorySave/" + shape.name + "/" + allocator.name + "/" + mediumName(medium)).c_str(),
            [name = shape.name, &allocator, medium](benchmark::State& state) {
              runShape(state, name, allocator, medium);
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace vorlix
