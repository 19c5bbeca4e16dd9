/*
 * Moves handed-over chunks from the shared input through the staged tree to one of four file
 * writers, on the module thread. Each run calls saveNext, which takes a chunk and its batch under
 * the queue lock and passes them on unlocked to saveBatch; that cuts the chunk if needed and calls
 * saveTree once per piece. saveTree advances the file index, so newFile_, savedOnce_ and the path,
 * format, separator and directory changes must be up to date before it runs. Only input_ is shared
 * with producers. At loop end, onLoopExit repeats saveNext until its deadline, then drops the
 * rest.
 */
#include "modules/save_engine/save_engine_module.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <exception>

#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/save_engine/save_engine_maker.h"
#include "save/csv/csv_saver.h"
#include "save/file_format_properties.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/mat/mat_interface_wrapper.h"
#include "save/save_naming.h"
#include "save/zview/zview_saver.h"
#include "session/path_helpers.h"

namespace vorlix {
namespace fs = boost::filesystem;

namespace {

constexpr const char* kStreamName = "stream";
constexpr int64_t kIdleSleepMs = 10;
constexpr int64_t kBusySleepMs = 1;

}  // namespace

// The first transition counts even when it switches streaming off, because the data before it
// still needs properties. A batch of on, off, on gives two entries, the first and the third; on,
// off gives one.
std::vector<FileFormatProperties> segmentProperties(const SaveEngine::Batch& batch) {
  std::vector<FileFormatProperties> properties;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i == 0 || batch[i].streamingOn) properties.push_back(batch[i].properties);
  }
  return properties;
}

// Nodes may yield different numbers of segments, so the result grows to the longest. If node A
// splits into two and node B into one, tree 0 holds A and B and tree 1 holds A alone. When no path
// matches, the result is empty and saveBatch writes nothing.
std::vector<CoreNodeTree> splitNodeTree(const CoreNodeTree& staged, const std::vector<std::string>& paths,
                                        const SaveEngine::Batch& batch) {
  std::vector<CoreNodeTree> trees;
  for (const auto& [path, node] : staged) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
    std::vector<std::shared_ptr<QzNode>> segments;
    node->split(segments, batch, deviceFromPath(path));
    if (trees.size() < segments.size()) trees.resize(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) trees[k][path] = std::move(segments[k]);
  }
  return trees;
}

// Members are initialised in the order the class declares them, so saveFolder_ must stay declared
// ahead of the writers and currentDirectory_, which read it here.
SaveEngine::SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& saveContext)
    : BasicCoreModule("saveEngine", carrier, session, directory, saveContext),
      saveFolder_(makeSaveFolder()),
      csv_(std::make_unique<CSVSaver>(saveFolder_.string(), kStreamName, 0, 0, std::string(), false)),
      mat_(std::make_unique<MATInterfaceWrapper>(saveFolder_.string(), kStreamName, 0, 0)),
      zview_(std::make_unique<ZViewSaver>(saveFolder_.string(), kStreamName, 0, true)),
      hdf5_(std::make_unique<HDF5Saver>(saveFolder_.string(), kStreamName, 0, std::string(), DeviceType(), 0, false,
                                        0)),
      currentDirectory_(saveFolder_),
      sleep_(sleepMilliseconds),
      shutdownBudget_(joinTimeoutMs() / kShutdownShare) {
  ModuleParamRegistrar params = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  params.makeInt(savedBytesParam_, "savedbytes", whole, 0, ModuleParam::kReadOnly);
  params.makeInt(queuedChunksParam_, "queuedchunks", whole, 0, ModuleParam::kReadOnly);
  params.makeInt(fileFormatParam_, "fileformat", whole, 0, ModuleParam::kReadOnly);
  params.makeString(directoryParam_, "directory", saveFolder_.string(),
                    std::make_unique<ModuleValueRefVoid<std::string>>(), {}, ModuleParam::kReadOnly);
}

SaveEngine::~SaveEngine() {
  try {
    dropQueued("the module ended");
  } catch (...) {
    // Logging failed (out of memory); the chunks go either way.
  }
}

// The producer must not call handOver again, since the mutex is not recursive, and a slow producer
// holds up the module thread. If it throws, the lock is released but what it already put into the
// input stays.
void SaveEngine::handOver(const std::function<void(Input&)>& producer) {
  std::lock_guard<std::mutex> guard(queueLock_);
  producer(input_);
}

void SaveEngine::onLoopStart() { setPriorityOfCurrentThread(normal); }

double SaveEngine::doProgress() { return 0.0; }

bool SaveEngine::doTimestamp(uint64_t& lastSeen) { return doTimestampHelper(lastSeen, changeCounter_.load()); }

fs::path SaveEngine::makeSaveFolder() {
  fs::path folder(directory());
  if (!saveContext().empty()) folder /= saveContext();
  return folder;
}

void SaveEngine::run() {
  processCommands();
  if (saveNext()) {
    sleep_(kBusySleepMs);
    return;
  }
  sleep_(kIdleSleepMs);
  // The counter stops at 201, one past the limit, so the equality test in saveNext holds for a
  // single turn and the clearing is not repeated until a successful save resets the count.
  if (idleTurns_ <= kIdleTurnsBeforeClear) ++idleTurns_;
}

void SaveEngine::onLoopExit() {
  const auto deadline = std::chrono::steady_clock::now() + shutdownBudget_;
  // The deadline is checked between chunks, so a save already under way may overrun it, and a
  // budget of zero writes nothing.
  while (std::chrono::steady_clock::now() < deadline && saveNext()) {
  }
  dropQueued("the module stopped");
  // Finished only while CSV is still the format: after a switch the writer's
  // folder is no longer the one its files are in.
  if (csvOpen_ && fileFormat_ == kSaveFormatCsv) {
    try {
      csv_->finish();
    } catch (const QZException& error) {
      VORLIX_LOG(error) << exceptionToString(error);
    }
    // Cleared even when finishing failed; the error is caught above so that the base class still
    // gets its exit call.
    csvOpen_ = false;
  }
  BasicCoreModule::onLoopExit();
}

// Batches are cleared along with the chunks, since a leftover batch would be paired with the wrong
// chunk later. The count is taken under the lock but logged after its release, so that logging
// does not block producers. A second call with nothing new handed over logs nothing.
void SaveEngine::dropQueued(const char* when) {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    dropped = nodeTreeChunkCount(input_.incoming);
    input_.incoming.clear();
    input_.batches.clear();
  }
  if (dropped > 0) {
    VORLIX_LOG(warning) << "SaveEngine: " << dropped << " handed-over chunk" << (dropped == 1 ? " was" : "s were")
                        << " dropped unsaved when " << when << ".";
  }
}

bool SaveEngine::saveNext() {
  bool pathsChanged = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (!input_.paths.empty()) {
      // The first list ever received is no change, and neither is the same list handed over again;
      // both would otherwise start a needless file set.
      pathsChanged = !activePaths_.empty() && activePaths_ != input_.paths;
      activePaths_.clear();
      // The swap leaves the input list empty, which marks it as taken.
      std::swap(activePaths_, input_.paths);
    }
  }

  Batch batch;
  bool batchTaken = false;
  bool queuedChanged = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    // A chunk is taken together with its batch only: a chunk whose batch has not
    // been handed over yet waits for it.
    if (nodeTreeChunkCount(input_.incoming) != 0 && !input_.batches.empty()) {
      // The previous chunk is kept for recycling only while the recycler holds at most one;
      // otherwise it is released, which bounds the memory held.
      if (nodeTreeChunkCount(staged_) == 0 || nodeTreeChunkCount(recycle_) > 1) {
        staged_.clear();
      } else {
        recycleNodeTree(staged_, recycle_, 1);
      }
      transferNodeTree(input_.incoming, staged_, 1);
      batch = std::move(input_.batches.front());
      input_.batches.pop_front();
      batchTaken = true;
    }
    // After a long idle time the kept chunks go; never in a turn that has just
    // staged a chunk, which would be lost unsaved.
    if (idleTurns_ == kIdleTurnsBeforeClear && !batchTaken) {
      VORLIX_LOG(debug) << "SaveEngine: Long idle time -> recycler clear.";
      recycle_.clear();
      staged_.clear();
    }
    // The staged chunk counts as waiting too, so one taken in this turn is still included.
    const auto waiting = static_cast<int64_t>(nodeTreeChunkCount(input_.incoming) + nodeTreeChunkCount(staged_));
    if (waiting != queuedChunks_) {
      queuedChunks_ = waiting;
      queuedChanged = true;
    }
  }
  if (queuedChanged) queuedChunksParam_->setInt(queuedChunks_);
  // The code below calls back() on the batch, which needs at least one transition.
  if (batch.empty()) return false;

  const uint64_t bytes = saveBatch(batch, pathsChanged);

  const StreamingTransition& last = batch.back();
  const fs::path streamFolder = saveFolder_ / fileNameWithIndex(kStreamName, fileIndex_);
  bool changed = queuedChanged;
  // The published folder moves only when the batch ends with streaming on; after a stop it keeps
  // naming the folder shown before.
  if (streamFolder != currentDirectory_ && last.streamingOn) {
    currentDirectory_ = streamFolder;
    directoryParam_->set(streamFolder.string());
    changed = true;
  }
  if (static_cast<int64_t>(bytes) != savedBytes_) {
    savedBytes_ = static_cast<int64_t>(bytes);
    savedBytesParam_->setInt(savedBytes_);
    ++changeCounter_;
  } else if (changed) {
    ++changeCounter_;
  }
  return true;
}

// A QZException ends the work on this chunk, and the remaining pieces are not written. Other
// exceptions pass through to the caller.
uint64_t SaveEngine::saveBatch(const Batch& batch, bool pathsChanged) {
  uint64_t bytes = 0;
  const StreamingTransition& last = batch.back();
  try {
    const std::vector<FileFormatProperties> properties = segmentProperties(batch);
    if (last.streamingOn && last.unchanged) {
      // The stream runs on through the whole chunk: the staged nodes are saved as
      // they are, without copying.
      CoreNodeTree tree;
      for (const std::string& path : activePaths_) {
        if (const auto found = staged_.find(path); found != staged_.end()) tree.emplace(path, found->second);
      }
      bytes = saveTree(tree, properties.back(), pathsChanged);
      newFile_ = false;
      savedOnce_ = true;
    } else {
      const std::vector<CoreNodeTree> trees = splitNodeTree(staged_, activePaths_, batch);
      const bool stopped = !last.unchanged && !last.streamingOn;
      for (size_t i = 0; i < trees.size(); ++i) {
        // Transitions that do not alternate may cut more segments than they
        // give properties: the surplus ones keep the last properties.
        const FileFormatProperties& segment = properties[std::min(i, properties.size() - 1)];
        bytes = saveTree(trees[i], segment, pathsChanged);
        // Only the first piece may react to new paths. From index 4, a path change with two pieces
        // and two properties gives 5 for the first, then 6 for the second through newFile_.
        pathsChanged = false;
        savedOnce_ = true;
        // A single property with streaming still on at the end lets the next chunk continue the
        // same file set. A batch of on, off also has one property but ends stopped, so the next
        // save gets a new index.
        const bool next = properties.size() != 1 || stopped;
        if (fileFormat_ == kSaveFormatCsv && next) {
          csv_->finish();
          csvOpen_ = false;
        }
        newFile_ = next;
      }
    }
    idleTurns_ = 0;
  } catch (const QZException& error) {
    // Each error code is logged once in the engine's lifetime, so a lasting fault such as a
    // repeated write error does not flood the log every turn.
    if (reportedCodes_.insert(static_cast<int>(error.getCode())).second) {
      VORLIX_LOG(error) << exceptionToString(error);
    }
  }
  return bytes;
}

uint64_t SaveEngine::saveTree(const CoreNodeTree& tree, const FileFormatProperties& properties, bool pathsChanged) {
  const int32_t previousFormat = fileFormat_;
  // The CSV session has to be finished before the directory and index below change, while the
  // writer still points at the files it wrote.
  if (previousFormat == kSaveFormatCsv && pathsChanged) {
    csv_->finish();
    csvOpen_ = false;
  }
  fileFormat_ = properties.format;
  // An empty separator means none has been set yet, so the first one does not count as a change.
  const bool separatorChanged = !csv_->separator.empty() && csv_->separator != properties.separator;
  csv_->separator = properties.separator;
  const bool directoryChanged = updateSaveDirectory(properties.directory);
  // The first save stays at index 0 whatever differs, and several changes at once still advance
  // the index by one.
  if (savedOnce_ &&
      (pathsChanged || previousFormat != fileFormat_ || separatorChanged || directoryChanged || newFile_)) {
    ++fileIndex_;
  }
  csv_->setFileIndex(fileIndex_);
  mat_->setFileIndex(fileIndex_);
  hdf5_->setFileIndex(fileIndex_);

  switch (fileFormat_) {
    case kSaveFormatMat:
      mat_->save(tree);
      return mat_->byteCount();
    case kSaveFormatCsv:
      // Set before the write, so that a session whose write throws is still finished at loop end.
      csvOpen_ = true;
      csv_->write(tree, properties.locale);
      return csv_->bytesWritten();
    case kSaveFormatZView:
      zview_->write(tree);
      return zview_->bytesWritten();
    case kSaveFormatHdf5:
      hdf5_->save(tree);
      return hdf5_->bytesOnDisk();
    default:
      // SXM and unknown codes write nothing.
      return 0;
  }
}

bool SaveEngine::updateSaveDirectory(const std::string& directory) {
  bool changed = false;
  if (directory != this->directory()) {
    // The base class's directory must be replaced first, because makeSaveFolder builds the new
    // folder from it.
    this->directory() = directory;
    saveFolder_ = makeSaveFolder();
    csv_->setDirectory(saveFolder_.string());
    // A new directory comes with a new file index (or precedes the first save),
    // which starts the MAT writer's counters afresh anyway.
    mat_ = std::make_unique<MATInterfaceWrapper>(saveFolder_.string(), kStreamName, fileIndex_, 0);
    hdf5_->setDirectory(saveFolder_.string());
    changed = true;
  }
  boost::system::error_code error;
  // Checked on every save, so a folder removed while streaming is made again. The error code
  // overload does not throw; a failed check leads to the creation attempt as well.
  if (!fs::exists(saveFolder_, error) || error) makeDirectories(saveFolder_);
  return changed;
}

std::shared_ptr<CoreModule> makeSaveEngineModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<SaveEngine>::make(arguments.carrier, arguments.session, arguments.directory,
                                       arguments.saveContext);
}

}  // namespace vorlix
