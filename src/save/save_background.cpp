/*
 * Moves or copies a module's results into save requests and writes them one by one on a background
 * thread. The module thread fills requests_ through push and pushLookup; run takes the oldest
 * request, writes it through saveRequest and counts it off. The mutex guards the queue, the stop
 * flag and the kept failures, and is not held while files are written. Lookup saves also keep a
 * time mark for each path, from which the next autosave goes on. Requests still waiting when the
 * loop has ended are written by writeQueued, which the destructor calls.
 */
#include "save/save_background.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/path.hpp>

#include <cctype>
#include <exception>
#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "save/format_kinds.h"

namespace vorlix::detail {
namespace {

// The idle wait of one turn: short enough that a loop whose owner has gone
// notices it soon.
constexpr std::chrono::milliseconds kIdleWait{100};

// Every node with all its chunks moved into a new node of the same type.
CoreNodeTree transferTree(CoreNodeTree& source) {
  CoreNodeTree result;
  for (auto& [path, node] : source) {
    if (!node) continue;
    std::shared_ptr<QzNode> target = node->cloneEmpty();
    // Passing the full chunk count moves everything, so the source node stays in the caller's tree
    // without chunks.
    node->transfer(target, node->chunkCount());
    result.emplace(path, std::move(target));
  }
  return result;
}

uint64_t lastCreatedTimestamp(const QzNode& node) {
  const std::shared_ptr<ChunkHeader> header = node.getLastChunkHeader();
  return header ? header->createdtimestamp : 0;
}

bool holdsSamples(const QzNode& node) { return node.chunkCount() != 0 && !node.allChunksEmpty(); }

// "/a", "/a and /b", "/a, /b and /c": the paths of the tree.
std::string pathList(const CoreNodeTree& tree) {
  std::string text;
  size_t left = tree.size();
  for (const auto& entry : tree) {
    text += entry.first;
    --left;
    // With three paths, left is 2, 1 and 0 after the decrement, which gives ", ", " and " and
    // nothing.
    if (left > 1) text += ", ";
    if (left == 1) text += " and ";
  }
  return text;
}

// " The MAT and CSV formats store them.": the other formats whose files hold
// every node of the tree; empty when none does.
std::string formatsStoring(const CoreNodeTree& tree, int32_t format) {
  if (tree.empty()) return {};
  std::vector<std::string> names;
  // Relies on the format numbers being consecutive from kSaveFormatMat on: the loop ends at the
  // first number that is no save format.
  for (int32_t other = kSaveFormatMat; isSaveFormat(other); ++other) {
    if (other == format) continue;
    bool all = true;
    // The nodes are dereferenced unchecked. saveRequest passes only nodes that hold samples, so
    // none is null.
    for (const auto& entry : tree) all = all && formatStores(other, *entry.second);
    if (all) names.push_back(formatName(other));
  }
  if (names.empty()) return {};
  std::string text = " The ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k != 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text + (names.size() == 1 ? " format stores them." : " formats store them.");
}

}  // namespace

bool isDevicePath(const std::string& path) {
  // The shortest device path, such as "/dev1/", has six characters, which also makes the fixed
  // indexes below valid.
  if (path.size() < 6 || path[0] != '/') return false;
  static const char kDev[] = "dev";
  for (size_t i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(path[1 + i])) != kDev[i]) return false;
  }
  size_t at = 4;
  while (at < path.size() && std::isdigit(static_cast<unsigned char>(path[at]))) ++at;
  // The digits start at index 4, so at > 4 demands at least one. "/dev12/demods" stops at 6 on the
  // slash and passes; "/dev/x" stops at 4 and fails.
  return at > 4 && at < path.size() && path[at] == '/';
}

bool holdsDeviceData(const CoreNodeTree& tree) {
  for (const auto& [path, node] : tree) {
    if (node && holdsSamples(*node) && isDevicePath(path)) return true;
  }
  return false;
}

std::string saveBackgroundName(const std::string& moduleName) {
  std::string name = moduleName;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "SaveBackground" + name;
}

SaveBackground::SaveBackground(std::string name, threading::ExceptionCarrier& carrier, int64_t joinTimeoutMs)
    : Runnable(std::move(name), carrier, joinTimeoutMs) {}

SaveBackground::~SaveBackground() {
  // No loop runs any more: a running loop holds the object. What was accepted
  // is written; its data are in memory already.
  writeQueued();
}

uint64_t SaveBackground::push(CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                              const std::string& moduleTag, const DeviceType& deviceType) {
  // The chunks move before the lock is taken, so a large tree does not hold up the save thread.
  // The final true sets mustWrite, which turns a save without a file into a failure.
  SaveRequest request{fileName, properties, transferTree(tree), moduleTag, deviceType, true};
  std::unique_lock<std::mutex> lock(mutex_);
  enqueue(std::move(request), lock);
  // Read after the lock is released, so the save thread may already have finished this request and
  // the result can be 0.
  return queuedSaves_.load();
}

uint64_t SaveBackground::pushLookup(const CoreNodeTree& tree, const std::string& fileName,
                                    const FileFormatProperties& properties, const std::string& moduleTag,
                                    const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The limit must be exceeded, not just reached: at 200 waiting the new request is added and
  // makes 201; at 201 the front one goes first and the count stays 201. The front request goes
  // whatever its own mode.
  if (properties.mode == kSaveModeAutosave && requests_.size() > kMaxWaitingAutosaves) {
    requests_.pop_front();
    --queuedSaves_;
    VORLIX_LOG(warning) << "Saving cannot keep up with the volume of data. Dropping oldest save request";
  }
  // The copy is made before anything is queued, so an exception from a node leaves no partial
  // request behind.
  CoreNodeTree copy = properties.mode == kSaveModeAutosave
                          ? collectNewChunks(tree)
                          : copyLookupTree(tree, properties.mode == kSaveModeSelected);
  enqueue(SaveRequest{fileName, properties, std::move(copy), moduleTag, deviceType}, lock);
  return queuedSaves_.load();
}

// Expects the lock held and returns with it released, so callers must not touch guarded members
// afterwards. The count rises under the lock: otherwise the save thread could finish the request
// and decrement first, taking the unsigned count below zero.
void SaveBackground::enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock) {
  requests_.push_back(std::move(request));
  ++queuedSaves_;
  lock.unlock();
  wakeUp_.notify_one();
}

CoreNodeTree SaveBackground::collectNewChunks(const CoreNodeTree& source) {
  CoreNodeTree result;
  for (const auto& [path, node] : source) {
    if (!node) continue;
    // A path seen for the first time gets mark 0. With chunks created at 10 and 20 both are taken
    // and the mark becomes 20; once a chunk of 30 arrives, only that one is taken.
    uint64_t& mark = lastSavedChunk_[path];
    std::shared_ptr<QzNode> fresh = node->cloneChunksCreatedAfter(mark);
    // Without new chunks the mark stays, and there is no last header to read. The tree may thus
    // end up empty; it is queued all the same and saveRequest passes over it silently.
    if (fresh->chunkCount() == 0) continue;
    mark = lastCreatedTimestamp(*fresh);
    result.emplace(path, std::move(fresh));
  }
  return result;
}

CoreNodeTree SaveBackground::copyLookupTree(const CoreNodeTree& source, bool selectedOnly) {
  CoreNodeTree result;
  for (const auto& [path, node] : source) {
    if (!node) continue;
    std::shared_ptr<QzNode> target = node->cloneEmpty();
    result.emplace(path, target);
    if (selectedOnly) {
      node->copySelectedTo(target, node->chunkCount());
    } else {
      node->copyTo(target, node->chunkCount());
    }
    // Marks are set node by node, so when a later node throws, the paths before it keep their new
    // marks although nothing was queued.
    lastSavedChunk_[path] = lastCreatedTimestamp(*node);
  }
  return result;
}

void SaveBackground::stop() {
  // The runnable is told first, so a loop woken by the flag finds its own stop already set.
  Runnable::stop();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex, so the change cannot slip in between the loop's check of the condition
    // and its sleep, where the notification would be missed.
    stopRequested_ = true;
  }
  wakeUp_.notify_one();
}

void SaveBackground::stopAndJoin() {
  stop();
  Runnable::stopAndJoin();
}

void SaveBackground::onLoopStart() {}

void SaveBackground::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // After a time-out with nothing to do the turn just ends, and the loop decides whether to run
  // another.
  wakeUp_.wait_for(lock, kIdleWait, [this] { return !requests_.empty() || stopRequested_; });
  // A stop goes before waiting requests: they stay queued for a restarted loop or the destructor.
  if (stopRequested_) {
    // The runnable's own stop ends the loop; a stale request only costs a turn.
    stopRequested_ = false;
    return;
  }
  if (requests_.empty()) return;
  SaveRequest request = std::move(requests_.front());
  requests_.pop_front();
  // The request has left the queue and belongs to this turn, so the module thread can queue more
  // while files are written.
  lock.unlock();
  writeLogged(request);
  // Must follow writeLogged: whoever reads 0 expects the failure to be kept already.
  --queuedSaves_;
}

void SaveBackground::onLoopExit() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A flag left over from a stop would cost the next loop its first turn.
  stopRequested_ = false;
}

std::vector<std::exception_ptr> SaveBackground::takeFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Copying and clearing under one lock keeps a failure that arrives meanwhile from being lost or
  // handed out twice.
  std::vector<std::exception_ptr> taken(failures_.begin(), failures_.end());
  failures_.clear();
  return taken;
}

void SaveBackground::writeLogged(SaveRequest& request) noexcept {
  // Two levels of try are needed: an exception thrown inside a handler is not caught by the
  // handlers beside it, only by the outer catch.
  try {
    std::exception_ptr failure;
    try {
      saveRequest(request);
      return;
    } catch (const QZException& error) {
      failure = std::current_exception();
      VORLIX_LOG(error) << exceptionToString(error);
    } catch (const boost::exception& error) {
      failure = std::current_exception();
      VORLIX_LOG(error) << "Boost exception: " << boost::diagnostic_information(error);
    } catch (const std::exception& error) {
      failure = std::current_exception();
      VORLIX_LOG(error) << "std::exception: " << boost::diagnostic_information(error);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (failures_.size() >= kMaxKeptFailures) failures_.pop_front();
    failures_.push_back(std::move(failure));
  } catch (...) {
    // Logging or keeping failed (out of memory); the request is gone either way.
  }
}

void SaveBackground::saveRequest(SaveRequest& request) {
  // The device data of the request. Results of a kind the format does not store
  // stay out of the writer (which would give them empty places in the file) and
  // are named once; nodes without samples go to the writer as they are.
  const int32_t format = request.properties.format;
  CoreNodeTree tree;
  CoreNodeTree leftOut;
  bool holdsData = false;
  for (auto& [path, node] : request.tree) {
    if (!isDevicePath(path)) continue;
    const bool results = node && holdsSamples(*node);
    holdsData = holdsData || results;
    // A number that is no save format filters nothing, and the whole device tree goes to the
    // writer.
    if (results && isSaveFormat(format) && !formatStores(format, *node)) {
      leftOut.emplace(path, std::move(node));
    } else {
      tree.emplace(path, std::move(node));
    }
  }
  // What is left are paths outside the devices and nodes already moved from; their memory is freed
  // before the write starts.
  request.tree.clear();
  const bool written = saveInterface_.save(tree, request.properties.directory, request.fileName, request.properties,
                                           request.moduleTag, request.deviceType);
  const std::string target = (boost::filesystem::path(request.properties.directory) / request.fileName).string();
  if (written) {
    if (!leftOut.empty()) {
      VORLIX_LOG(warning) << "The save as '" << target << "' leaves out " << pathList(leftOut) << ": "
                          << (leftOut.size() == 1 ? "it is" : "they are") << " of a kind the " << formatName(format)
                          << " format does not store." << formatsStoring(leftOut, format);
    }
    return;
  }
  // The usual case is an autosave that found no new chunks: nothing to write and nothing to
  // report.
  if (!holdsData && !request.mustWrite) return;
  const std::string message =
      "Nothing was saved as '" + target + "': " +
      (holdsData ? "no result is of a kind the " + formatName(format) + " format stores." +
                       formatsStoring(leftOut, format)
                 : std::string("there are no results to save."));
  // A lookup save that held results is not lost unseen either.
  if (!request.mustWrite) {
    VORLIX_LOG(warning) << message;
    return;
  }
  // Ends in writeLogged, which logs the failure and keeps it for takeFailures.
  VORLIX_THROW(QZException(message));
}

void SaveBackground::writeQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!requests_.empty()) {
    SaveRequest request = std::move(requests_.front());
    requests_.pop_front();
    lock.unlock();
    writeLogged(request);
    --queuedSaves_;
    // The lock is needed again before the loop looks at the queue.
    lock.lock();
  }
}

void SaveBackground::stopAndWait() {
  for (;;) {
    try {
      stopAndJoin();
      return;
    } catch (const threading::JoinTimeoutException&) {
      // The loop may have ended just after the time-out passed; then there is nothing left to wait
      // for.
      if (!isRunning()) return;
      VORLIX_LOG(status) << getName() << " is still writing a save; waiting for it to end.";
    }
  }
}

}  // namespace vorlix::detail
