// SaveEngine: the module "saveEngine", which writes streamed node data to files
// chunk by chunk and cuts the stream into numbered file sets
// (<save folder>/stream_NNN) at streaming transitions. It has no device work of
// its own. A producer hands it, under its queue lock (handOver), chunks in an
// incoming node tree, one batch of transitions per chunk, and the node paths to
// save. Every loop turn takes one chunk per node and one batch, cuts the chunk at
// the batch's transitions where needed and writes the pieces with the CSV, MAT,
// ZView or HDF5 writer chosen by each segment's file properties.
//
// Read-only parameters: "savedbytes" (bytes of the current file set),
// "queuedchunks" (chunks waiting), "fileformat" (always 0) and "directory" (the
// folder of the current file set).
//
// When the loop ends, the chunks still handed over are written within the
// shutdown budget and a CSV session still open in the current format is
// finished (the last file set gets its structure.xml); chunks left unwritten are
// dropped with a warning.
//
// Threads: handOver on any thread; run, the writers and the staged trees belong
// to the module thread; the module operations are those of BasicCoreModule.
#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modules/framework/basic_core_module.h"
#include "foundation/shared_maker.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/streaming_transition.h"

namespace vorlix {

class CSVSaver;
class HDF5Saver;
class MATInterfaceWrapper;
class ZViewSaver;
class ModuleParamInt;
class ModuleParamString;

class SaveEngine : public BasicCoreModule, public SharedMaker<SaveEngine> {
 public:
  // The transitions of one chunk, in time order.
  using Batch = std::vector<StreamingTransition>;

  // What a producer fills. Every chunk the incoming tree's first node receives
  // needs one batch, and all nodes of one hand-over the same number of chunks.
  struct Input {
    CoreNodeTree incoming;
    std::deque<Batch> batches;
    // The node paths to save from the next turn on (empty: keep the current ones).
    std::vector<std::string> paths;
  };

  // Turns that found no batch in a row before the kept chunks are dropped.
  static constexpr uint64_t kIdleTurnsBeforeClear = 200;
  // Share of the join time-out that the end of the loop may spend writing.
  static constexpr int64_t kShutdownShare = 2;

  // An empty directory selects the module's default directory. Throws QZException
  // when that cannot be made.
  SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& saveContext);
  // Logs the chunks that a failed loop left unwritten.
  ~SaveEngine() override;

  // Runs the producer under the queue lock. Throws what the producer throws.
  void handOver(const std::function<void(Input&)>& producer);

  // The pause of a turn in milliseconds (10 idle, 1 busy). For tests that run
  // turns without waiting.
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }
  // How long the end of the loop goes on writing queued chunks: half the join
  // time-out unless set. Call before the loop ends.
  void setShutdownBudget(std::chrono::milliseconds budget) noexcept { shutdownBudget_ = budget; }

  void onLoopStart() override;
  // One turn on the module thread: commands, the hand-over, one save.
  void run() override;
  // Module thread, after the last turn: writes what is queued within the shutdown
  // budget, finishes an open CSV session and logs what it had to drop.
  void onLoopExit() override;

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;

 private:
  boost::filesystem::path makeSaveFolder();
  // Takes one chunk with its batch and saves it; false when no batch waited.
  bool saveNext();
  // Drops what is still handed over; logs how many chunks went unwritten.
  void dropQueued(const char* when);
  // Writes one tree with one segment's properties; returns the byte count the
  // format's writer reports.
  uint64_t saveTree(const CoreNodeTree& tree, const FileFormatProperties& properties, bool pathsChanged);
  bool updateSaveDirectory(const std::string& directory);
  // Saves the staged chunk as the batch asks; returns the bytes of the last save
  // that succeeded (0 when none did).
  uint64_t saveBatch(const Batch& batch, bool pathsChanged);

  CoreNodeTree staged_;
  std::mutex queueLock_;
  Input input_;
  CoreNodeTree recycle_;
  boost::filesystem::path saveFolder_;
  int64_t savedBytes_ = 0;
  int64_t queuedChunks_ = 0;
  std::vector<std::string> activePaths_;
  int32_t fileFormat_ = 0;
  std::unique_ptr<CSVSaver> csv_;
  std::unique_ptr<MATInterfaceWrapper> mat_;
  std::unique_ptr<ZViewSaver> zview_;
  std::unique_ptr<HDF5Saver> hdf5_;
  bool newFile_ = false;
  bool savedOnce_ = false;
  // CSV files were written since the session was last finished.
  bool csvOpen_ = false;
  boost::filesystem::path currentDirectory_;
  uint64_t idleTurns_ = 0;
  std::set<int> reportedCodes_;
  std::atomic<uint64_t> changeCounter_{0};
  uint64_t fileIndex_ = 0;
  std::function<void(int64_t)> sleep_;
  std::chrono::milliseconds shutdownBudget_;
  std::shared_ptr<ModuleParamInt> savedBytesParam_;
  std::shared_ptr<ModuleParamInt> queuedChunksParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
};

// The properties of each segment the batch cuts a chunk into: those of its first
// transition, then those of every later transition that starts a segment.
std::vector<FileFormatProperties> segmentProperties(const SaveEngine::Batch& batch);
// The segments of the staged nodes on the path list: tree k holds the k-th
// segment of every such node that has one.
std::vector<CoreNodeTree> splitNodeTree(const CoreNodeTree& staged, const std::vector<std::string>& paths,
                                        const SaveEngine::Batch& batch);

}  // namespace vorlix
