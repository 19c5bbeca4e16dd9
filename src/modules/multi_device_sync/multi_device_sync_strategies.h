// The strategies of the multi-device sync module: one object per synchronisation
// that drives the family's node sequence, holding a plain pointer back to its
// module (which owns it). MultiDeviceSyncStrategyTamber synchronises through the
// instruments' system nodes in one call; MultiDeviceSyncStrategyLorn drives the
// synchronisation engine below /<device>/raw/mds/ in four steps, one per turn;
// MultiDeviceSyncStrategyVesk and MultiDeviceSyncStrategyPralo drive the engine of
// their families as step machines with a wait step between steps.
//
// Threads: only the module thread calls a strategy. Session failures leave as
// exceptions unless an operation says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// The step machine shared by Vesk and Pralo groups: at most one step per turn,
// steps that end by arming a wait for every device to report ready, a wait step
// and a final error step. Its `synchronize` ends the synchronisation (stop) in the
// turn in which a device reports an error.
class MultiDeviceSyncModule::MultiDeviceSyncStrategySteps : public MultiDeviceSyncStrategyBase {
 public:
  int32_t synchronize() final;
  int32_t step() const noexcept { return step_; }

 protected:
  MultiDeviceSyncStrategySteps(MultiDeviceSyncModule& module, int32_t waitStep, int32_t errorStep)
      : MultiDeviceSyncStrategyBase(module), waitStep_(waitStep), errorStep_(errorStep) {}

  // The family's step `step_`: the module's next state.
  virtual int32_t runStep() = 0;
  // One turn of the external lock wait: a pass over the devices that stops at the
  // first one not locked; true once all are. After limit + 1 passes it ends in the
  // error step with a message that lists the devices not locked.
  bool externalLockWait(uint64_t limit);
  // Ends in the wait step: `next` once every device is ready, the error step with
  // the text as the message after timeoutMs / 100 + 1 turns that were not.
  void armWait(std::string timeoutText, uint32_t timeoutMs, int32_t next);
  // Steps both families have, each with its message first; all but `done` end by
  // arming the wait for `next`. `done` returns the module's next state.
  void calibrateTriggerLines(int32_t next);
  void measureTriggerLines(int32_t next);
  void prepareTimestampSync(int32_t next);
  void armTimestampSync(int32_t next);
  void startMonitoringStep(int32_t next);
  int32_t done();
  // Sets the message and ends in the error step.
  void fail(const std::string& message);
  // Ends in the error step (the message is set already).
  void enterErrorStep() noexcept { step_ = errorStep_; }
  // Reads "raw/mds/measure" of every device into its record, with a message for
  // each; false (in the error step) when one leaves the 32-bit range.
  bool readDelays();
  // Whether every delay (one per device) fits the 32-bit register; otherwise the
  // error step, with the first device whose delay does not named.
  bool checkDelays(const std::vector<int64_t>& delays);
  // The largest "status/time" of the devices, each logged.
  uint64_t largestTime();
  // Sync write of the value to the node of device i, logged.
  void writeTimestamp(size_t device, const char* pattern, uint64_t value);
  // Whether every device's node reads 1; otherwise the message names the first
  // that does not.
  bool allClocksRead(const char* pattern);

  int32_t step_ = 0;
  std::string timeoutText_;
  uint32_t timeoutMs_ = 0;
  int32_t nextStep_ = 0;

 private:
  void waitForDevices();

  const int32_t waitStep_;
  const int32_t errorStep_;
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyVesk : public MultiDeviceSyncStrategySteps {
 public:
  explicit MultiDeviceSyncStrategyVesk(MultiDeviceSyncModule& module);

  bool monitor() override;
  // Start 0 on every device.
  void release() override;
  // Clears ready and start on every device and numbers the devices in list order.
  void prepare() override;
  // Not supported: says so.
  void syncOscillatorPhases() override;

 protected:
  int32_t runStep() override;

 private:
  void setTriggerDelays();
  void loadTimestamps();
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyPralo : public MultiDeviceSyncStrategySteps {
 public:
  explicit MultiDeviceSyncStrategyPralo(MultiDeviceSyncModule& module);

  bool monitor() override;
  // Takes the devices out of the synchronisation mode and to start 0.
  void release() override;
  // Resets the oscillator phases with a pulse round the trigger chain; failures
  // are messages only, the group stays monitored.
  void syncOscillatorPhases() override;

 protected:
  int32_t runStep() override;

 private:
  // Waits inside the turn until no device's reference clock is busy.
  bool waitForReferenceClock();
  // Finds the order of the trigger chain, checks that it is one closed loop and
  // puts the device list into that order.
  void checkTriggerChain();
  void setTriggerDelays();
  void loadTimestamps();
};

// Major and minor number of a revision text "1.4" (further pieces ignored); -1 and
// -1 when the text has fewer than two pieces or they are not decimal numbers.
std::pair<int32_t, int32_t> parseRevision(const std::string& text);

}  // namespace vorlix
