// MultiDeviceSyncModule: the module "multiDeviceSyncModule", which synchronises
// the timestamps (and on request the oscillator phases) of a group of two or more
// instruments of one family that share a reference clock and trigger cables, and
// then watches that they stay synchronised.
//
// Sessions coordinate through four nodes of the data server per group number:
// /QZ/MDS/GROUPS/<group>/LOCKED (0 free, nonzero held), STATUS (-1 error, 0 new,
// 1 syncing, 2 alive), DEVICES (the device list of the holder) and KEEPALIVE. A
// module requests a free group by writing 1 to KEEPALIVE and waits until the data
// server makes LOCKED nonzero; it refreshes the hold every 11th turn and frees the
// group by writing 0 to LOCKED. The nodes carry no holder identity, so two
// sessions that request a free group at the same moment both rely on the data
// server to grant it to one of them.
//
// Parameters: "group" (-1: none chosen), "devices" (comma-separated serials in
// connection order), "start" (1 synchronise, 0 release), "status" and "message"
// (read-only), "recover" (1 regains a group whose holder vanished), "phasesync"
// (1 resets the oscillator phases once, then reads 0 again).
//
// A synchronisation step does not begin once "start" was set back to 0, or the
// module asked to stop, after the turn before chose it.
//
// The family's node sequence is a strategy (MultiDeviceSyncStrategyBase, see
// multi_device_sync_strategies.h), chosen by prepareDevices from the devices'
// family.
//
// Threads: every member below is used on the module thread only (the turn, the
// parameter change actions, the strategies); API threads reach the module through
// BasicCoreModule's operations. setTiming is for tests, before the loop starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"

namespace vorlix {

class ModuleParamInt;
class ModuleParamString;

class MultiDeviceSyncModule : public BasicCoreModule, public SharedMaker<MultiDeviceSyncModule> {
 public:
  class MultiDeviceSyncStrategyBase;
  class MultiDeviceSyncStrategyTamber;
  class MultiDeviceSyncStrategyLorn;
  class MultiDeviceSyncStrategySteps;
  class MultiDeviceSyncStrategyVesk;
  class MultiDeviceSyncStrategyPralo;

  enum State : int32_t { idle = 0, syncing = 1, stop = 2, monitoring = 3 };

  // Values of "status" and of the group's STATUS node.
  static constexpr int64_t kStatusError = -1;
  static constexpr int64_t kStatusNew = 0;
  static constexpr int64_t kStatusSync = 1;
  static constexpr int64_t kStatusAlive = 2;

  // Pauses in milliseconds: after each turn, after a turn while finished, after a
  // turn that found the group held by another session, between two reads of
  // LOCKED while waiting for the group.
  static constexpr int64_t kTurnSleepMs = 100;
  static constexpr int64_t kFinishedSleepMs = 10;
  static constexpr int64_t kBusyGroupPauseMs = 2000;
  static constexpr int64_t kLockPollMs = 10;
  // How long one wait for LOCKED may last before the start gives up.
  static constexpr int64_t kLockTimeoutMs = 5000;
  // Turns between two keep-alive writes and between two monitor checks: a write or
  // check happens when the counter goes above these.
  static constexpr uint16_t kKeepAliveTurns = 10;
  static constexpr uint16_t kMonitorTurns = 20;

  // Every pause of the module goes through `sleep` (milliseconds); the wait for
  // LOCKED measures its bound on `nowMs` (a monotonic clock in milliseconds).
  struct Timing {
    std::function<void(int64_t)> sleep;
    std::function<int64_t()> nowMs;
    int64_t lockTimeoutMs = kLockTimeoutMs;
  };

  // One per device, in device-list order.
  struct DeviceRecord {
    int32_t delay = 0;  // measured trigger delay
  };

  MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& saveContext);
  ~MultiDeviceSyncModule() override;

  // For tests: shorter or counted pauses. Call before the loop starts.
  void setTiming(Timing timing);

  void onLoopStart() override;
  // One turn (module thread). Session failures outside the places that report
  // them in "message" leave as exceptions and end the loop.
  void run() override;

  // ---- Services of the strategies (module thread).
  // Logs the text at debug level and makes it the message.
  void setMessage(const std::string& text);
  // Logs the text at debug level and appends it to the message.
  void appendMessage(const std::string& text);
  // Whether each neighbouring pair of devices reports "status/time" within the
  // tolerance (seconds); on false the message says why.
  bool checkTimestamps(double tolerance);
  // A pause through the module's timing.
  void pause(int64_t milliseconds);
  // The node path of a template ("/$device$/raw/mds/enable") for device i.
  std::string devicePath(size_t device, const std::string& pattern) const;
  // The serial of device i, as given in "devices".
  const std::string& serial(size_t device) const;
  size_t deviceCount() const noexcept { return devices_.size(); }
  std::vector<PlaceholderReplacer>& devices() noexcept { return devices_; }
  std::vector<DeviceRecord>& deviceRecords() noexcept { return deviceRecords_; }
  const std::vector<DeviceFamily>& families() const noexcept { return families_; }
  DeviceFamily family() const noexcept { return family_; }
  double timeBase() const noexcept { return timeBase_; }
  uint64_t& strategyTurns() noexcept { return strategyTurns_; }
  int64_t& maximumTimestamp() noexcept { return maximumTimestamp_; }
  // Sets the monitor counter so that the next monitoring turn checks at once.
  void checkAtNextTurn() noexcept { monitorCounter_ = kMonitorTurns + 1; }
  // Puts the devices into this order (indices into the current list); the device
  // records keep theirs.
  void reorderDevices(const std::vector<size_t>& order);

  // ---- Operations of the strategies that drive the devices' synchronisation
  // engine below /<device>/raw/mds/ (Vesk, Pralo). Session failures leave as
  // exceptions.
  // Sync write of the value to "raw/mds/start" of every device.
  void setStartAll(int64_t value);
  // Start 11 on the first device, then 12 on the others (sync writes).
  void armTrigger();
  // Start 9 on every device (sync writes).
  void startMonitoring();
  // Whether every device reports ready (bit 4 of "raw/mds/ready"); reads all of
  // them. A device that reports an error (bit 8) is not ready and ends the
  // synchronisation: `takeDeviceError` tells so.
  bool allDevicesReady();
  // Whether allDevicesReady saw a device error since the last call; clears it.
  bool takeDeviceError() noexcept { return std::exchange(deviceError_, false); }
  // Whether device i follows the external reference clock.
  bool isExternalClockLocked(size_t device);
  // Start 10 on every device from the last to the first; in a Vesk group each
  // device f >= 1 first gets the trigger delay of device 0 plus the delays of the
  // devices after it, device 0 gets 0. False, with the message set, when a delay
  // would leave the 32-bit range (nothing written then).
  bool prepareTimestamps();
  // Whether a trigger delay for device i fits the devices' signed 32-bit
  // register; when it does not, the message says so and names the device.
  bool checkDelayRange(int64_t delay, size_t device);

  State state() const noexcept { return state_; }

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;

 private:
  // The group's node of that name ("LOCKED"), filled with the group number.
  std::string groupPath(const char* leaf) const;
  void startSync();
  void regainGroup(int64_t groupStatus);
  // Writes 1 to KEEPALIVE and waits until LOCKED reads nonzero; false (with the
  // message set) when the wait reached its bound.
  bool requestGroup();
  // Adopts the group's DEVICES text into "devices" when it is a device list;
  // otherwise sets the error message and returns false.
  bool adoptGroupDevices();
  void reportStatus(int64_t value);
  bool prepareDevices();
  void onGroupChanged();
  void onDevicesChanged();

  Timing timing_;
  State state_ = idle;
  std::shared_ptr<MultiDeviceSyncStrategyBase> strategy_;
  uint64_t strategyTurns_ = 0;
  bool startFlag_ = false;
  std::optional<PlaceholderReplacer> groupReplacer_;
  std::string devicesText_;
  DeviceFamily family_ = DeviceFamily::none;
  std::vector<DeviceFamily> families_;
  double timeBase_ = 1.0;
  uint16_t monitorCounter_ = 0;
  uint16_t keepAliveCounter_ = 0;
  int64_t maximumTimestamp_ = 0;
  bool phaseSync_ = false;
  bool deviceError_ = false;
  // The last request for the group was never granted: the stop that follows frees
  // nothing, since the group may be someone else's by now.
  bool groupNotGranted_ = false;
  std::vector<PlaceholderReplacer> devices_;
  std::vector<std::string> serials_;
  std::vector<DeviceRecord> deviceRecords_;

  std::shared_ptr<ModuleParamInt> groupParam_;
  std::shared_ptr<ModuleParamString> devicesParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamInt> recoverParam_;
  std::shared_ptr<ModuleParamInt> phaseSyncParam_;
};

// Splits a devices text as the module does: at ',', runs of commas counting as
// one, empty pieces dropped, nothing trimmed.
std::vector<std::string> splitDeviceList(const std::string& text);

}  // namespace vorlix
