// CoreModule: the abstract base of every measurement module, as the session facade
// and its module registry see it. A module is a named loop-thread runnable with a
// recursive API mutex; each public operation takes the mutex and calls the
// virtual operation of the same meaning ("do" prefix), which a module kind
// implements.
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/runnable.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_event.h"

namespace vorlix {

class CoreVectorData;
class DeviceType;
class PointerRepository;
struct FileFormatProperties;

// The module kinds, by the numbers callers create them with.
enum class CoreModuleType : int32_t {
  sweep = 0,
  zoomFFT = 1,
  record = 2,
  pllAdvisor = 3,
  pidAdvisor = 4,
  deviceSettings = 5,
  precompensationAdvisor = 6,
  saveEngine = 7,
  awgModule = 8,
  impedanceModule = 9,
  multiDeviceSyncModule = 10,
  scopeModule = 11,
  dataAcquisitionModule = 12,
  quantumAnalyzerModule = 13,
};

inline constexpr int32_t kCoreModuleTypeCount = 14;

class CoreModule : public threading::Runnable {
 public:
  // How long joining a module's loop thread may take.
  static constexpr int64_t kJoinTimeoutMs = 10000;

  CoreModule(std::string name, threading::ExceptionCarrier& carrier, int64_t joinTimeoutMs = kJoinTimeoutMs);
  ~CoreModule() override;

  // Starts the loop again when it has ended (by a failure or a stop), joining
  // the thread of the last one first. Under the API mutex, so that no other
  // operation serves the module meanwhile (BasicCoreModule serves a module
  // without its thread on the caller). Throws what joining and starting throw.
  void restartIfStopped();
  // Ends the module for good before its owner destroys it: stops it and joins
  // its loop thread (a join time-out is raised, as stopAndJoin raises it: the
  // module did not end). A module kind that accepted work its loop did not get
  // to (saves) does it here, on the calling thread, before this returns, and
  // returns what failed of it (one failure standing for all; empty when
  // nothing failed) for the owner to raise, or to report where nothing can be
  // raised.
  [[nodiscard]] virtual std::exception_ptr retire();
  // The module's owner is about to end it (retire follows, unless cancelRetire
  // comes first): the failures of its saves from now on are kept for the
  // retire that ends it instead of going to the exception carrier. Nothing by
  // default.
  virtual void prepareToRetire();
  // The module stays after all (the call that was to end it raised a failure
  // queued before it, or retire failed): it goes on as before prepareToRetire,
  // and the failures its saves kept since go to the exception carrier, for the
  // next module call. Nothing by default.
  virtual void cancelRetire();
  void execute();
  void trigger();
  void finish();
  bool finished();
  // 0 to 1.
  double progress();
  // Whether the module has results newer than `lastSeen` (updated).
  bool timestampChanged(uint64_t& lastSeen);
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  std::vector<std::string> listNodes(const std::string& path, uint32_t flags);
  std::string listNodesJSON(const std::string& path, uint32_t flags);

  // Parameter sets: the value is checked and queued for the module thread.
  void setVector(const std::string& path, const CoreVectorData& value);
  void setComplex(const std::string& path, const std::complex<double>& value);
  void setDouble(const std::string& path, double value);
  void setInt(const std::string& path, int64_t value);
  void setString(const std::string& path, const std::string& value);

  CoreNodeTree get(const std::string& path);
  int64_t getInt(const std::string& path);
  double getDouble(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::string getString(const std::string& path);
  CoreVectorData getVector(const std::string& path);

  void save(const std::string& fileName);
  // Saves the given tree with explicit file properties (the lookup save of the C face).
  void saveLookup(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                  const DeviceType& deviceType);
  // Copies the module's results and the values of its parameters into the tree.
  void read(CoreNodeTree& tree);
  // The result walk of the C face: prepare, advance, current entry.
  void readLookup(const std::string& path);
  void selectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount);
  // The iterator stays the module's: only valid until the next call of the walk.
  const CoreNodeTree::const_iterator& currentNode();
  // Calls `use` with the walk's current entry while the module's API mutex is held,
  // so that no other thread moves the walk or rebuilds its tree meanwhile. Throws
  // what doCurrentNode and `use` throw.
  void withCurrentNode(const std::function<void(const CoreNodeTree::value_type& entry)>& use);
  // The memory this module handed to C callers.
  PointerRepository& pointerRepository();

 protected:
  virtual void doExecute() = 0;
  virtual void doTrigger() = 0;
  virtual void doFinish() = 0;
  virtual bool doFinished() = 0;
  virtual double doProgress() = 0;
  virtual bool doTimestamp(uint64_t& lastSeen) = 0;
  virtual void doSubscribe(const std::string& path) = 0;
  virtual void doUnsubscribe(const std::string& path) = 0;
  virtual std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) = 0;
  virtual std::string doListNodesJSON(const std::string& path, uint32_t flags) = 0;
  virtual void doSet(const std::string& path, const CoreVectorData& value) = 0;
  virtual void doSet(const std::string& path, const std::complex<double>& value) = 0;
  virtual void doSet(const std::string& path, double value) = 0;
  virtual void doSet(const std::string& path, int64_t value) = 0;
  virtual void doSet(const std::string& path, const std::string& value) = 0;
  virtual CoreNodeTree doGet(const std::string& path) = 0;
  virtual int64_t doGetInt(const std::string& path) = 0;
  virtual double doGetDouble(const std::string& path) = 0;
  virtual std::complex<double> doGetComplex(const std::string& path) = 0;
  virtual std::string doGetString(const std::string& path) = 0;
  virtual CoreVectorData doGetVector(const std::string& path) = 0;
  virtual void doSave(const std::string& fileName) = 0;
  virtual void doSaveLookup(const CoreNodeTree& tree, const std::string& fileName,
                            const FileFormatProperties& properties, const DeviceType& deviceType) = 0;
  virtual void doRead(CoreNodeTree& tree) = 0;
  virtual void doReadLookup(const std::string& path) = 0;
  virtual void doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) = 0;
  virtual const CoreNodeTree::const_iterator& doCurrentNode() = 0;
  virtual PointerRepository& doPointerRepository() = 0;

  // The mutex every public operation holds.
  std::recursive_mutex& apiMutex() noexcept { return apiMutex_; }

 private:
  // Recursive: public operations re-enter on the same thread.
  std::recursive_mutex apiMutex_;
};

}  // namespace vorlix
