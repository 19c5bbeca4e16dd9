// detail::NullSweeper: what the sweeper facade holds until a device is named.
// It lists the sweeper's parameters (those of the parameter table and the save
// parameters, by path) so that a caller can discover them, and refuses every
// other operation with "Device has not been set. ...". It holds no values and
// is never started.
//
// Threads: API threads under the module's API mutex.
#pragma once

#include <memory>
#include <string>

#include "foundation/shared_maker.h"
#include "session/core_module.h"
#include "session/pointer_repository.h"

namespace vorlix {

class ModuleNodeList;

namespace detail {

class NullSweeper : public CoreModule, public SharedMaker<NullSweeper> {
 public:
  NullSweeper(const std::string& name, threading::ExceptionCarrier& carrier);
  ~NullSweeper() override;

  void onLoopStart() override;

  // The node list of the sweeper's parameters, sorted by path.
  static ModuleNodeList listParameterTable(const std::string& name);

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
  const ModuleNodeList& nodeList();

  std::unique_ptr<ModuleNodeList> nodeList_;
  PointerRepository pointerRepository_;
};

}  // namespace detail
}  // namespace vorlix
