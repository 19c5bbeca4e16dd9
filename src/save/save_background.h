// detail::SaveBackground: the background save thread of a module. The module
// thread queues copies of its results (`push`, `pushLookup`); the save thread
// writes one request per loop turn through its detail::SaveInterface, so writing
// files never holds up a measurement. A failed save is logged here and kept
// until the owner takes it (takeFailures) to hand it to the module's caller.
// Results of a kind the request's format does not store stay out of its files
// and are named in one warning; a lookup save that writes none of its results
// logs why instead of failing.
//
// Threads: the module thread calls push, pushLookup and queuedCount; the save
// thread runs the loop; the owner stops, joins and destroys the object. Every
// request queued is written: those still queued when the object is destroyed
// are written on the destroying thread, however long that takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <exception>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/runnable.h"
#include "foundation/shared_maker.h"
#include "nodedata/core_node_tree.h"
#include "save/file_format_properties.h"
#include "save/save_interface.h"

namespace vorlix::detail {

// One queued save; its nodes belong to the request alone.
struct SaveRequest {
  std::string fileName;
  FileFormatProperties properties;
  CoreNodeTree tree;
  std::string moduleTag;
  DeviceType deviceType;
  // A module's own save: writing no file at all is a failure.
  bool mustWrite = false;
};

// "SaveBackground" + the module name with its first letter in upper case.
std::string saveBackgroundName(const std::string& moduleName);
// Whether a node path is one of device data, which is what saves write: "/dev"
// (any case), one or more decimal digits, "/".
bool isDevicePath(const std::string& path);
// Whether some node of device data holds a sample.
bool holdsDeviceData(const CoreNodeTree& tree);

class SaveBackground : public threading::Runnable, public SharedMaker<SaveBackground> {
 public:
  // Waiting requests beyond which a mode-2 lookup save drops the oldest one.
  static constexpr size_t kMaxWaitingAutosaves = 200;
  // Failures kept for the owner at most.
  static constexpr size_t kMaxKeptFailures = 64;

  SaveBackground(std::string name, threading::ExceptionCarrier& carrier, int64_t joinTimeoutMs = 10000);
  // Writes what is still queued.
  ~SaveBackground() override;

  // Queues the tree's data: the chunks of its nodes move into the request, the
  // given nodes are left without chunks. Returns the count of outstanding saves.
  // A module's own save: when it writes no file (the tree holds no device data,
  // or none the format stores) it fails with a QZException naming the save and
  // the reason (and the formats that store those results).
  uint64_t push(CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                const std::string& moduleTag, const DeviceType& deviceType);
  // Queues copies of the chunks the save mode selects (mode 1 the selected ones,
  // mode 2 those newer than the last lookup save of each path, else all); the tree
  // is not changed. In mode 2 with more than kMaxWaitingAutosaves requests waiting
  // the oldest is dropped with a warning. A node without chunks (outside mode 2)
  // throws QZAPIException "Accessing last data chunk on empty data." and nothing
  // is queued. Returns the count of outstanding saves.
  uint64_t pushLookup(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const std::string& moduleTag, const DeviceType& deviceType);
  // Requests queued or being written; read without lock. A failed request's
  // failure is kept before the count drops, so after reading 0 takeFailures
  // holds the failures of every request counted before.
  uint64_t queuedCount() const noexcept { return queuedSaves_.load(); }
  // The failures of the saves written since the last call, oldest first.
  std::vector<std::exception_ptr> takeFailures();

  // Writes every queued request on the calling thread, oldest first, as the
  // loop would (failures kept for takeFailures). Only while no loop runs: the
  // owner's module thread has ended and this thread was joined.
  void writeQueued();
  // Stops the loop and waits until it has ended, however long the write in
  // progress takes: the join time-out only paces the wait (each one passed is
  // logged). Does not wait on the save thread itself.
  void stopAndWait();

  void stop() override;
  void stopAndJoin() override;
  void onLoopStart() override;
  // One turn: waits for a request (or a stop) and writes the oldest request.
  void run() override;
  void onLoopExit() override;

 private:
  void enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock);
  // Writes one request; logs and keeps its failure. Never throws.
  void writeLogged(SaveRequest& request) noexcept;
  void saveRequest(SaveRequest& request);
  CoreNodeTree collectNewChunks(const CoreNodeTree& source);
  CoreNodeTree copyLookupTree(const CoreNodeTree& source, bool selectedOnly);

  std::deque<SaveRequest> requests_;
  std::atomic<uint64_t> queuedSaves_{0};
  bool stopRequested_ = false;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::map<std::string, uint64_t> lastSavedChunk_;
  // Failures not yet taken; at most kMaxKeptFailures, the oldest dropped first.
  std::deque<std::exception_ptr> failures_;
  SaveInterface saveInterface_;
};

}  // namespace vorlix::detail
