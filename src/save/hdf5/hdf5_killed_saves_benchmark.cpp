// What an HDF5 file keeps of a save whose process is killed (SIGKILL), in the
// two ways a module's saves meet it:
// - series: an autosave series into one file, an earlier save of data
//   acquisition entries, then a save into the same file; the kill falls
//   within the second save;
// - new_file: one save into a new file; the kill falls within the save.
// A child process (fork) saves through HDF5Saver as the save dispatch does; a
// fresh child then reads the file with the HDF5 library's default driver.
//
// BM_KilledSave: kills at random moments. series: a first save of 200
// entries, a second of 4000; new_file: a 400-entry history of grids of 16
// rows; new_file_one_by_one: the same, with the in-place writes of each
// commit made one by one, as where the file cannot be mapped. The delay of
// each kill is drawn uniformly from the length of an unkilled save (a fixed
// seed); a child that ends before its kill is not counted and another is
// started. Counters: kills; readable (the root of the file lists);
// earlier_intact (series: every entry of the first save reads back);
// closed_kept (every pass committed before the kill reads back; before the
// first committed pass of a new file there is nothing to keep);
// kept_passes_mean (passes of the killed save read back, mean); between_passes
// (kills that fell after a pass had written its last node and before the next
// pass wrote its first, where the file is committed), and of these
// between_passes_broken (the earlier save or a committed pass lost); in_window
// (kills that fell among the in-place writes of a commit, the window where a
// kill can break the file), and broken_in_window and broken_elsewhere (the
// kills that lost something, in that window or not); of the unkilled save,
// how long that window was: window_median_us, window_max_us, and
// window_share, the part of the save's time it takes. VORLIX_KILLS sets the number of kills
// (20); VORLIX_KILLS_KEEP names a folder that receives a copy of every file
// that lost something.
//
// BM_KillPoints: a kill before each write of a save, one after the other, of
// three passes (series, new_file) and of 40 (new_file_reopened, and
// new_file_reopened_one_by_one with the in-place writes one by one); see
// measureKillPoints.
//
// BM_KilledOverwrite: kills at random moments of saves that overwrite the
// datasets of a save before them (file-per-chunk mode 2, the save engine's
// saver); see measureKilledOverwrites.
//
// What BM_KilledSave and BM_KillPoints measured, on 8 cores loaded with other builds (load average 10 to
// 28), the files read back by a fresh process through the library's default
// driver:
// - A kill before each step: of series 16 kill points, of new_file 14, of
//   new_file_reopened 281; none broke the file, each kept the earlier save and
//   every committed pass. new_file_reopened_one_by_one: 378 kill points, 97 of
//   them between two in-place writes of a commit, of which 61 broke the file
//   (57 left it unreadable); no other did.
// - Random kills, 200 a run (VORLIX_KILLS=200): new_file kept every committed
//   pass 200 times; series 198 to 199 times, and every kill that lost
//   something had fallen among the copies of a commit (in_window: 7 of 200,
//   for a process preempted there stays in them far longer than they take),
//   none elsewhere; new_file_one_by_one 196 times.
// - The copies of a commit into the mapping took 0.3 to 1.1 us (median; the
//   longest, preempted, 0.7 to 9 ms), 3 to 7 % of a save's time on that
//   machine; written one by one, the in-place writes of a commit took 10 to
//   12 us (median).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/hdf5/h5_write_steps.h"
#include "save/hdf5/testsupport/file_holds.h"
#include "save/hdf5/testsupport/hdf5_library_reader.h"
#include "save/hdf5/testsupport/write_steps.h"
#include "save/testsupport/history_trees.h"
#include "save/testsupport/ram_folder.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where the killed save was, shared with the child: the writing passes that
// reached their first and their last node (the collecting visit not counted).
struct Progress {
  std::atomic<uint64_t> begun{0};
  std::atomic<uint64_t> ended{0};
};

// A flagged node without chunks, so it adds no pass, that counts the writing
// passes visiting it.
class CountingNode : public qzData<CoreDouble> {
 public:
  explicit CountingNode(std::atomic<uint64_t>& count) : qzData<CoreDouble>(true), count_(count) { setFlag(true); }
  void accept(CoreNodeVisitor& visitor) const override {
    if (visits_++ > 0) count_.fetch_add(1);
    qzData<CoreDouble>::accept(visitor);
  }

 private:
  std::atomic<uint64_t>& count_;
  mutable uint64_t visits_ = 0;
};

struct Scenario {
  const char* name;
  uint64_t earlierEntries;  // entries of the first save into the file, 0: none
  CoreNodeTree (*make)();
  // The in-place writes of each commit go one by one (the pages of the
  // mapping cannot be made present), as where the file cannot be mapped.
  bool oneByOne = false;
};

const Scenario kScenarios[] = {
    {"series", 200, [] { return testing::daqTree(4000, 64); }},
    {"new_file", 0, [] { return testing::daqTree(400, 64, 16); }},
    {"new_file_one_by_one", 0, [] { return testing::daqTree(400, 64, 16); }, true},
};

// The killed save's tree with the two counting nodes first and last in path
// order.
CoreNodeTree countedTree(CoreNodeTree tree, Progress& progress) {
  tree["/0 first"] = std::make_shared<CountingNode>(progress.begun);
  tree["/~ last"] = std::make_shared<CountingNode>(progress.ended);
  return tree;
}

// The saves of a child: the earlier save, one byte on `ready` when the
// measured save begins, the measured save.
[[noreturn]] void saveInChild(const Scenario& scenario, const CoreNodeTree& earlier, const CoreNodeTree& measured,
                              const std::string& folder, int ready, testing::WriteStepStop* steps) {
  try {
    if (scenario.oneByOne) testing::refuseMadvise();
    if (scenario.earlierEntries > 0) {
      HDF5Saver(folder, "daq", 0, "DAQ", DeviceType(), 0, true, 0).save(earlier);
    }
    if (steps != nullptr) testing::armWriteStepStop(steps);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(3);
    HDF5Saver(folder, "daq", 0, "DAQ", DeviceType(), scenario.earlierEntries, true, 0).save(measured);
    ::_exit(0);
  } catch (...) {
    ::_exit(2);
  }
}

struct ReadBack {
  bool readable = false;
  bool earlierIntact = false;
  uint64_t earlierKept = 0;  // entries of the earlier save that read back
  uint64_t keptPasses = 0;
};

// Reads the file in a fresh child (the library state of this process never
// saw it), once a child of the killed save that writes a commit has finished.
ReadBack readInChild(uint64_t earlierEntries, const CoreNodeTree& earlier, const CoreNodeTree& measured,
                     const std::string& path) {
  testing::awaitUnlocked(path);
  auto* shared = static_cast<ReadBack*>(
      ::mmap(nullptr, sizeof(ReadBack), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  new (shared) ReadBack();
  const pid_t child = ::fork();
  if (child == 0) {
    // A broken file may make the reader throw (a size read from garbage): the
    // child never returns into the benchmark.
    try {
      const testing::Hdf5LibraryReader reader(path);
      shared->readable = reader.rootMembers().has_value();
      uint64_t earlierKept = 0;
      for (uint64_t entry = 0; shared->readable && entry < earlierEntries; ++entry) {
        earlierKept += reader.holdsEntry(earlier, entry, entry);
      }
      shared->earlierKept = earlierKept;
      shared->earlierIntact = shared->readable && earlierKept == earlierEntries;
      uint64_t kept = 0;
      while (shared->readable && kept < measured.begin()->second->chunkCount() &&
             reader.holdsEntry(measured, kept, earlierEntries + kept)) {
        ++kept;
      }
      shared->keptPasses = kept;
    } catch (...) {
      shared->readable = false;
      shared->earlierIntact = false;
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const ReadBack result = *shared;
  ::munmap(shared, sizeof(ReadBack));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the reader failed");
  return result;
}

struct Run {
  double seconds = 0;  // from the start of the measured save to the end of the child
  uint64_t begun = 0;
  uint64_t ended = 0;
  bool killed = false;
};

// One child; killed `delay` after its measured save began, unless `delay` is
// negative. `steps`, when given, counts the writes of the measured save.
Run runChild(const Scenario& scenario, const CoreNodeTree& earlier, const CoreNodeTree& measured,
             const std::string& folder, double delay, testing::WriteStepStop* steps = nullptr) {
  auto* progress = static_cast<Progress*>(
      ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (progress == MAP_FAILED) throw std::runtime_error("mmap failed");
  new (progress) Progress();
  const CoreNodeTree counted = countedTree(measured, *progress);
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    saveInChild(scenario, earlier, counted, folder, pipe[1], steps);
  }
  ::close(pipe[1]);
  char byte = 0;
  const bool began = ::read(pipe[0], &byte, 1) == 1;
  const auto start = Clock::now();
  ::close(pipe[0]);
  Run run;
  if (began && delay >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    run.killed = ::kill(child, SIGKILL) == 0;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.begun = progress->begun.load();
  run.ended = progress->ended.load();
  run.killed = run.killed && WIFSIGNALED(status);
  ::munmap(progress, sizeof(Progress));
  if (!began || (!run.killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))) {
    throw std::runtime_error("the saving child failed");
  }
  return run;
}

struct WindowFigures {
  double medianMicroseconds = 0;
  double maxMicroseconds = 0;
  double totalSeconds = 0;
};

// How long the in-place writes of the commits of a save took.
WindowFigures windowFigures(const testing::WriteStepStop& steps) {
  const size_t count = std::min<size_t>(steps.windows.load(), testing::WriteStepStop::kMaxWindows);
  std::vector<uint64_t> windows(steps.windowNanoseconds, steps.windowNanoseconds + count);
  WindowFigures figures;
  if (windows.empty()) return figures;
  std::sort(windows.begin(), windows.end());
  figures.medianMicroseconds = static_cast<double>(windows[windows.size() / 2]) / 1000;
  figures.maxMicroseconds = static_cast<double>(windows.back()) / 1000;
  for (const uint64_t window : windows) figures.totalSeconds += static_cast<double>(window) / 1e9;
  return figures;
}

void measureKills(benchmark::State& state, const Scenario& scenario) {
  const char* kills = std::getenv("VORLIX_KILLS");
  const int count = kills != nullptr ? std::atoi(kills) : 20;
  const char* keep = std::getenv("VORLIX_KILLS_KEEP");
  const testing::RamFolder folder("vorlix-killed-saves-");
  const std::string path = folder.path() + "/daq_000/daq_00000.h5";
  const CoreNodeTree earlier = testing::daqTree(scenario.earlierEntries, 64);
  const CoreNodeTree measured = scenario.make();
  try {
    for (auto _ : state) {
      testing::WriteStepStop* steps = testing::sharedWriteStepStop();
      const double length = runChild(scenario, earlier, measured, folder.path(), -1, steps).seconds;
      const WindowFigures window = windowFigures(*steps);
      folder.clear();
      std::mt19937_64 random(118);
      std::uniform_real_distribution<double> moment(0, length);
      int killed = 0, readable = 0, earlierIntact = 0, closedKept = 0, between = 0, betweenBroken = 0;
      int inWindow = 0, brokenInWindow = 0, brokenElsewhere = 0;
      double keptPasses = 0;
      // A child that ends before its kill (a moment near the end on a faster
      // run) does not count.
      for (int attempt = 0; killed < count && attempt < 3 * count; ++attempt) {
        steps->~WriteStepStop();
        new (steps) testing::WriteStepStop();
        const Run run = runChild(scenario, earlier, measured, folder.path(), moment(random), steps);
        if (!run.killed) {
          folder.clear();
          continue;
        }
        ++killed;
        const ReadBack back = readInChild(scenario.earlierEntries, earlier, measured, path);
        // Pass `begun - 1` reached its first node, so the passes before it
        // closed; before any closed pass a new file has nothing to keep.
        const uint64_t closed = run.begun > 0 ? run.begun - 1 : 0;
        const bool kept = closed == 0 ? back.earlierIntact || scenario.earlierEntries == 0
                                      : back.readable && back.keptPasses >= closed;
        const bool whole = kept && (scenario.earlierEntries == 0 || back.earlierIntact);
        if (keep != nullptr && !whole) {
          fs::copy_file(path, std::string(keep) + "/killed_" + std::to_string(killed) + ".h5");
        }
        readable += back.readable;
        earlierIntact += back.earlierIntact;
        closedKept += kept;
        inWindow += steps->inWindow;
        brokenInWindow += !whole && steps->inWindow;
        brokenElsewhere += !whole && !steps->inWindow;
        keptPasses += static_cast<double>(back.keptPasses);
        // The last node of pass `ended - 1` written, the next pass not begun:
        // the file is being closed (or the next one opened).
        if (run.begun == run.ended && run.ended > 0) {
          ++between;
          betweenBroken += !whole;
        }
        folder.clear();
      }
      state.counters["save_s"] = length;
      state.counters["kills"] = killed;
      state.counters["readable"] = readable;
      if (scenario.earlierEntries > 0) state.counters["earlier_intact"] = earlierIntact;
      state.counters["closed_kept"] = closedKept;
      state.counters["kept_passes_mean"] = killed > 0 ? keptPasses / killed : 0;
      state.counters["between_passes"] = between;
      state.counters["between_passes_broken"] = betweenBroken;
      state.counters["in_window"] = inWindow;
      state.counters["broken_in_window"] = brokenInWindow;
      state.counters["broken_elsewhere"] = brokenElsewhere;
      state.counters["window_median_us"] = window.medianMicroseconds;
      state.counters["window_max_us"] = window.maxMicroseconds;
      state.counters["window_share"] = window.totalSeconds / length;
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// ---- A kill before each write ---------------------------------------------------

// A save of data acquisition entries (64 values each), killed before each
// write its file driver makes, one kill point after the other: the library's
// own writes and every step of each commit (testsupport/write_steps.h).
// series: three passes into a file holding an earlier save of 100 entries (300
// datasets); new_file: three passes into a new file; new_file_reopened: 40
// passes of grids of 16 rows into a new file, along which the save's commits
// trim the library's cache of its metadata.
struct KillPointScenario {
  const char* name;
  uint64_t earlierEntries;
  uint64_t passes;
  uint64_t rows;
  bool oneByOne = false;  // as in Scenario
};

const KillPointScenario kKillPointScenarios[] = {{"series", 100, 3, 1},
                                                 {"new_file", 0, 3, 1},
                                                 {"new_file_reopened", 0, 40, 16},
                                                 {"new_file_reopened_one_by_one", 0, 40, 16, true}};

// Where a stopped save was, shared with the child: the writing passes begun;
// the last pass that reached its last node (counted as begun counts it) and
// the commits the driver had completed then. A pass is committed once a
// commit completes after its last node.
struct PassMarks {
  std::atomic<uint64_t> begun{0};
  std::atomic<uint64_t> ended{0};
  std::atomic<uint64_t> commitsAtEnd{0};
};

// A flagged node without chunks placed last in path order: records the
// commits completed when a writing pass reaches it.
class PassEnd : public qzData<CoreDouble> {
 public:
  PassEnd(PassMarks& marks, const testing::WriteStepStop& steps)
      : qzData<CoreDouble>(true), marks_(marks), steps_(steps) {
    setFlag(true);
  }
  void accept(CoreNodeVisitor& visitor) const override {
    if (visits_++ > 0) {
      marks_.commitsAtEnd = steps_.commits.load();
      marks_.ended = marks_.begun.load();
    }
    qzData<CoreDouble>::accept(visitor);
  }

 private:
  PassMarks& marks_;
  const testing::WriteStepStop& steps_;
  mutable uint64_t visits_ = 0;
};

// The passes of a stopped save that were committed.
uint64_t committedPasses(const PassMarks& marks, const testing::WriteStepStop& steps) {
  const uint64_t begun = marks.begun;
  if (begun == 0) return 0;
  // The passes before the last one begun committed before it began.
  const bool lastCommitted = marks.ended == begun && steps.commits > marks.commitsAtEnd;
  return begun - 1 + (lastCommitted ? 1 : 0);
}

// Saves `tree` in a child, stopped before write `stopAt` of its save (0: none)
// when `steps` is given; its exit status.
int saveStopped(const std::string& folder, const CoreNodeTree& tree, uint64_t firstChunk,
                testing::WriteStepStop* steps, bool oneByOne = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      if (oneByOne) testing::refuseMadvise();
      if (steps != nullptr) testing::armWriteStepStop(steps);
      HDF5Saver(folder, "daq", 0, "DAQ", DeviceType(), firstChunk, true, 0).save(tree);
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Counters: kill_points; in_commits (kill points within a commit), in_window
// (between two in-place writes of a commit); broken (the earlier save or a
// committed pass lost, or the file unreadable after a commit), of these
// broken_in_window, unreadable (the root does not list) and earlier_lost (an
// entry of the earlier save lost), and earlier_kept_min, the fewest entries of
// the earlier save a broken file kept. VORLIX_KILLS_KEEP names a folder that
// receives a copy of every broken file (point_<scenario>_<kill point>.h5).
void measureKillPoints(benchmark::State& state, const KillPointScenario& scenario) {
  const char* keep = std::getenv("VORLIX_KILLS_KEEP");
  const testing::RamFolder folder("vorlix-kill-points-");
  const std::string path = folder.path() + "/daq_000/daq_00000.h5";
  const std::string kept = folder.path() + "/earlier.h5";
  const CoreNodeTree earlier = testing::daqTree(scenario.earlierEntries, 64);
  const CoreNodeTree measured = testing::daqTree(scenario.passes, 64, scenario.rows);
  testing::WriteStepStop* steps = testing::sharedWriteStepStop();
  auto* marks = static_cast<PassMarks*>(
      ::mmap(nullptr, sizeof(PassMarks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (marks == MAP_FAILED) throw std::runtime_error("mmap failed");
  CoreNodeTree marked = measured;
  marked["/0 first"] = std::make_shared<CountingNode>(marks->begun);
  marked["/~ last"] = std::make_shared<PassEnd>(*marks, *steps);
  const auto reset = [&](uint64_t stopAt) {
    steps->~WriteStepStop();
    new (steps) testing::WriteStepStop();
    steps->stopAt = stopAt;
    marks->~PassMarks();
    new (marks) PassMarks();
    std::error_code ignored;
    fs::remove(path, ignored);
    if (scenario.earlierEntries > 0) fs::copy_file(kept, path);
  };
  try {
    for (auto _ : state) {
      if (scenario.earlierEntries > 0) {
        if (saveStopped(folder.path(), earlier, 0, nullptr) != 0) throw std::runtime_error("the earlier save failed");
        fs::copy_file(path, kept, fs::copy_options::overwrite_existing);
      }
      reset(0);
      if (saveStopped(folder.path(), marked, scenario.earlierEntries, steps, scenario.oneByOne) != 0) {
        throw std::runtime_error("the measured save failed");
      }
      const uint64_t points = steps->steps;
      int inCommits = 0, inWindow = 0, broken = 0, brokenInWindow = 0, unreadable = 0, earlierLost = 0;
      uint64_t earlierKeptMin = scenario.earlierEntries;
      for (uint64_t at = 1; at <= points; ++at) {
        reset(at);
        const int status = saveStopped(folder.path(), marked, scenario.earlierEntries, steps, scenario.oneByOne);
        if (!WIFSIGNALED(status)) throw std::runtime_error("a stopped save ended");
        const auto kind = static_cast<h5::WriteStep>(steps->stoppedAt.load());
        const bool window = kind == h5::WriteStep::kInPlace && steps->stoppedInPlace > 0;
        inCommits += kind != h5::WriteStep::kImmediate;
        inWindow += window;
        const uint64_t committed = committedPasses(*marks, *steps);
        const ReadBack back = readInChild(scenario.earlierEntries, earlier, measured, path);
        const bool kept = committed == 0 ? back.earlierIntact || scenario.earlierEntries == 0
                                         : back.readable && back.keptPasses >= committed;
        const bool whole = kept && (scenario.earlierEntries == 0 || back.earlierIntact);
        broken += !whole;
        brokenInWindow += !whole && window;
        unreadable += !whole && !back.readable;
        earlierLost += scenario.earlierEntries > 0 && !back.earlierIntact;
        if (!whole) {
          earlierKeptMin = std::min(earlierKeptMin, back.earlierKept);
          if (keep != nullptr) {
            fs::copy_file(path, std::string(keep) + "/point_" + scenario.name + "_" + std::to_string(at) + ".h5",
                          fs::copy_options::overwrite_existing);
          }
        }
      }
      state.counters["kill_points"] = static_cast<double>(points);
      state.counters["in_commits"] = inCommits;
      state.counters["in_window"] = inWindow;
      state.counters["broken"] = broken;
      state.counters["broken_in_window"] = brokenInWindow;
      state.counters["unreadable"] = unreadable;
      if (scenario.earlierEntries > 0) {
        state.counters["earlier_lost"] = earlierLost;
        state.counters["earlier_kept_min"] = static_cast<double>(earlierKeptMin);
      }
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// ---- Kills during saves that overwrite --------------------------------------

// Saves that overwrite the datasets a save before wrote, of flagged data
// acquisition nodes "r" and "x" of `columns` values per entry (one pass per
// entry), into a file holding that earlier save:
// - mode_2: file-per-chunk mode 2, every pass writes chunk group 000 again,
//   8 entries of 400000 values (3.2 MB per dataset): a child of the saving
//   process writes each commit's in-place bytes;
// - save_engine: the save engine's saver, whose every save starts at group 000
//   of its file, so pass k overwrites group k; as large;
// - mode_2_small: as mode_2 with 200 entries of 1024 values (32 KiB
//   overwritten a pass), below the size at which a child writes them: they
//   are copied into the file's mapping.
// The earlier save is of the same tree with the two nodes' chunks swapped, so
// each dataset tells which save and which entry it holds. Kills at random
// moments, as BM_KilledSave (VORLIX_KILLS, here 100 unless set); once the
// killed save's child has finished its writes, a fresh child reads every chunk
// group back with the library's default driver. Counters: kills; whole (every
// group holds one entry of one save in all its datasets); mixed (a group whose
// datasets hold different entries or saves: a pass half written); torn (a
// dataset that holds no entry whole); unreadable; and as BM_KilledSave the
// copies into the mapping (or writes one by one) of the unkilled save:
// window_median_us, window_max_us, window_share (0 where a child writes every
// commit's in-place bytes).
// Measured on a machine loaded with other builds: mode_2 and save_engine 100
// of 100 whole each (with the overwritten bytes copied into the file's
// mapping instead, of 40 kills: mode_2 39 whole, 1 mixed, 1 torn; save_engine
// 33, 7, 6); mode_2_small 100 of 100 whole, its copies 2.9 us (median) and
// 1.3 % of the save's time.
struct OverwriteScenario {
  const char* name;
  int32_t mode;
  uint64_t passes;
  uint64_t columns;
};

const OverwriteScenario kOverwriteScenarios[] = {
    {"mode_2", 2, 8, 400000}, {"save_engine", 0, 8, 400000}, {"mode_2_small", 2, 200, 1024}};

HDF5Saver overwritingSaver(const std::string& folder, const OverwriteScenario& scenario) {
  return HDF5Saver(folder, "daq", 0, "", DeviceType(), 0, scenario.mode != 0, scenario.mode);
}

// The tree with the chunks of its nodes "r" and "x" swapped.
CoreNodeTree swapped(const CoreNodeTree& tree) {
  CoreNodeTree result = tree;
  std::swap(result.begin()->second, std::next(result.begin())->second);
  return result;
}

struct OverwriteReadBack {
  bool readable = false;
  uint64_t mixedGroups = 0;
  uint64_t tornDatasets = 0;
};

// Judges every chunk group of the file in a fresh child, once a child of the
// killed save that writes a commit has finished: each dataset's candidates are
// the (save, entry) pairs whose chunk it holds whole; a group whose datasets
// share none mixes passes.
OverwriteReadBack judgeInChild(const OverwriteScenario& scenario, const CoreNodeTree& earlier,
                               const CoreNodeTree& measured, const std::string& path) {
  testing::awaitUnlocked(path);
  auto* shared = static_cast<OverwriteReadBack*>(
      ::mmap(nullptr, sizeof(OverwriteReadBack), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  new (shared) OverwriteReadBack();
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      const testing::Hdf5LibraryReader reader(path);
      shared->readable = reader.rootMembers().has_value();
      const CoreNodeTree* saves[] = {&earlier, &measured};
      for (uint64_t group = 0; shared->readable && group < (scenario.mode == 0 ? scenario.passes : 1); ++group) {
        std::vector<bool> common(2 * scenario.passes, true);
        for (const auto& [nodePath, ignored] : earlier) {
          const std::string at = chunkGroupPath(group, nodePath);
          const std::optional<std::vector<double>> values = reader.doubles(at + "/value");
          const std::optional<std::vector<uint64_t>> ticks = reader.unsignedValues(at + "/timestamp");
          bool valuesWhole = false, ticksWhole = false;
          for (uint64_t candidate = 0; candidate < 2 * scenario.passes; ++candidate) {
            const auto& node =
                dynamic_cast<const qzData<CoreDouble>&>(*saves[candidate / scenario.passes]->at(nodePath));
            const auto& samples = node.chunks()[candidate % scenario.passes]->samples;
            bool sameValues = values.has_value() && values->size() == samples.size();
            bool sameTicks = ticks.has_value() && ticks->size() == samples.size();
            for (size_t i = 0; i < samples.size() && (sameValues || sameTicks); ++i) {
              sameValues = sameValues && (*values)[i] == samples[i].value;
              sameTicks = sameTicks && (*ticks)[i] == samples[i].timestamp;
            }
            valuesWhole = valuesWhole || sameValues;
            ticksWhole = ticksWhole || sameTicks;
            common[candidate] = common[candidate] && sameValues && sameTicks;
          }
          shared->tornDatasets += !valuesWhole + !ticksWhole;
        }
        shared->mixedGroups += std::find(common.begin(), common.end(), true) == common.end();
      }
    } catch (...) {
      shared->readable = false;
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const OverwriteReadBack result = *shared;
  ::munmap(shared, sizeof(OverwriteReadBack));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the reader failed");
  return result;
}

// One overwriting save in a child, over a copy of the earlier file; killed
// `delay` after it began unless `delay` is negative. Its length in seconds.
double overwriteInChild(const OverwriteScenario& scenario, const CoreNodeTree& measured, const std::string& folder,
                        const std::string& earlierFile, const std::string& path, double delay, bool& killed,
                        testing::WriteStepStop* steps = nullptr) {
  fs::copy_file(earlierFile, path, fs::copy_options::overwrite_existing);
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    try {
      if (steps != nullptr) testing::armWriteStepStop(steps);
      const char byte = 1;
      if (::write(pipe[1], &byte, 1) != 1) ::_exit(3);
      overwritingSaver(folder, scenario).save(measured);
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(pipe[1]);
  char byte = 0;
  const bool began = ::read(pipe[0], &byte, 1) == 1;
  const auto start = Clock::now();
  ::close(pipe[0]);
  killed = false;
  if (began && delay >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    killed = ::kill(child, SIGKILL) == 0;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  killed = killed && WIFSIGNALED(status);
  if (!began || (!killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))) {
    throw std::runtime_error("the saving child failed");
  }
  return seconds;
}

void measureKilledOverwrites(benchmark::State& state, const OverwriteScenario& scenario) {
  const char* kills = std::getenv("VORLIX_KILLS");
  const int count = kills != nullptr ? std::atoi(kills) : 100;
  const testing::RamFolder folder("vorlix-killed-overwrites-");
  const std::string path = folder.path() + "/daq_000/daq_00000.h5";
  const std::string earlierFile = folder.path() + "/earlier.h5";
  const CoreNodeTree measured = testing::daqTree(scenario.passes, scenario.columns, 1, 2);
  const CoreNodeTree earlier = swapped(measured);
  try {
    for (auto _ : state) {
      overwritingSaver(folder.path(), scenario).save(earlier);
      fs::copy_file(path, earlierFile, fs::copy_options::overwrite_existing);
      testing::WriteStepStop* steps = testing::sharedWriteStepStop();
      bool killed = false;
      const double length = overwriteInChild(scenario, measured, folder.path(), earlierFile, path, -1, killed, steps);
      const WindowFigures window = windowFigures(*steps);
      std::mt19937_64 random(133);
      std::uniform_real_distribution<double> moment(0, length);
      int kills = 0, whole = 0, mixed = 0, torn = 0, unreadable = 0;
      for (int attempt = 0; kills < count && attempt < 3 * count; ++attempt) {
        overwriteInChild(scenario, measured, folder.path(), earlierFile, path, moment(random), killed);
        if (!killed) continue;
        ++kills;
        const OverwriteReadBack back = judgeInChild(scenario, earlier, measured, path);
        unreadable += !back.readable;
        mixed += back.readable && back.mixedGroups > 0;
        torn += back.readable && back.tornDatasets > 0;
        whole += back.readable && back.mixedGroups == 0 && back.tornDatasets == 0;
      }
      state.counters["save_s"] = length;
      state.counters["kills"] = kills;
      state.counters["whole"] = whole;
      state.counters["mixed"] = mixed;
      state.counters["torn"] = torn;
      state.counters["unreadable"] = unreadable;
      state.counters["window_median_us"] = window.medianMicroseconds;
      state.counters["window_max_us"] = window.maxMicroseconds;
      state.counters["window_share"] = window.totalSeconds / length;
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

const bool kRegistered = [] {
  // The history save benchmark's child processes run one benchmark of their own.
  if (std::getenv("VORLIX_HISTORY_SAVE_CHILD") != nullptr) return false;
  for (const Scenario& scenario : kScenarios) {
    benchmark::RegisterBenchmark((std::string("BM_KilledSave/") + scenario.name).c_str(),
                                 [&scenario](benchmark::State& state) { measureKills(state, scenario); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  for (const OverwriteScenario& scenario : kOverwriteScenarios) {
    benchmark::RegisterBenchmark((std::string("BM_KilledOverwrite/") + scenario.name).c_str(),
                                 [&scenario](benchmark::State& state) { measureKilledOverwrites(state, scenario); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  for (const KillPointScenario& scenario : kKillPointScenarios) {
    benchmark::RegisterBenchmark((std::string("BM_KillPoints/") + scenario.name).c_str(),
                                 [&scenario](benchmark::State& state) { measureKillPoints(state, scenario); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
}  // namespace vorlix
