// HistoryCoreModule: the part the scope and quantum analyzer modules share, the
// modules that keep a history of records per node path and hand it out on
// reads. It owns the history, the device type it is saved with, the saving part
// (ModuleSave) and the "read" command slot, and implements the read and save
// actions of BasicCoreModule over them.
//
// A read is handed to the module thread through the "read" command slot and
// waited for 5 s (BasicCoreModule::execLocked); the module thread serves it at
// the end of its turn (finishTurn): first the save on read, then the finished
// records of every path go to the reader and a copy of the one in progress with
// them. A read of the finished module, or of one whose loop has ended (a lost
// connection), takes the whole history; without a module thread the reader
// takes it itself.
//
// Threads: finishTurn, onLoopStart and the history on the module thread;
// readSpecifics and saveLookupImpl on API threads.
#pragma once

#include <string>

#include "foundation/device_type.h"
#include "modules/framework/asymmetric_lock.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/framework/observer_ptr.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

class HistoryCoreModule : public BasicCoreModule {
 public:
  // Starts the save thread.
  void onLoopStart() override;

 protected:
  // `saveFileName` and `saveTag` as ModuleSave's default file name and module
  // tag.
  HistoryCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                    const std::string& directory, const std::string& saveContext, const std::string& saveFileName,
                    std::string saveTag);
  ~HistoryCoreModule() override;

  // The records per node path (module thread).
  CoreNodeTree& history() noexcept { return history_; }
  // The device type the history is saved with (module thread).
  void setDeviceType(DeviceType deviceType) { deviceType_ = std::move(deviceType); }
  const DeviceType& deviceType() const noexcept { return deviceType_; }

  // Module thread, end of every turn: the save (ModuleSave::process), then a
  // pending read. With `keepFinishedLast` the last record of a path stays in
  // the history even when it is finished (the reader gets a copy), so that a
  // later record can replace it.
  void finishTurn(bool keepFinishedLast);

  void readSpecifics(CoreNodeTree& tree) override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;

 private:
  void serveRead(CoreNodeTree& tree, bool keepFinishedLast);

  // Declared before save_: the saving part refers to the history until it goes.
  CoreNodeTree history_;
  DeviceType deviceType_;
  ModuleSave save_;
  AsymmetricLock<detail::ObserverPtr<CoreNodeTree>> readCommand_{"read"};
};

}  // namespace vorlix
