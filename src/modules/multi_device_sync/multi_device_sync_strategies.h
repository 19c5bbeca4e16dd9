// The strategies of the multi-device sync module: one object per synchronisation
// that drives the family's node sequence, holding a plain pointer back to its
// module (which owns it). MultiDeviceSyncStrategyTamber synchronises through the
// instruments' system nodes in one call; MultiDeviceSyncStrategyLorn drives the
// synchronisation engine below /<device>/raw/mds/ in four steps, one per turn.
//
// Threads: only the module thread calls a strategy. Session failures leave as
// exceptions unless an operation says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "modules/multi_device_sync/multi_device_sync_module.h"

namespace vorlix {

class MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  explicit MultiDeviceSyncStrategyBase(MultiDeviceSyncModule& module) : module_(&module) {}
  virtual ~MultiDeviceSyncStrategyBase() = default;
  MultiDeviceSyncStrategyBase(const MultiDeviceSyncStrategyBase&) = delete;
  MultiDeviceSyncStrategyBase& operator=(const MultiDeviceSyncStrategyBase&) = delete;

  // One step of the sequence: the module's next state (syncing: call again next
  // turn, stop: failed, monitoring: done).
  virtual int32_t synchronize() = 0;
  // Whether the group is still synchronised; on false the message says why.
  virtual bool monitor() = 0;
  // Puts the devices back into their unsynchronised setting.
  virtual void release() {}
  // Right after the group was taken for a new synchronisation.
  virtual void prepare() {}
  // Resets the oscillator phases of all devices, or says that it cannot.
  virtual void syncOscillatorPhases() = 0;

 protected:
  MultiDeviceSyncModule* module_;
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyTamber : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  // The whole sequence: the first device keeps its own clock, the others follow
  // the external clock with sync enabled, all get one sync time a second after the
  // latest device time, and a sync reset pulse on the first device applies it.
  int32_t synchronize() override;
  bool monitor() override;
  void syncOscillatorPhases() override;
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyLorn : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  // Step 0 configures the chain, 1 waits until every device sees the sync pulse,
  // 2 loads a common future timestamp when the next pulse arrives, 3 lets the
  // devices settle for 51 turns and then reports done.
  int32_t synchronize() override;
  bool monitor() override;
  void release() override;
  void syncOscillatorPhases() override;

  // Appends a warning to the message when some devices have a board revision
  // below 1.4 and the revisions differ.
  void warnHardwareRevision();
  int32_t step() const noexcept { return step_; }

 private:
  void configure();
  void waitForSyncPulse();
  void loadTimestamps();

  int32_t step_ = 0;
};

// Major and minor number of a revision text "1.4" (further pieces ignored); -1 and
// -1 when the text has fewer than two pieces or they are not decimal numbers.
std::pair<int32_t, int32_t> parseRevision(const std::string& text);

}  // namespace vorlix
