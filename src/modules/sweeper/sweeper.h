// Sweeper: the sweeper module ("sweep", kind 0) as callers of every face see it.
// It owns a replaceable implementation and hands every module operation to it:
// the null sweeper until the first device is named, then the module that
// detail::makeSweeperModule chooses for the devices (the general or the Dorvan
// sweeper), started as a child of the facade. The choice is made once, by the
// first set of "device", of a "gridnode" that names a device, or by the first
// subscription; afterwards the implementation handles device changes itself.
// The facade's own loop thread ends right after its set-up. An implementation
// whose loop ended is started again by the next execute. The module ends as its
// implementation does (retire).
//
// Threads: API threads under the facade's API mutex, which a forwarded
// operation holds before the implementation's; onLoopStart on the facade's
// thread. The implementation mutex serialises the choice against onLoopStart.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/shared_maker.h"
#include "session/core_module.h"

namespace vorlix {

class ClientSession;

class Sweeper : public CoreModule, public SharedMaker<Sweeper> {
 public:
  Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string directory,
          std::string saveContext);
  ~Sweeper() override;

  bool threw() const override;
  bool isStopped() const override;
  bool isRunning() const override;
  void onLoopStart() override;
  // Retires the implementation (which owns the save queue: every save it
  // accepted is written, and what failed of them returned), then the facade.
  std::exception_ptr retire() override;
  void prepareToRetire() override;
  void cancelRetire() override;

  // The current implementation (for tests).
  std::shared_ptr<CoreModule> implementation() const { return implementation_; }

 protected:
  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() override;
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) override;
  std::string doListNodesJSON(const std::string& path, uint32_t flags) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  void doSet(const std::string& path, const std::complex<double>& value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, int64_t value) override;
  void doSet(const std::string& path, const std::string& value) override;
  CoreNodeTree doGet(const std::string& path) override;
  int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doSaveLookup(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                    const DeviceType& deviceType) override;
  void doRead(CoreNodeTree& tree) override;
  void doReadLookup(const std::string& path) override;
  void doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) override;
  const CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doPointerRepository() override;

 private:
  // The first device source chooses the implementation: a device list or a node
  // path. Throws (leaving the facade as it was) for an ill-formed list, a path
  // without a device, an unreadable device type or families no implementation
  // serves.
  void onChangeDevice(const std::string* deviceList, const std::string* nodePath);

  std::shared_ptr<CoreModule> implementation_;
  // The implementation for the lock-free state queries, which any thread may
  // ask while the choice is made; the null sweeper it replaces is kept, so the
  // view never dangles.
  std::atomic<CoreModule*> current_;
  std::shared_ptr<CoreModule> replaced_;
  bool noDeviceYet_ = true;
  std::mutex implementationMutex_;
  threading::ExceptionCarrier& carrier_;
  ClientSession& session_;
  const std::string directory_;
  const std::string saveContext_;
};

}  // namespace vorlix
